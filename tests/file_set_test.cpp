// The files a user chose, collected from a real tree: order, names, what is
// skipped, and the bounds of one set.
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "tests/test_support.h"
#include "transfer/file_set.h"

namespace transfer {
namespace {

namespace fs = std::filesystem;
using test_support::writeFile;

std::vector<std::string> relativePaths(const FileSet& set) {
    std::vector<std::string> paths;
    for (const SetEntry& entry : set.files) paths.push_back(entry.relativePath);
    return paths;
}

class CollectFiles : public test_support::ScratchFolderTest {
protected:
    FileSet collect(std::vector<fs::path> chosen) { return collectFiles(chosen); }
};

TEST_F(CollectFiles, WalksFoldersDepthFirstInByteOrderUnderTheirNames) {
    const fs::path top = folder_ / "top";
    fs::create_directories(top / "a.d" / "deeper");
    fs::create_directories(top / "empty" / "inner");
    writeFile(top / "b", "bb");
    writeFile(top / "a", "a");
    writeFile(top / "Z", "");
    writeFile(top / "a.d" / "y", "yyy");
    writeFile(top / "a.d" / "deeper" / "x", "x");
    writeFile(top / "\xe6\xaa\x94.txt", "utf8");  // 檔.txt
    writeFile(folder_ / "alone.bin", "alone");

    const FileSet set = collect({top / "", folder_ / "alone.bin"});

    EXPECT_EQ(relativePaths(set), (std::vector<std::string>{"top/Z", "top/a", "top/a.d/deeper/x", "top/a.d/y", "top/b",
                                                            "top/\xe6\xaa\x94.txt", "alone.bin"}));
    EXPECT_TRUE(set.skipped.empty());
    EXPECT_EQ(set.files[3].source, top / "a.d" / "y");
    EXPECT_EQ(set.files[3].size, 3);
    struct stat info {};
    ASSERT_EQ(::stat((top / "a.d" / "y").c_str(), &info), 0);
    EXPECT_EQ(set.files[3].modifiedNs, info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec);
    EXPECT_EQ(set.totalSize(), 2 + 1 + 0 + 3 + 1 + 4 + 5);
    EXPECT_EQ(set.shownName(), "Z 等 7 個檔案");

    const FileSet folderAlone = collect({top});
    EXPECT_EQ(folderAlone.shownName(), "top");
    EXPECT_EQ(folderAlone.files.size(), 6u);
}

TEST_F(CollectFiles, SkipsAndListsLinksPipesDevicesAndWhatIsMissing) {
    const fs::path top = folder_ / "top";
    fs::create_directories(top / "sub");
    fs::create_directories(folder_ / "elsewhere");
    writeFile(folder_ / "elsewhere" / "secret", "not to be sent");
    writeFile(top / "kept", "k");
    fs::create_symlink(folder_ / "elsewhere" / "secret", top / "file-link");
    fs::create_directory_symlink(folder_ / "elsewhere", top / "folder-link");
    ASSERT_EQ(::mkfifo((top / "sub" / "pipe").c_str(), 0600), 0);
    fs::create_symlink(folder_ / "elsewhere" / "secret", folder_ / "chosen-link");

    const FileSet set = collect({top, folder_ / "chosen-link", folder_ / "missing", "/dev/null", "/"});

    EXPECT_EQ(relativePaths(set), std::vector<std::string>{"top/kept"});
    EXPECT_EQ(set.skipped, (std::vector<SkippedItem>{{top / "file-link", SkipReason::Link},
                                                     {top / "folder-link", SkipReason::Link},
                                                     {top / "sub" / "pipe", SkipReason::Pipe},
                                                     {folder_ / "chosen-link", SkipReason::Link},
                                                     {folder_ / "missing", SkipReason::Missing},
                                                     {"/dev/null", SkipReason::Device},
                                                     {"/", SkipReason::NoName}}));
    EXPECT_EQ(set.shownName(), "kept");
}

// As root, permission bits stop nothing: the walk runs with another user's
// file-system identity, which drops the power to read any folder or file. A
// file it cannot read is skipped beforehand, not found out at its send.
TEST_F(CollectFiles, SkipsWhatItCannotRead) {
    const fs::path top = folder_ / "top";
    fs::create_directories(top / "closed");
    writeFile(top / "closed" / "hidden", "h");
    writeFile(top / "open", "o");
    writeFile(top / "private", "p");
    fs::permissions(top / "private", fs::perms::owner_read | fs::perms::owner_write);
    // Open to everyone: the group's bits count too, as the identity keeps its group.
    const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec;
    fs::permissions(folder_, open);
    fs::permissions(top, open);
    fs::permissions(top / "closed", fs::perms::none);

    const uid_t before = ::setfsuid(65534);
    const FileSet set = collect({top});
    ::setfsuid(before);

    EXPECT_EQ(relativePaths(set), std::vector<std::string>{"top/open"});
    EXPECT_EQ(set.skipped, (std::vector<SkippedItem>{{top / "closed", SkipReason::Unreadable},
                                                     {top / "private", SkipReason::Unreadable}}));
}

// Two items the receiver would store under one path get distinct names:
// files of one name from two folders, a file and a folder of one name, and
// names that read alike once their bytes that are not UTF-8 are replaced.
TEST_F(CollectFiles, GivesEveryEntryADistinctPath) {
    for (const char* folder : {"one", "two", "three", "odd"}) fs::create_directories(folder_ / folder);
    writeFile(folder_ / "one" / "x.txt", "1");
    writeFile(folder_ / "two" / "x.txt", "2");
    writeFile(folder_ / "three" / "x", "3");
    fs::create_directories(folder_ / "x");
    writeFile(folder_ / "x" / "in", "4");
    writeFile(folder_ / "odd" / "\xfe.txt", "5");
    writeFile(folder_ / "odd" / "\xff.txt", "6");

    const FileSet set = collect({folder_ / "one" / "x.txt", folder_ / "two" / "x.txt", folder_ / "three" / "x",
                                 folder_ / "x", folder_ / "odd"});

    EXPECT_EQ(relativePaths(set), (std::vector<std::string>{"x.txt", "x (2).txt", "x", "x (2)/in",
                                                            "odd/\xef\xbf\xbd.txt", "odd/\xef\xbf\xbd (2).txt"}));
    EXPECT_EQ(set.files[1].source, folder_ / "two" / "x.txt");
    EXPECT_EQ(set.files[5].source, folder_ / "odd" / "\xff.txt");  // read from its real name
}

TEST_F(CollectFiles, RefusesMoreFilesThanOneSendCarries) {
    const fs::path top = folder_ / "many";
    fs::create_directories(top);
    for (std::size_t i = 0; i < kMaxSetEntries; ++i) writeFile(top / std::to_string(i), "");
    EXPECT_EQ(collect({top}).files.size(), kMaxSetEntries);

    writeFile(top / "one-more", "");
    EXPECT_THROW(collect({top}), SetTooLarge);
}

// Empty folders carry nothing, yet walking them costs: their number is
// bounded too.
TEST_F(CollectFiles, RefusesATreeOfMoreItemsThanItWalks) {
    const fs::path top = folder_ / "hollow";
    for (std::size_t i = 0; i <= 4 * kMaxSetEntries; ++i) fs::create_directories(top / std::to_string(i));
    EXPECT_THROW(collect({top}), SetTooLarge);
}

TEST_F(CollectFiles, RefusesPathsTooLongForOneOffer) {
    const fs::path top = folder_ / "long";
    fs::create_directories(top);
    // 4000 entries of about 260 bytes each make an offer over 1 MiB.
    for (int i = 0; i < 4000; ++i) writeFile(top / (std::to_string(i) + std::string(250, 'n')), "");
    EXPECT_THROW(collect({top}), SetTooLarge);
}

}  // namespace
}  // namespace transfer
