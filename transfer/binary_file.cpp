#include "transfer/binary_file.h"

#include "transfer/errors.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace transfer {

namespace {

[[noreturn]] void raiseErrno(const std::filesystem::path& path = {}) { throw InOutError::fromErrno(errno, path); }

int openOrRaise(const std::filesystem::path& path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) raiseErrno(path);
    return fd;
}

struct stat statOrRaise(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) raiseErrno();
    return info;
}

FileIdentity identityOf(const struct stat& info) {
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

}  // namespace

BinaryFile BinaryFile::openForReading(const std::filesystem::path& path) {
    // Owned at once, so the descriptor is closed if the checks below fail.
    BinaryFile file(openOrRaise(path, O_RDONLY | O_CLOEXEC));
    // open() accepts a folder for reading; its contents are not file bytes.
    if (S_ISDIR(statOrRaise(file.fd_).st_mode)) throw InOutError(io_code::AccessDenied);
    return file;
}

BinaryFile BinaryFile::create(const std::filesystem::path& path, const std::optional<FileIdentity>& untouchable) {
    // Opened without O_TRUNC and emptied only once the descriptor shows which
    // file it is: no path check could tell a hard link or a symbolic link to
    // the same file apart, nor a path changed between the check and the open.
    BinaryFile file(openOrRaise(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
    file.appends_ = true;
    const struct stat info = statOrRaise(file.fd_);
    if (untouchable && identityOf(info) == *untouchable) throw InOutError(io_code::AccessDenied);
    // O_TRUNC empties regular files only; other kinds (a device) stay as they are.
    if (S_ISREG(info.st_mode) && ::ftruncate(file.fd_, 0) != 0) raiseErrno(path);
    return file;
}

BinaryFile::BinaryFile(BinaryFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      position_(std::exchange(other.position_, 0)),
      appends_(std::exchange(other.appends_, false)),
      seekableChecked_(std::exchange(other.seekableChecked_, false)) {}

BinaryFile& BinaryFile::operator=(BinaryFile&& other) noexcept {
    if (this != &other) {
        if (isOpen()) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        position_ = std::exchange(other.position_, 0);
        appends_ = std::exchange(other.appends_, false);
        seekableChecked_ = std::exchange(other.seekableChecked_, false);
    }
    return *this;
}

BinaryFile::~BinaryFile() {
    if (isOpen()) ::close(fd_);
}

void BinaryFile::requireOpen() const {
    if (!isOpen()) throw InOutError(io_code::FileNotOpen);
}

std::size_t BinaryFile::read(std::span<char> block) {
    requireOpen();
    // pread keeps reading at our own position, independent of the descriptor's
    // offset that append() moves to the end.
    std::size_t filled = 0;
    while (filled < block.size()) {
        const ssize_t got = ::pread(fd_, block.data() + filled, block.size() - filled, static_cast<off_t>(position_));
        if (got < 0) {
            if (errno == EINTR) continue;
            raiseErrno();
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
        position_ += got;
    }
    return filled;
}

void BinaryFile::append(std::span<const char> data) {
    requireOpen();
    // A file made by create() appends by itself (O_APPEND), one system call
    // less for every block. The seek stays until it has worked once, so that
    // a target that cannot seek (a pipe) fails as before.
    if (!(appends_ && seekableChecked_)) {
        if (::lseek(fd_, 0, SEEK_END) < 0) raiseErrno();
        seekableChecked_ = true;
    }
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t put = ::write(fd_, data.data() + written, data.size() - written);
        if (put < 0) {
            if (errno == EINTR) continue;
            raiseErrno();
        }
        // A write that makes no progress will not make any on a retry either.
        if (put == 0) throw InOutError(io_code::DiskFull);
        written += static_cast<std::size_t>(put);
    }
}

std::int64_t BinaryFile::size() const {
    requireOpen();
    return statOrRaise(fd_).st_size;
}

FileIdentity BinaryFile::identity() const {
    requireOpen();
    return identityOf(statOrRaise(fd_));
}

void BinaryFile::close() {
    requireOpen();
    const int fd = std::exchange(fd_, -1);
    // Linux releases the descriptor even when close() reports EINTR, so the
    // file is closed either way; only a real failure is reported.
    if (::close(fd) != 0 && errno != EINTR) raiseErrno();
}

}  // namespace transfer
