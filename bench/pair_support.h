// What the benchmark's standalone pairs (limit_pair, tcp_pair, tls_pair)
// share: how they fail, the usage line the bench scripts read, IPv4
// addresses from the command line and whole writes. Each pair keeps its own
// protocol and options; this is only the plumbing around them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace bench {

using Clock = std::chrono::steady_clock;

// What a pair adds to a failure's line, such as the TLS library's own error
// queue; nothing when unset.
inline void (*failureDetails)() = nullptr;

// A pair has nothing to recover: it says what failed with errno's text, in
// the tool's own name ("tcp_pair: connect: Connection refused"), and ends
// with exit code 1, which the bench scripts take for a failed run.
[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, what.c_str(), std::strerror(errno));
    if (failureDetails != nullptr) failureDetails();
    std::exit(1);
}

// "RUSAGE <user s> <sys s> <max resident KiB>", the line every process the
// benchmark measures prints (form_driver too), so that one awk reads them
// all; WORD names another moment's line, such as limit_pair's USAGE when
// its transfer starts. Flushed, so that a line once printed stands in the
// log even when the process is stopped after it.
inline void printUsage(const rusage& usage, FILE* to = stdout, const char* word = "RUSAGE") {
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    std::fprintf(to, "%s %.3f %.3f %ld\n", word, seconds(usage.ru_utime), seconds(usage.ru_stime), usage.ru_maxrss);
    std::fflush(to);
}

inline void printOwnUsage(FILE* to = stdout, const char* word = "RUSAGE") {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    printUsage(usage, to, word);
}

// The IPv4 address HOST (dotted, no names: the benchmark's hosts have no
// resolver) and PORT; a null HOST is any address, for a side that binds.
inline sockaddr_in address(const char* host, int port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(static_cast<std::uint16_t>(port));
    if (host != nullptr && ::inet_aton(host, &result.sin_addr) == 0) {
        errno = EINVAL;
        fail(std::string("not an IPv4 address: ") + host);
    }
    return result;
}

// Writes all of DATA to a file, however the kernel splits the write.
inline void writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t put = ::write(fd, data, size);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) fail("write");
        data += put;
        size -= static_cast<std::size_t>(put);
    }
}

}  // namespace bench
