// Where the command line saves an accepted file, on a real folder: the name,
// the numbered names beside existing files, and links and folders that are
// in the way.
#include "cli/save_target.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/transfer_fakes.h"

namespace fs = std::filesystem;
using test_support::readFile;
using test_support::writeFile;

namespace {

class SaveTargetTest : public test_support::ScratchFolderTest {};

TEST_F(SaveTargetTest, TakesTheFirstFreeNameBesideExistingOnes) {
    struct Case {
        std::string suggested;
        std::vector<std::string> existing;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a.txt", {}, "a.txt"},
        {"a.txt", {"a.txt"}, "a (1).txt"},
        {"a.txt", {"a.txt", "a (1).txt"}, "a (2).txt"},
        {"報告.tar.gz", {"報告.tar.gz"}, "報告.tar (1).gz"},
        {".profile", {".profile"}, ".profile (1)"},
        {"README", {"README"}, "README (1)"},
        {"", {}, cli::kUnnamedFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.suggested);
        const fs::path dir = folder_ / std::to_string(&c - cases.data());
        fs::create_directory(dir);
        for (const auto& name : c.existing) writeFile(dir / name, "old");

        const fs::path made = cli::createSaveTarget(dir, c.suggested, false);
        EXPECT_EQ(made, dir / c.expected);
        EXPECT_TRUE(fs::is_regular_file(made));
        EXPECT_EQ(fs::file_size(made), 0u);
        for (const auto& name : c.existing) EXPECT_EQ(readFile(dir / name), "old");
    }
}

TEST_F(SaveTargetTest, ANameTooLongForTheFileSystemIsShortenedWholeCharactersAndExtensionKept) {
    std::string longName;
    for (int i = 0; i < 120; ++i) longName += "檔";  // 3 bytes each
    const fs::path made = cli::createSaveTarget(folder_, longName + ".txt", false);
    const std::string name = made.filename().string();
    EXPECT_LE(name.size(), 255u);
    EXPECT_EQ(made.extension(), ".txt");
    EXPECT_EQ((name.size() - 4) % 3, 0u) << "a character was cut";
    EXPECT_EQ(cli::createSaveTarget(folder_, longName + ".txt", false).extension(), ".txt");
}

// A link in the folder never leads the file out of it: without overwrite it
// is a taken name, with overwrite it is replaced by the new file, and the
// file it pointed to stays as it was.
TEST_F(SaveTargetTest, LinksAreNeverFollowedAndFoldersNeverReplaced) {
    const fs::path outside = folder_ / "outside.txt";
    writeFile(outside, "keep");
    const fs::path dir = folder_ / "in";
    fs::create_directory(dir);
    fs::create_symlink(outside, dir / "a.txt");
    fs::create_symlink(folder_ / "missing", dir / "b.txt");
    fs::create_directory(dir / "c.txt");
    fs::create_hard_link(outside, dir / "d.txt");

    EXPECT_EQ(cli::createSaveTarget(dir, "a.txt", false), dir / "a (1).txt");
    EXPECT_EQ(cli::createSaveTarget(dir, "b.txt", false), dir / "b (1).txt");
    EXPECT_FALSE(fs::exists(folder_ / "missing"));

    EXPECT_EQ(cli::createSaveTarget(dir, "a.txt", true), dir / "a.txt");
    EXPECT_FALSE(fs::is_symlink(dir / "a.txt"));
    EXPECT_EQ(cli::createSaveTarget(dir, "c.txt", true), dir / "c (1).txt");
    EXPECT_TRUE(fs::is_directory(dir / "c.txt"));
    EXPECT_EQ(cli::createSaveTarget(dir, "d.txt", true), dir / "d.txt");
    EXPECT_EQ(fs::hard_link_count(outside), 1u);
    EXPECT_EQ(readFile(outside), "keep");
}

}  // namespace
