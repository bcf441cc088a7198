#include "platform/tls/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/tls/texts.h"
#include "transfer/errors.h"
#include "transfer/unique_fd.h"

namespace platform::tls {

namespace {

constexpr mode_t kOthersBits = S_IRWXG | S_IRWXO;

void checkOwnedAndClosed(const std::filesystem::path& path, const struct stat& status) {
    if (!S_ISREG(status.st_mode)) refuse(path, texts::kNotRegularFile);
    if (status.st_uid != ::geteuid()) refuse(path, texts::kForeignOwner);
    if ((status.st_mode & kOthersBits) != 0) refuse(path, texts::kOpenToOthers);
}

void writeAll(int fd, std::string_view bytes, const std::filesystem::path& path) {
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) throw transfer::InOutError::fromErrno(wrote < 0 ? errno : ENOSPC, path);
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
}

// A new file of mode 0600 beside `path`, holding `bytes` on the disk, under a
// name no other file has (mkstemp opens with O_EXCL); removed when it goes,
// unless it was renamed onto its place.
class TemporaryFile {
public:
    TemporaryFile(const std::filesystem::path& path, std::string_view bytes) {
        std::string name = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
        UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
        if (!fd) throw transfer::InOutError::fromErrno(errno, path);
        path_ = name;
        writeAll(fd.get(), bytes, path);
        if (::fsync(fd.get()) != 0) throw transfer::InOutError::fromErrno(errno, path);
    }
    ~TemporaryFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    void renamed() { path_.clear(); }

private:
    std::filesystem::path path_;
};

// The rename or link survives a power cut once the folder is on the disk.
void syncFolder(const std::filesystem::path& folder) {
    const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.get());
}

}  // namespace

void refuse(const std::filesystem::path& path, const std::string& why) {
    throw transfer::InOutError(transfer::io_code::AccessDenied, texts::refusedFile(path.string(), why));
}

void preparePrivateFolder(const std::filesystem::path& folder) {
    std::error_code error;
    // Made with 0777 less the umask: a new folder of ours is closed to others;
    // one that was there keeps the mode its user gave it.
    if (std::filesystem::create_directories(folder, error)) ::chmod(folder.c_str(), S_IRWXU);
    // A link to the folder is followed (dotfile managers make them); what
    // counts is the folder it leads to.
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) throw transfer::InOutError::fromErrno(errno, folder);
    if (!S_ISDIR(status.st_mode)) refuse(folder, texts::kNotRegularFile);
    if (status.st_uid != ::geteuid()) refuse(folder, texts::kForeignOwner);
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) refuse(folder, texts::kFolderOpenToOthers);
}

std::optional<std::string> readPrivateFile(const std::filesystem::path& path, std::size_t maxSize) {
    // O_NONBLOCK: a FIFO under the name opens at once, and is refused below.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd && errno == ENOENT) return std::nullopt;
    if (!fd && errno == ELOOP) refuse(path, texts::kNotRegularFile);
    if (!fd) refuse(path, texts::kCannotRead);
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) refuse(path, texts::kCannotRead);
    checkOwnedAndClosed(path, status);
    if (static_cast<std::uintmax_t>(status.st_size) > maxSize) refuse(path, texts::kTooLarge);
    // Read to one byte past the limit: a file that grows meanwhile is refused too.
    std::vector<char> buffer(maxSize + 1);
    std::size_t got = 0;
    while (got < buffer.size()) {
        const ssize_t read = ::read(fd.get(), buffer.data() + got, buffer.size() - got);
        if (read < 0 && errno == EINTR) continue;
        if (read < 0) refuse(path, texts::kCannotRead);
        if (read == 0) break;
        got += static_cast<std::size_t>(read);
    }
    if (got > maxSize) refuse(path, texts::kTooLarge);
    return std::string(buffer.data(), got);
}

bool createPrivateFile(const std::filesystem::path& path, std::string_view bytes) {
    TemporaryFile temporary(path, bytes);
    // link, unlike rename, never replaces: whoever links first made the file.
    if (::link(temporary.path().c_str(), path.c_str()) != 0) {
        if (errno == EEXIST) return false;
        throw transfer::InOutError::fromErrno(errno, path);
    }
    syncFolder(path.parent_path());
    return true;
}

void replacePrivateFile(const std::filesystem::path& path, std::string_view bytes) {
    TemporaryFile temporary(path, bytes);
    if (::rename(temporary.path().c_str(), path.c_str()) != 0) throw transfer::InOutError::fromErrno(errno, path);
    temporary.renamed();
    syncFolder(path.parent_path());
}

}  // namespace platform::tls
