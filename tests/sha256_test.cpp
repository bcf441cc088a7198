#include "transfer/sha256.h"
#include "transfer/errors.h"

#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>

using transfer::Sha256;
using transfer::sha256OfPrefix;
using transfer::toHex;

namespace {

std::string hexOf(std::string_view bytes) {
    Sha256 hash;
    hash.update(bytes);
    return toHex(hash.finish());
}

// Published test vectors (FIPS 180-2 and its examples).
TEST(Sha256, KnownVectors) {
    EXPECT_EQ(hexOf(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hexOf("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hexOf("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256, UnevenPiecesGiveTheWholeDigestAndFinishStartsAfresh) {
    // A million "a", in pieces that cross the 64-byte block boundaries.
    const std::string million(1'000'000, 'a');
    Sha256 hash;
    std::size_t done = 0;
    for (std::size_t piece = 1; done < million.size(); piece = piece * 3 % 1000 + 1) {
        const std::size_t size = std::min(piece, million.size() - done);
        hash.update(std::string_view(million).substr(done, size));
        done += size;
    }
    EXPECT_EQ(toHex(hash.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    hash.update(std::string_view("abc"));
    EXPECT_EQ(toHex(hash.finish()), hexOf("abc"));
    EXPECT_EQ(toHex(hash.finish()), hexOf(""));
}

using Sha256Prefix = test_support::ScratchFolderTest;

class OpenFile {
public:
    explicit OpenFile(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0) throw std::runtime_error("cannot open " + path.string());
    }
    ~OpenFile() { ::close(fd_); }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

TEST_F(Sha256Prefix, HashesTheFirstBytesAndLeavesThePositionAlone) {
    std::string contents;
    for (int i = 0; i < 600'000; ++i) contents.push_back(static_cast<char>(i * 7 % 251));
    test_support::writeFile(folder_ / "f.bin", contents);
    OpenFile file(folder_ / "f.bin");
    ASSERT_EQ(::lseek(file.fd(), 123, SEEK_SET), 123);

    // Inside the first read, across the reads' boundary, the whole file.
    for (std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{262'145}, contents.size()}) {
        EXPECT_EQ(toHex(sha256OfPrefix(file.fd(), static_cast<std::int64_t>(length))),
                  hexOf(std::string_view(contents).substr(0, length)))
            << length << " bytes";
    }
    EXPECT_EQ(::lseek(file.fd(), 0, SEEK_CUR), 123);
}

TEST_F(Sha256Prefix, FailsPastTheEndAndOnAFailedRead) {
    test_support::writeFile(folder_ / "f.bin", "12345");
    OpenFile file(folder_ / "f.bin");
    test_support::expectInOutError([&] { sha256OfPrefix(file.fd(), 6); }, 100, "Read beyond end of file");

    // A folder cannot be read: EISDIR, shown as "File access denied".
    OpenFile folder(folder_);
    test_support::expectInOutError([&] { sha256OfPrefix(folder.fd(), 1); }, 5, "File access denied");
}

}  // namespace
