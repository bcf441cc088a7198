// Where the command line saves an accepted file, on a real folder: the name,
// the numbered names beside existing files, links and folders that are in the
// way, a link planted over the new file, and the names of unfinished files.
#include "cli/save_target.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/console.h"
#include "cli/terminal_window.h"
#include "platform/event_pump.h"
#include "tests/transfer_fakes.h"
#include "transfer/running_copy.h"

namespace fs = std::filesystem;
using test_support::readFile;
using test_support::writeFile;

namespace {

class SaveTargetTest : public test_support::ScratchFolderTest {
protected:
    // The path of the file made for a suggested name in dir.
    static fs::path made(const fs::path& dir, const std::string& suggested, bool overwrite) {
        return cli::SaveFolder(dir).create(suggested, overwrite).path;
    }
};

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

        const fs::path path = made(dir, c.suggested, false);
        EXPECT_EQ(path, dir / c.expected);
        EXPECT_TRUE(fs::is_regular_file(path));
        EXPECT_EQ(fs::file_size(path), 0u);
        for (const auto& name : c.existing) EXPECT_EQ(readFile(dir / name), "old");
    }
}

TEST_F(SaveTargetTest, ANameTooLongForTheFileSystemIsShortenedWholeCharactersAndExtensionKept) {
    std::string longName;
    for (int i = 0; i < 120; ++i) longName += "檔";  // 3 bytes each
    const fs::path path = made(folder_, longName + ".txt", false);
    const std::string name = path.filename().string();
    EXPECT_LE(name.size(), 255u);
    EXPECT_EQ(path.extension(), ".txt");
    EXPECT_EQ((name.size() - 4) % 3, 0u) << "a character was cut";
    EXPECT_EQ(made(folder_, longName + ".txt", false).extension(), ".txt");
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

    EXPECT_EQ(made(dir, "a.txt", false), dir / "a (1).txt");
    EXPECT_EQ(made(dir, "b.txt", false), dir / "b (1).txt");
    EXPECT_FALSE(fs::exists(folder_ / "missing"));

    EXPECT_EQ(made(dir, "a.txt", true), dir / "a.txt");
    EXPECT_FALSE(fs::is_symlink(dir / "a.txt"));
    EXPECT_EQ(made(dir, "c.txt", true), dir / "c (1).txt");
    EXPECT_TRUE(fs::is_directory(dir / "c.txt"));
    EXPECT_EQ(made(dir, "d.txt", true), dir / "d.txt");
    EXPECT_EQ(fs::hard_link_count(outside), 1u);
    EXPECT_EQ(readFile(outside), "keep");
}

// Another user who may write to the folder (a shared inbox, the receiver run
// by root) renames a link to a file outside it over each new file the moment
// it is made. The reception writes through the descriptor the file was made
// with and never opens the name again, so the link leads no write out; with
// overwrite too, where the old file is removed and a new one made.
TEST_F(SaveTargetTest, AReceptionWritesTheFileItMadeWhateverTakesItsNameAfterwards) {
    const fs::path outside = folder_ / "outside.txt";
    writeFile(outside, "keep");
    const fs::path dir = folder_ / "in";
    fs::create_directory(dir);
    const cli::SaveFolder saveFolder(dir);
    std::FILE* discarded = std::fopen("/dev/null", "w");
    cli::Console console({}, discarded);
    EventPump pump([](const std::string&) {});

    for (const bool overwrite : {false, true}) {
        SCOPED_TRACE(overwrite ? "overwrite" : "new name");
        cli::TerminalWindow window(console, pump);
        window.setSaveChooser([&](const std::string& suggestedName) {
            std::optional<cli::SaveTarget> target = saveFolder.create(suggestedName, overwrite);
            fs::create_symlink(outside, dir / ".planted");
            fs::rename(dir / ".planted", target->path);
            return target;
        });
        transfer::fakes::ScriptedEndpoint endpoint;
        transfer::OneChoiceAtATime policy;
        transfer::fakes::RecordedEvents events;
        transfer::RunningCopy copy(window, endpoint, transfer::steadyClock(), {},
                                   transfer::RunningCopy::Receiving{policy, events});
        for (const std::string datagram : {"OP         3a.txt", "DAnew", "CLa.txt"})
            transfer::fakes::deliver(copy, endpoint, datagram, "10.0.0.1");

        EXPECT_EQ(endpoint.datagrams(), (std::vector<std::string>{"AK", "AK", "AK"}));
        EXPECT_EQ(events.log.back(), "completed 3/3");
        EXPECT_EQ(readFile(outside), "keep");
    }
    std::fclose(discarded);
}

// A file whose reception ended before its close is renamed beside what is
// already there, and only while its name still holds it; so is an empty one
// removed.
TEST_F(SaveTargetTest, AnUnfinishedFileIsRenamedOrRemovedOnlyWhileItsNameStillHoldsIt) {
    const cli::SaveFolder saveFolder(folder_);
    writeFile(folder_ / "a.bin.part", "older");
    const cli::SaveTarget first = saveFolder.create("a.bin", false);
    EXPECT_EQ(saveFolder.markUnfinished(first.name, first.identity), folder_ / "a.bin.1.part");
    EXPECT_EQ(readFile(folder_ / "a.bin.part"), "older");
    EXPECT_TRUE(fs::exists(folder_ / "a.bin.1.part"));
    EXPECT_FALSE(fs::exists(folder_ / "a.bin"));

    const cli::SaveTarget second = saveFolder.create("b.bin", false);
    fs::remove(folder_ / "b.bin");
    writeFile(folder_ / "b.bin", "someone else's");
    EXPECT_EQ(saveFolder.markUnfinished(second.name, second.identity), std::nullopt);
    EXPECT_FALSE(saveFolder.remove(second.name, second.identity));
    EXPECT_EQ(readFile(folder_ / "b.bin"), "someone else's");

    const cli::SaveTarget empty = saveFolder.create("c.bin", false);
    EXPECT_TRUE(saveFolder.remove(empty.name, empty.identity));
    EXPECT_FALSE(fs::exists(folder_ / "c.bin"));
}

}  // namespace
