// The folder a set of files is received into, on real folders.
#include "transfer/fast/receive_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "tests/test_support.h"
#include "transfer/errors.h"

namespace transfer {
namespace {

namespace fs = std::filesystem;
// The address the files come from.
const std::string kSender = "10.0.0.1";
using test_support::readFile;
using test_support::writeFile;

std::vector<fast::Entry> entriesOf(std::initializer_list<std::string> paths) {
    std::vector<fast::Entry> entries;
    for (const auto& path : paths) entries.push_back({path, 1, 0});
    return entries;
}

TEST(SetPaths, RefusesWhatNoFolderCanHoldOrThatLeavesIt) {
    const std::string longest(kMaxComponentBytes, 'n');
    std::string deep = "d";
    for (std::size_t i = 1; i < kMaxSetDepth; ++i) deep += "/d";
    const struct {
        std::vector<fast::Entry> entries;
        bool accepted;
    } cases[] = {
        {entriesOf({"a", "d/b", "d/e/c", longest}), true},
        {entriesOf({deep}), true},
        {entriesOf({deep + "/x"}), false},
        {entriesOf({longest + "n"}), false},
        {entriesOf({"d/../../etc/passwd"}), false},
        {entriesOf({"/etc/passwd"}), false},
        {entriesOf({"d/./a"}), false},
        {entriesOf({"d//a"}), false},
        {entriesOf({std::string("a\0b", 3)}), false},
        {entriesOf({"d/a", "d/a"}), false},
        {entriesOf({"d/a", "d/a/b"}), false},
        {entriesOf({"d/a/b", "d/a"}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entries.front().path.substr(0, 40));
        EXPECT_EQ(!problemWithSetPaths(c.entries).has_value(), c.accepted);
    }
}

TEST(SetPaths, NamesTheSetAndItsSize) {
    EXPECT_EQ(setNameOf(entriesOf({"相片/a.jpg", "相片/b/c.jpg"})), "相片");
    EXPECT_EQ(setNameOf(entriesOf({"a.jpg", "相片/b.jpg"})), "a.jpg 等 2 個檔案");
    EXPECT_EQ(setNameOf(entriesOf({"相片/a.jpg"})), "相片");
    EXPECT_EQ(shortSizeText(1023), "1023 B");
    EXPECT_EQ(shortSizeText(36909875), "35.2 MiB");
}

TEST(SetPaths, APartialNameTellsTheFileAndFitsTheFileSystem) {
    const fast::Entry entry{"相片/a.jpg", 10, 5};
    const std::string name = partialName(entry, kSender);
    EXPECT_EQ(name.rfind("a.jpg.", 0), 0u);
    EXPECT_EQ(name.size(), std::string("a.jpg.").size() + 16 + 5);
    EXPECT_TRUE(name.ends_with(".part"));
    EXPECT_EQ(partialName(entry, kSender), name);
    EXPECT_NE(partialName({"相片/a.jpg", 11, 5}, kSender), name);
    EXPECT_NE(partialName({"相片/a.jpg", 10, 6}, kSender), name);
    EXPECT_NE(partialName({"other/a.jpg", 10, 5}, kSender), name);
    EXPECT_NE(partialName(entry, "10.0.0.2"), name);
    EXPECT_LE(partialName({std::string(kMaxComponentBytes, 'n'), 1, 0}, kSender).size(), kMaxComponentBytes);
}

// The entry's partial, made afresh, holding `bytes`.
PartialFile started(const ReceiveFolder& folder, const fast::Entry& entry, std::string_view bytes) {
    PartialFile file = folder.open(entry, 0);
    file.file().append(bytes);
    return file;
}

class ReceiveFolderTest : public test_support::ScratchFolderTest {
protected:
    void expectPlantedPartialsNeverTakenUp(const fast::Entry& entry);
};

// The sizes of a file whose partial has no name until it is whole, and of
// one whose partial is named from the start.
constexpr std::int64_t kSmall = 8;
constexpr std::int64_t kLarge = kMostUnnamedBytes + 1;

// A small file's partial has no name while it comes: nothing but the
// finished file ever shows in the folder.
TEST_F(ReceiveFolderTest, WritesIntoAPartialThatTakesItsNameWhenFinished) {
    for (const std::int64_t size : {kSmall, kLarge}) {
        SCOPED_TRACE(size);
        fs::remove_all(folder_ / "d");
        ReceiveFolder folder(folder_, kSender);
        const fast::Entry entry{"d/e/a.txt", size, 7};
        PartialFile file = started(folder, entry, "hello");
        EXPECT_FALSE(fs::exists(folder_ / "d/e/a.txt"));
        if (size == kLarge)
            EXPECT_EQ(readFile(folder_ / "d/e" / partialName(entry, kSender)), "hello");
        else
            EXPECT_TRUE(fs::is_empty(folder_ / "d/e"));
        file.finish(false);
        EXPECT_EQ(readFile(folder_ / "d/e/a.txt"), "hello");
        EXPECT_FALSE(fs::exists(folder_ / "d/e" / partialName(entry, kSender)));
        EXPECT_EQ(folder.existing(std::vector{entry}), std::vector<std::string>{"d/e/a.txt"});
        EXPECT_GT(folder.freeBytes(), 0);
    }
}

// A small file's partial gets its name when the reception ends unfinished,
// in place of whatever had it, and nothing when it holds no byte or its
// bytes are discarded.
TEST_F(ReceiveFolderTest, ASmallFileKeptUnfinishedIsNamedAsAPartial) {
    ReceiveFolder folder(folder_, kSender);
    const fast::Entry entry{"a.bin", kSmall, 0};
    const fs::path partial = folder_ / partialName(entry, kSender);
    EXPECT_FALSE(folder.open(entry, 0).keep());
    folder.open(entry, 0).file().append(std::string_view("lost"));  // the program ends: nothing stays
    {
        PartialFile file = started(folder, entry, "gone");
        file.discard();
    }
    EXPECT_TRUE(fs::is_empty(folder_));
    PartialFile file = folder.open(entry, 0);
    writeFile(partial, "planted");
    file.file().append(std::string_view("1234"));
    EXPECT_TRUE(file.keep());
    EXPECT_EQ(readFile(partial), "1234");
    EXPECT_EQ(folder.held(entry).offset, 4);
}

TEST_F(ReceiveFolderTest, OffersBackWhatAPartialHoldsAndResumesAfterIt) {
    ReceiveFolder folder(folder_, kSender);
    const fast::Entry entry{"a.bin", 10, 0};
    EXPECT_EQ(folder.held(entry).offset, 0);
    {
        PartialFile file = started(folder, entry, "12345");
        file.keep();
    }
    const fast::Resume held = folder.held(entry);
    EXPECT_EQ(held.offset, 5);
    PartialFile file = folder.open(entry, 3);  // fewer than it holds: cut there
    file.file().append(std::string_view("xyz"));
    file.finish(true);
    EXPECT_EQ(readFile(folder_ / "a.bin"), "123xyz");
    // A partial longer than the file offered is no partial of it.
    writeFile(folder_ / partialName(entry, kSender), std::string(11, 'z'));
    EXPECT_EQ(folder.held(entry).offset, 0);
}

// Once a file arrived whole, the partials of its other versions go; nothing
// else that looks like one does.
TEST_F(ReceiveFolderTest, RemovesOnlyThePartialsOfOtherVersions) {
    fs::create_directories(folder_ / "in/d");
    ReceiveFolder folder(folder_ / "in", kSender);
    const fast::Entry entry{"d/a.txt", 10, 1};
    const std::vector<std::string> stale{partialName({"d/a.txt", 9, 1}, kSender),
                                         partialName({"d/a.txt", 10, 2}, kSender)};
    const std::vector<std::string> kept{"a.txt", "a.txt.0123.part", "a.txt.0123456789ABCDEF.part",
                                        partialName({"d/b.txt", 10, 1}, kSender), "a.txt.0123456789abcdef.partial"};
    for (const auto& name : stale) writeFile(folder_ / "in/d" / name, "old");
    for (const auto& name : kept) writeFile(folder_ / "in/d" / name, "keep");
    fs::create_directory(folder_ / "in/d" / ("a.txt.0123456789abcdef.part"));  // not a file
    folder.removeStalePartials(std::vector{entry});
    for (const auto& name : stale) EXPECT_FALSE(fs::exists(folder_ / "in/d" / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(folder_ / "in/d" / name)) << name;
    EXPECT_TRUE(fs::is_directory(folder_ / "in/d/a.txt.0123456789abcdef.part"));
}

// Another user of a shared folder (mode 1777, like /tmp) can know a partial's
// name and plant a file under it, and keep it open to change "the received
// file" later. Nothing found under the name is taken up unless it is this
// program's own: the file is made anew, and the planter's descriptor never
// reaches the file that takes the target's name.
TEST_F(ReceiveFolderTest, APartialThatIsNotOursIsNeverTakenUp) {
    for (const std::int64_t size : {kSmall, kLarge}) {
        SCOPED_TRACE(size);
        const fast::Entry entry{"report.pdf", size, 1};
        expectPlantedPartialsNeverTakenUp(entry);
    }
}

void ReceiveFolderTest::expectPlantedPartialsNeverTakenUp(const fast::Entry& entry) {
    const fs::path partial = folder_ / partialName(entry, kSender);
    const struct {
        const char* what;
        std::function<bool()> plant;  // false when it cannot be planted here
    } cases[] = {
        {"another user's file",
         [&] {
             writeFile(partial, "1234");
             // As root only; nobody's when root runs it, root's otherwise.
             const uid_t other = ::geteuid() == 0 ? 65534 : 0;
             return ::chown(partial.c_str(), other, other) == 0;
         }},
        {"a pipe, which would block a plain open", [&] { return ::mkfifo(partial.c_str(), 0666) == 0; }},
        {"a file others may write",
         [&] {
             writeFile(partial, "1234");
             fs::permissions(partial, fs::perms::others_write, fs::perm_options::add);
             return true;
         }},
        {"a file with a second link",
         [&] {
             writeFile(folder_ / "elsewhere", "1234");
             fs::create_hard_link(folder_ / "elsewhere", partial);
             return true;
         }},
        {"a link to a file",
         [&] {
             writeFile(folder_ / "elsewhere", "1234");
             fs::create_symlink(folder_ / "elsewhere", partial);
             return true;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(partial);
        fs::remove(folder_ / "elsewhere");
        fs::remove(folder_ / "report.pdf");
        if (!c.plant()) continue;
        // The planter keeps its file open, without blocking on a pipe.
        const int planted = ::open(partial.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW);
        ReceiveFolder folder(folder_, kSender);
        EXPECT_EQ(folder.held(entry).offset, 0);
        PartialFile file = started(folder, entry, "received");
        file.finish(false);
        if (fs::exists(folder_ / "elsewhere")) {
            EXPECT_EQ(readFile(folder_ / "elsewhere"), "1234");
        }
        if (planted >= 0) {
            [[maybe_unused]] const auto written = ::pwrite(planted, "EVIL", 4, 0);
            ::close(planted);
        }
        EXPECT_EQ(readFile(folder_ / "report.pdf"), "received");
        struct stat info {};
        ASSERT_EQ(::lstat((folder_ / "report.pdf").c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, ::geteuid());
        EXPECT_EQ(info.st_nlink, 1u);
    }
}

// A partial of ours is written by this user alone until it is whole; the
// finished file then has the permissions of any new file.
TEST_F(ReceiveFolderTest, APartialIsThisUsersAloneUntilItIsWhole) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    for (const std::int64_t size : {kSmall, kLarge}) {
        SCOPED_TRACE(size);
        fs::remove(folder_ / "a.bin");
        ReceiveFolder folder(folder_, kSender);
        const fast::Entry entry{"a.bin", size, 0};
        PartialFile file = folder.open(entry, 0);
        // A small file's partial, which nobody else can open without a
        // name, has the finished file's permissions from the start.
        struct stat info {};
        ASSERT_EQ(::fstat(file.file().descriptor(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, size == kSmall ? 0666 & ~mask : 0600u);
        file.file().append(std::string_view("abc"));
        file.keep();
        const fs::path partial = folder_ / partialName(entry, kSender);
        EXPECT_EQ(fs::status(partial).permissions(), fs::perms::owner_read | fs::perms::owner_write);
        PartialFile resumed = folder.open(entry, 3);
        resumed.file().append(std::string_view("def"));
        resumed.finish(false);
        EXPECT_EQ(readFile(folder_ / "a.bin"), "abcdef");
        EXPECT_EQ(static_cast<mode_t>(fs::status(folder_ / "a.bin").permissions()), 0666 & ~mask);
    }
}

// Held bytes that are not the sender's are never emptied in place: whoever
// had the partial open would write on into the file that is then named.
TEST_F(ReceiveFolderTest, ARestartWritesANewFile) {
    ReceiveFolder folder(folder_, kSender);
    const fast::Entry entry{"a.bin", 8, 0};
    {
        PartialFile file = started(folder, entry, "xxxx");
        file.keep();
    }
    const fs::path partial = folder_ / partialName(entry, kSender);
    const int holder = ::open(partial.c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    struct stat before {};
    ASSERT_EQ(::fstat(holder, &before), 0);
    PartialFile file = folder.open(entry, 4);
    file.restart();
    file.file().append(std::string_view("received"));
    file.finish(false);
    struct stat after {};
    ASSERT_EQ(::stat((folder_ / "a.bin").c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(readFile(folder_ / "a.bin"), "received");
    char held[4];
    EXPECT_EQ(::pread(holder, held, 4, 0), 4);  // the old file kept its bytes, unnamed
    ::close(holder);
}

// A file put under the partial's name meanwhile (in a folder others may
// write) never takes the target's name: a named partial swapped for it
// fails the reception, a small file's partial, which has no name, takes the
// target's name all the same.
TEST_F(ReceiveFolderTest, OnlyTheFileWrittenTakesTheName) {
    for (const std::int64_t size : {kSmall, kLarge}) {
        SCOPED_TRACE(size);
        fs::remove(folder_ / "a.bin");
        ReceiveFolder folder(folder_, kSender);
        const fast::Entry entry{"a.bin", size, 0};
        PartialFile file = started(folder, entry, "mine");
        const fs::path partial = folder_ / partialName(entry, kSender);
        if (fs::exists(partial)) fs::rename(partial, folder_ / "moved");
        writeFile(partial, "EVIL");
        if (size == kLarge) {
            EXPECT_THROW(file.finish(false), InOutError);
            EXPECT_FALSE(fs::exists(folder_ / "a.bin"));
        } else {
            file.finish(false);
            EXPECT_EQ(readFile(folder_ / "a.bin"), "mine");
        }
        fs::remove(partial);
    }
}

TEST_F(ReceiveFolderTest, NeverFollowsALinkOrReplacesWithoutLeave) {
    fs::create_directories(folder_ / "outside");
    fs::create_directories(folder_ / "in");
    fs::create_directory_symlink(folder_ / "outside", folder_ / "in/d");
    writeFile(folder_ / "in/f", "mine");
    ReceiveFolder folder(folder_ / "in", kSender);
    const std::vector<fast::Entry> entries{{"d/a", 1, 0}, {"f", 1, 0}, {"f2/a", 1, 0}, {"new/a", 1, 0}};
    EXPECT_EQ(folder.existing(entries), (std::vector<std::string>{"d/a", "f"}));
    EXPECT_THROW(folder.open(entries[0], 0), InOutError);
    EXPECT_TRUE(fs::is_empty(folder_ / "outside"));
    // A file made meanwhile under the name is not replaced unless agreed.
    PartialFile file = folder.open(entries[1], 0);
    file.file().append(std::string_view("x"));
    EXPECT_THROW(file.finish(false), InOutError);
    EXPECT_EQ(readFile(folder_ / "in/f"), "mine");
    // The chosen folder may itself be a link: the user named it.
    ReceiveFolder linked(folder_ / "in/d", kSender);
    linked.open(entries[1], 0).finish(false);
    EXPECT_TRUE(fs::is_regular_file(folder_ / "outside/f"));
}

}  // namespace
}  // namespace transfer
