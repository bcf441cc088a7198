// Plays a local user who may write to a shared receiving folder: every file
// made in the folder is at once replaced by a symbolic link to a target
// elsewhere, in the hope that the program that made it opens the name again
// and follows the link.
//
//   symlink_swapper DIR TARGET COUNT
//
// Ends once it has replaced COUNT files, or after a minute, and prints how
// many it replaced. Names that start with "." and the unfinished ".part"
// files are left alone.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "transfer/unique_fd.h"

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "symlink_swapper: %s\n", what.c_str());
    std::exit(1);
}

bool leftAlone(const std::string& name) {
    return name.empty() || name[0] == '.' || (name.size() >= 5 && name.compare(name.size() - 5, 5, ".part") == 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) fail("usage: symlink_swapper DIR TARGET COUNT");
    const std::string dir = argv[1];
    const std::string target = argv[2];
    const int count = std::atoi(argv[3]);
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    UniqueFd events(::inotify_init1(IN_CLOEXEC));
    if (!events || ::inotify_add_watch(events.get(), dir.c_str(), IN_CREATE) < 0) fail("cannot watch " + dir);

    // The link is made beforehand, so that only the rename lies between the
    // news of a new file and the swap.
    const std::string ready = dir + "/.swap";
    if (::symlink(target.c_str(), ready.c_str()) != 0) fail("cannot make " + ready);
    int swapped = 0;
    alignas(inotify_event) std::array<char, 4096> buffer{};
    while (swapped < count && std::chrono::steady_clock::now() < end) {
        pollfd readable{events.get(), POLLIN, 0};
        if (::poll(&readable, 1, 100) != 1) continue;
        const ssize_t n = ::read(events.get(), buffer.data(), buffer.size());
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            const std::string name = event->len > 0 ? event->name : "";
            if (leftAlone(name) || (event->mask & IN_ISDIR) != 0) continue;
            if (::rename(ready.c_str(), (dir + "/" + name).c_str()) != 0) continue;
            ++swapped;
            if (::symlink(target.c_str(), ready.c_str()) != 0) fail("cannot make " + ready);
        }
    }
    ::unlink(ready.c_str());
    std::printf("%d\n", swapped);
    return 0;
}
