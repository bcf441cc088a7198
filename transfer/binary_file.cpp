#include "transfer/binary_file.h"

#include "transfer/errors.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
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

std::string quoted(const std::filesystem::path& path) { return "「" + path.string() + "」"; }

// Only a regular file has bytes to send and an end: a FIFO or a device would
// block the window or never end.
void refuseUnlessRegular(const struct stat& info, const std::filesystem::path& path) {
    const char* kind = nullptr;
    if (S_ISREG(info.st_mode)) return;
    if (S_ISDIR(info.st_mode))
        kind = "是資料夾";
    else if (S_ISFIFO(info.st_mode))
        kind = "是具名管道";
    else if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode))
        kind = "是裝置";
    else if (S_ISSOCK(info.st_mode))
        kind = "是通訊端";
    else
        kind = "不是一般檔案";
    throw InOutError(io_code::AccessDenied, quoted(path) + kind + ",無法傳送。請選擇一般檔案。");
}

// File systems whose files are made as they are read: the size they report
// (0, or a page) says nothing of what a read gives.
bool sizeIsNotContents(const struct statfs& info) {
    switch (static_cast<unsigned long>(info.f_type)) {
        case PROC_SUPER_MAGIC:
        case SYSFS_MAGIC:
        case DEBUGFS_MAGIC:
        case TRACEFS_MAGIC:
        case SECURITYFS_MAGIC:
        case CGROUP_SUPER_MAGIC:
        case CGROUP2_SUPER_MAGIC:
            return true;
        default:
            return false;
    }
}

bool sizeIsNotContents(int fd) {
    struct statfs info {};
    return ::fstatfs(fd, &info) == 0 && sizeIsNotContents(info);
}

// A file that reports no bytes and yet gives some when read.
bool hasUnreportedContents(int fd, std::int64_t reportedSize) {
    if (reportedSize != 0) return false;
    char byte;
    ssize_t got;
    do {
        got = ::pread(fd, &byte, 1, 0);
    } while (got < 0 && errno == EINTR);
    // Still 0 now: not a file that grew in the meantime.
    return got > 0 && statOrRaise(fd).st_size == 0;
}

FileIdentity identityOf(const struct stat& info) {
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

}  // namespace

std::int64_t ReadSizes::of(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
        ::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0) {
        auto [device, unseen] = sizesTellContents_.try_emplace(static_cast<std::uint64_t>(info.st_dev), false);
        if (unseen) {
            struct statfs system {};
            device->second = ::statfs(path.c_str(), &system) == 0 && !sizeIsNotContents(system);
        }
        if (device->second) return info.st_size;
    }
    return BinaryFile::openForReading(path).size();
}

BinaryFile BinaryFile::openForReading(const std::filesystem::path& path) {
    // Looked at before it is opened, as opening a device can act on it.
    struct stat before {};
    if (::stat(path.c_str(), &before) == 0) refuseUnlessRegular(before, path);
    // Without blocking, should a FIFO have taken the file's place meanwhile.
    // Owned at once, so the descriptor is closed if the checks below fail.
    BinaryFile file(openOrRaise(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    const struct stat info = statOrRaise(file.fd_);
    refuseUnlessRegular(info, path);
    if (sizeIsNotContents(file.fd_) || hasUnreportedContents(file.fd_, info.st_size)) file.readWhole(path);
    return file;
}

void BinaryFile::readWhole(const std::filesystem::path& path) {
    std::string contents;
    std::array<char, 65536> chunk{};
    for (;;) {
        const ssize_t got = ::read(fd_, chunk.data(), chunk.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                throw InOutError(io_code::AccessDenied,
                                 quoted(path) + "的內容要等待才能讀到,無法傳送。請選擇一般檔案。");
            raiseErrno(path);
        }
        if (got == 0) break;
        if (contents.size() + static_cast<std::size_t>(got) > kMaxUnsizedFile)
            throw InOutError(io_code::AccessDenied, quoted(path) + "的大小無法事先得知,且超過 " +
                                                        std::to_string(kMaxUnsizedFile / (1024 * 1024)) +
                                                        " MiB,無法傳送。");
        contents.append(chunk.data(), static_cast<std::size_t>(got));
    }
    contents_ = std::move(contents);
    unsized_ = true;
}

BinaryFile BinaryFile::create(const std::filesystem::path& path, const std::optional<FileIdentity>& untouchable) {
    // Opened without O_TRUNC and emptied only once the descriptor shows which
    // file it is: no path check could tell a hard link or a symbolic link to
    // the same file apart, nor a path changed between the check and the open.
    BinaryFile file(openOrRaise(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
    file.appends_ = true;
    const struct stat info = statOrRaise(file.fd_);
    if (untouchable && identityOf(info) == *untouchable) throw InOutError(io_code::AccessDenied);
    // O_TRUNC empties regular files only; other kinds (a device) stay as they
    // are. An empty file is left alone: on ext4 a truncation, even of nothing,
    // makes the close wait until the whole file written after it is on disk.
    if (S_ISREG(info.st_mode) && info.st_size > 0 && ::ftruncate(file.fd_, 0) != 0) raiseErrno(path);
    return file;
}

BinaryFile BinaryFile::adopt(int fd) noexcept {
    BinaryFile file(fd);
    const int flags = ::fcntl(fd, F_GETFL);
    file.appends_ = flags >= 0 && (flags & O_APPEND) != 0;
    return file;
}

BinaryFile BinaryFile::adoptAppending(int fd) noexcept {
    BinaryFile file(fd);
    file.appends_ = true;
    file.seekableChecked_ = true;
    return file;
}

BinaryFile::BinaryFile(BinaryFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      position_(std::exchange(other.position_, 0)),
      appends_(std::exchange(other.appends_, false)),
      seekableChecked_(std::exchange(other.seekableChecked_, false)),
      contents_(std::exchange(other.contents_, {})),
      unsized_(std::exchange(other.unsized_, false)) {}

BinaryFile& BinaryFile::operator=(BinaryFile&& other) noexcept {
    if (this != &other) {
        if (isOpen()) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        position_ = std::exchange(other.position_, 0);
        appends_ = std::exchange(other.appends_, false);
        seekableChecked_ = std::exchange(other.seekableChecked_, false);
        contents_ = std::exchange(other.contents_, {});
        unsized_ = std::exchange(other.unsized_, false);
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
    if (unsized_) {
        const auto start = static_cast<std::size_t>(std::min<std::int64_t>(position_, std::ssize(contents_)));
        const std::size_t count = std::min(block.size(), contents_.size() - start);
        std::memcpy(block.data(), contents_.data() + start, count);
        position_ += static_cast<std::int64_t>(count);
        return count;
    }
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
    if (unsized_) return static_cast<std::int64_t>(contents_.size());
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
