#include "transfer/binary_file.h"
#include "transfer/errors.h"

#include "read_only_mount.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace fs = std::filesystem;
using test_support::expectInOutError;
using test_support::readFile;
using transfer::BinaryFile;
using transfer::InOutError;
using transfer::ReadSizes;

namespace {

// The span only borrows the text, so it must be used while the argument lives. A plain literal is
// measured up to its first NUL; data with a NUL inside has to come as a std::string.
std::span<const char> bytes(std::string_view text) { return {text.data(), text.size()}; }

using BinaryFileIo = test_support::ScratchFolderTest;

TEST_F(BinaryFileIo, CreateAppendThenReadBack) {
    const fs::path path = folder_ / "out.bin";
    BinaryFile file = BinaryFile::create(path);
    EXPECT_EQ(file.size(), 0);
    EXPECT_TRUE(file.atEnd());

    // The length is given because the const char* constructor would stop at the NUL after "ab".
    // The literal is split because \xFF would otherwise take the following "ef" as more hex
    // digits.
    const std::string data(
        "ab\0cd\xFF"
        "ef",
        8);
    file.append(bytes(data));
    // An empty append is legal and adds nothing: 8 + 0 + 2 gives the 10 bytes checked below.
    file.append(bytes(""));
    file.append(bytes("gh"));
    EXPECT_EQ(file.size(), 10);
    EXPECT_FALSE(file.atEnd());

    std::array<char, 4> block{};
    EXPECT_EQ(file.read(block), 4u);
    EXPECT_EQ(std::string_view(block.data(), 4), data.substr(0, 4));
    EXPECT_EQ(file.position(), 4);
    // Appending in between does not move the read position.
    file.append(bytes("ij"));
    // The file now holds 12 bytes with the read position at 4, so two more blocks of 4 reach the
    // end exactly and the next read returns 0.
    EXPECT_EQ(file.read(block), 4u);
    EXPECT_EQ(std::string_view(block.data(), 4), data.substr(4, 4));
    EXPECT_EQ(file.read(block), 4u);
    EXPECT_EQ(std::string_view(block.data(), 4), "ghij");
    EXPECT_TRUE(file.atEnd());
    EXPECT_EQ(file.read(block), 0u);

    file.close();
    EXPECT_FALSE(file.isOpen());
    EXPECT_EQ(readFile(path), data + "ghij");
}

TEST_F(BinaryFileIo, CreateEmptiesAnExistingFile) {
    const fs::path path = folder_ / "old.bin";
    std::ofstream(path) << "old contents";
    BinaryFile file = BinaryFile::create(path);
    EXPECT_EQ(file.size(), 0);
    file.append(bytes("new"));
    file.close();
    EXPECT_EQ(readFile(path), "new");
}

TEST_F(BinaryFileIo, SizeAndEndFollowAFileChangedByOthers) {
    const fs::path path = folder_ / "shared.bin";
    std::ofstream(path) << "0123456789";
    BinaryFile file = BinaryFile::openForReading(path);

    std::array<char, 6> block{};
    EXPECT_EQ(file.read(block), 6u);
    EXPECT_FALSE(file.atEnd());

    // The temporary stream is closed at the end of the statement, so the three bytes are in the
    // file before size() is asked. Reading goes on from 6 and takes "6789ab", leaving only "c".
    std::ofstream(path, std::ios::app) << "abc";
    EXPECT_EQ(file.size(), 13);
    EXPECT_EQ(file.read(block), 6u);
    EXPECT_EQ(std::string_view(block.data(), 6), "6789ab");

    // The read position, 12, now lies beyond the 4 bytes left. The end must therefore be
    // recognised when the position is past the size, not just equal to it, and the empty read
    // leaves the position alone.
    fs::resize_file(path, 4);
    EXPECT_EQ(file.size(), 4);
    EXPECT_TRUE(file.atEnd());
    EXPECT_EQ(file.read(block), 0u);
    EXPECT_EQ(file.position(), 12);
}

TEST_F(BinaryFileIo, ReadFillsTheBlockAcrossLargeFiles) {
    const fs::path path = folder_ / "large.bin";
    std::string data(1 << 20, '\0');
    // A period of 251 does not divide any power of two, so a block of such a size that was skipped
    // or repeated would show up in the comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
    std::ofstream(path, std::ios::binary) << data;

    BinaryFile file = BinaryFile::openForReading(path);
    // Ten bytes more than the file holds, so one read must gather the whole file and then report
    // the shorter count.
    std::string block(data.size() + 10, '\0');
    EXPECT_EQ(file.read(block), data.size());
    EXPECT_EQ(block.substr(0, data.size()), data);
    EXPECT_TRUE(file.atEnd());
}

TEST_F(BinaryFileIo, MovesTransferTheOpenFile) {
    const fs::path path = folder_ / "moved.bin";
    BinaryFile first = BinaryFile::create(path);
    first.append(bytes("xyz"));

    BinaryFile second(std::move(first));
    EXPECT_FALSE(first.isOpen());
    ASSERT_TRUE(second.isOpen());

    BinaryFile third = BinaryFile::create(folder_ / "other.bin");
    // The target already has other.bin open. Reading "xyz" through it afterwards proves that it
    // took over moved.bin, with the read position still at the start.
    third = std::move(second);
    EXPECT_FALSE(second.isOpen());
    std::array<char, 3> block{};
    EXPECT_EQ(third.read(block), 3u);
    EXPECT_EQ(third.position(), 3);
}

TEST_F(BinaryFileIo, OpenErrors) {
    // A missing file gives 2 only if its folder exists; a missing folder, or a plain file used as
    // one, gives 3.
    const fs::path missingFile = folder_ / "missing.bin";
    const fs::path missingFolder = folder_ / "no such folder" / "a.bin";
    fs::create_directory(folder_ / "sub");
    std::ofstream(folder_ / "plain") << "x";
    const fs::path underAFile = folder_ / "plain" / "a.bin";

    expectInOutError([&] { BinaryFile::openForReading(missingFile); }, 2, "File not found");
    expectInOutError([&] { BinaryFile::openForReading(missingFolder); }, 3, "Invalid filename");
    expectInOutError([&] { BinaryFile::create(missingFolder); }, 3, "Invalid filename");
    expectInOutError([&] { BinaryFile::openForReading(underAFile); }, 3, "Invalid filename");
    expectInOutError([&] { BinaryFile::create(folder_ / "sub"); }, 5, "File access denied");
}

TEST_F(BinaryFileIo, OnlyARegularFileIsOpenedForReadingAndNothingBlocks) {
    const fs::path fifo = folder_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path socket = folder_ / "socket";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed, so copying at most one byte less than the array keeps the path
    // terminated. bind() is what creates the socket file.
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    fs::create_directory(folder_ / "sub");
    fs::create_symlink(fifo, folder_ / "link to fifo");

    const std::pair<fs::path, std::string> refused[] = {
        {folder_ / "sub", "是資料夾"},
        {fifo, "是具名管道"},  // would wait for a writer
        {folder_ / "link to fifo", "是具名管道"},
        {"/dev/zero", "是裝置"},  // would never end
        {socket, "是通訊端"},
    };
    for (const auto& [path, kind] : refused) {
        SCOPED_TRACE(path.string());
        // The text names the path that was asked for, so the link appears under its own name but
        // with the kind of its target.
        expectInOutError([&] { BinaryFile::openForReading(path); }, 5,
                         "「" + path.string() + "」" + kind + ",無法傳送。請選擇一般檔案。");
    }
    ::close(listener);
}

TEST(BinaryFilePseudo, AFileWhoseSizeSaysNothingIsReadToItsRealEnd) {
    // /proc reports 0 bytes, /sys a page; both give fewer or more when read.
    for (const fs::path path : {"/proc/version", "/sys/class/net/lo/address"}) {
        if (!fs::exists(path)) continue;
        SCOPED_TRACE(path.string());
        const std::string expected = readFile(path);
        ASSERT_FALSE(expected.empty());
        BinaryFile file = BinaryFile::openForReading(path);
        // The size must match the bytes that can really be read, not the figure the file system
        // reports.
        EXPECT_EQ(file.size(), static_cast<std::int64_t>(expected.size()));
        std::string got;
        std::array<char, 7> block{};
        while (!file.atEnd()) got.append(block.data(), file.read(block));
        EXPECT_EQ(got, expected);
        EXPECT_EQ(file.read(block), 0u);
    }
}

// The sizes of an offer are those the files read as, and what cannot be
// read fails as its opening fails.
TEST_F(BinaryFileIo, ReadSizesAreTheSizesTheFilesReadAs) {
    std::ofstream(folder_ / "plain") << "12345";
    std::ofstream(folder_ / "empty");
    fs::create_symlink(folder_ / "plain", folder_ / "link");
    ASSERT_EQ(::mkfifo((folder_ / "fifo").c_str(), 0600), 0);
    ReadSizes sizes;
    for (const fs::path& path : {folder_ / "plain", folder_ / "empty", folder_ / "link", fs::path("/proc/version"),
                                 fs::path("/sys/class/net/lo/address")}) {
        if (!fs::exists(path)) continue;
        SCOPED_TRACE(path.string());
        EXPECT_EQ(sizes.of(path), BinaryFile::openForReading(path).size());
    }
    expectInOutError([&] { sizes.of(folder_ / "missing"); }, 2, "File not found");
    expectInOutError([&] { sizes.of(folder_ / "fifo"); }, 5,
                     "「" + (folder_ / "fifo").string() + "」是具名管道,無法傳送。請選擇一般檔案。");
}

// Writes to /dev/full fail with ENOSPC, which becomes code 101. Creating accepts a device here,
// while opening one for reading is refused.
TEST(BinaryFileDevice, AppendToAFullDiskIsDiskFull) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "/dev/full is not available";
    BinaryFile file = BinaryFile::create("/dev/full");
    expectInOutError([&] { file.append(bytes("data")); }, 101, "Disk full");
}

TEST(BinaryFileClosed, EveryOperationIsIoError103) {
    BinaryFile neverOpened;
    BinaryFile closed = BinaryFile::create("/dev/null");
    closed.close();

    std::array<char, 4> block{};
    // A second close() counts as an error too, since the closed file goes through the same list as
    // the one never opened.
    for (BinaryFile* file : {&neverOpened, &closed}) {
        SCOPED_TRACE(file == &neverOpened ? "never opened" : "closed");
        EXPECT_FALSE(file->isOpen());
        const std::function<void()> operations[] = {
            [&] { file->read(block); },  [&] { file->append(bytes("x")); },
            [&] { (void)file->size(); }, [&] { (void)file->atEnd(); },
            [&] { file->close(); },
        };
        for (std::size_t i = 0; i < std::size(operations); ++i) {
            SCOPED_TRACE("operation " + std::to_string(i));
            expectInOutError(operations[i], 103, "I/O error 103");
        }
    }
}

// A folder with a read-only tmpfs mounted on it, unmounted afterwards.
class ReadOnlyFolder : public test_support::ScratchFolderTest {
protected:
    // Mounting can fail, and GTEST_SKIP in SetUp then keeps the test body from running; TearDown
    // still runs and unmounts before the fixture is destroyed.
    void SetUp() override {
        mount_.emplace(folder_);
        if (!mount_->failure().empty()) GTEST_SKIP() << mount_->failure();
    }
    void TearDown() override { mount_.reset(); }

    std::optional<ReadOnlyMount> mount_;
};

TEST_F(ReadOnlyFolder, CreatingAFileIsAccessDenied) {
    expectInOutError([&] { BinaryFile::create(folder_ / "a.bin"); }, 5, "File access denied");
}

TEST(IoErrorText, FixedTextsAndTheRest) {
    const std::pair<int, std::string> cases[] = {
        // The codes with a text of their own.
        {2, "File not found"},
        {3, "Invalid filename"},
        {4, "Too many open files"},
        {5, "File access denied"},
        {100, "Read beyond end of file"},
        {101, "Disk full"},
        // Every other code, FileNotOpen among them.
        {103, "I/O error 103"},
        {0, "I/O error 0"},
        {1, "I/O error 1"},
        {102, "I/O error 102"},
        {-7, "I/O error -7"},
    };
    for (const auto& [code, text] : cases) {
        SCOPED_TRACE(code);
        EXPECT_EQ(transfer::ioErrorText(code), text);
        const InOutError error(code);
        EXPECT_EQ(error.code(), code);
        EXPECT_EQ(std::string(error.what()), text);
    }
}

using FromErrno = test_support::ScratchFolderTest;

TEST_F(FromErrno, MapsToTheCodeUsersSee) {
    // ENOENT alone does not tell a missing file from a missing folder, so the path decides.
    // "relative-missing" has no parent part and must still count as a missing file. Rows with an
    // empty path rest on the errno alone.
    const struct {
        int err;
        fs::path path;
        int code;
        std::string text;
    } cases[] = {
        {ENOENT, folder_ / "missing", 2, "File not found"},
        {ENOENT, "relative-missing", 2, "File not found"},
        {ENOENT, folder_ / "no folder" / "missing", 3, "Invalid filename"},
        {ENOTDIR, folder_ / "x", 3, "Invalid filename"},
        {EACCES, {}, 5, "File access denied"},
        {EPERM, {}, 5, "File access denied"},
        {EROFS, {}, 5, "File access denied"},
        {EISDIR, {}, 5, "File access denied"},
        {ETXTBSY, {}, 5, "File access denied"},
        {EMFILE, {}, 4, "Too many open files"},
        {ENFILE, {}, 4, "Too many open files"},
        {ENOSPC, {}, 101, "Disk full"},
        {EDQUOT, {}, 101, "Disk full"},
        // Unmapped numbers keep their own text even when they equal a code.
        {EIO, {}, EIO, "I/O error " + std::to_string(EIO)},
        {ENXIO, {}, ENXIO, "I/O error " + std::to_string(ENXIO)},
        {EBADF, {}, EBADF, "I/O error " + std::to_string(EBADF)},
    };
    // Code and text are checked separately because one does not determine the other: EIO is 5 on
    // Linux, so it shares its code with "File access denied" but must read "I/O error 5".
    for (const auto& c : cases) {
        const InOutError error = InOutError::fromErrno(c.err, c.path);
        EXPECT_EQ(error.code(), c.code) << "errno " << c.err;
        EXPECT_EQ(std::string(error.what()), c.text) << "errno " << c.err;
    }
}

}  // namespace
