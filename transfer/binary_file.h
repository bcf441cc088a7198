// A file read and written as plain bytes, with a read position, a size that is
// asked anew every time and an end-of-file test. Owns its descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>

namespace transfer {

// Which file a descriptor is open on, whatever path led to it.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The sizes openForReading(path).size() gives, for many files at once (the
// offer of a set). A regular file this user may read, with a size, on a file
// system whose sizes tell the contents is only looked at, not opened: one
// look instead of six system calls. Anything else is opened as
// openForReading opens it, and fails as it fails.
class ReadSizes {
public:
    std::int64_t of(const std::filesystem::path& path);

private:
    std::map<std::uint64_t, bool> sizesTellContents_;  // by device, looked up once
};

class BinaryFile {
public:
    // Opens an existing file for reading; other programs may read and write it
    // meanwhile. Never blocks: only a regular file is opened, and anything
    // else (a folder, a FIFO, a device, a socket) is refused with code 5 and a
    // text that tells the user why. A file whose size says nothing of its
    // contents (those of /proc and /sys) is read whole at once, up to
    // kMaxUnsizedFile, and then reads as a file of that size.
    static BinaryFile openForReading(const std::filesystem::path& path);
    static constexpr std::size_t kMaxUnsizedFile = 16 * 1024 * 1024;
    // Creates the file, or empties it when it exists, for reading and writing.
    // When the path leads to the file `untouchable` (one this program is
    // reading), nothing is created or emptied: "File access denied".
    static BinaryFile create(const std::filesystem::path& path,
                             const std::optional<FileIdentity>& untouchable = std::nullopt);
    // Takes over a descriptor the caller opened (a file it made itself,
    // relative to a folder it holds open), so that the file is written
    // without its path being opened again. O_APPEND is kept as it was given.
    static BinaryFile adopt(int fd) noexcept;
    // The same for a regular file the caller opened with O_APPEND: every
    // write goes to its end by itself, with no seek and no flag to ask for.
    static BinaryFile adoptAppending(int fd) noexcept;

    BinaryFile() = default;
    BinaryFile(BinaryFile&& other) noexcept;
    BinaryFile& operator=(BinaryFile&& other) noexcept;
    BinaryFile(const BinaryFile&) = delete;
    BinaryFile& operator=(const BinaryFile&) = delete;
    ~BinaryFile();  // closes, ignoring errors

    bool isOpen() const noexcept { return fd_ >= 0; }
    // The descriptor the file is open on, for system calls that move its
    // bytes straight to a socket (sendfile); -1 when the file is not open or
    // its contents were read whole at opening (they are not behind it).
    int descriptor() const noexcept { return unsized_ ? -1 : fd_; }

    // Reads up to block.size() bytes at the read position; fewer only at the
    // end of the file. Returns the number read.
    std::size_t read(std::span<char> block);
    // Appends all of data at the end of the file; a write that puts fewer bytes
    // than given raises "Disk full".
    void append(std::span<const char> data);
    // The file's current size in bytes.
    std::int64_t size() const;
    FileIdentity identity() const;
    std::int64_t position() const noexcept { return position_; }
    // True when the read position is at or past the file's current size.
    bool atEnd() const { return position_ >= size(); }
    // Closes the file. It counts as closed even when the close fails.
    void close();

    // Every operation on a file that is not open raises code 103.

private:
    explicit BinaryFile(int fd) noexcept : fd_(fd) {}
    void requireOpen() const;
    void readWhole(const std::filesystem::path& path);

    int fd_ = -1;
    std::int64_t position_ = 0;
    // Opened with O_APPEND, so that every write goes to the end by itself.
    bool appends_ = false;
    // The seek to the end worked once: the file can seek, and with O_APPEND
    // no further seek is needed.
    bool seekableChecked_ = false;
    // The whole contents of a file whose size says nothing of them, read at
    // opening; used instead of the descriptor when `unsized_` is set.
    std::string contents_;
    bool unsized_ = false;
};

}  // namespace transfer
