// Both sides of a fast-mode transfer in one process, joined by an in-memory
// connection that a test can slow, cut, hold back or tamper with, on a
// clock that moves only when told to.
#include "transfer/fast/receiver.h"
#include "transfer/fast/sender.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "tests/test_support.h"
#include "tests/transfer_fakes.h"
#include "transfer/texts.h"

namespace transfer {
namespace {

using namespace std::chrono_literals;
using fakes::FakeClock;
using fakes::pattern;
using fakes::RecordedEvents;
using fakes::ScriptedWindow;
using test_support::readFile;
using test_support::writeFile;

// One end of the in-memory connection: what its session wrote and the
// connection has not carried yet, up to `capacity` bytes of file data.
class FakeEnd final : public FastStream {
public:
    void write(std::string_view bytes) override {
        if (!closed) out.append(bytes);
    }
    std::size_t pending() const override { return out.size(); }
    std::size_t sendFileRange(int fd, std::int64_t offset, std::size_t length, const BytesTaken& taken) override {
        if (closed) return 0;
        const std::size_t room = capacity > out.size() ? capacity - out.size() : 0;
        std::string bytes(std::min(length, room), '\0');
        const ssize_t got = ::pread(fd, bytes.data(), bytes.size(), offset);
        if (got <= 0) return 0;
        if (showsBytes && taken) taken({bytes.data(), static_cast<std::size_t>(got)});
        out.append(bytes.data(), static_cast<std::size_t>(got));
        return static_cast<std::size_t>(got);
    }
    void close() override { closed = true; }

    FastSession* session = nullptr;
    std::string out;
    bool closed = false;
    std::size_t capacity = std::numeric_limits<std::size_t>::max();
    // Shows the file's bytes it takes, as a connection over TLS does; a
    // plain one sends them from the file and shows none.
    bool showsBytes = true;
};

// Carries bytes between the sender's end and the receiver's, `piece` bytes
// at a time, and tells each side when the other closed.
class Link {
public:
    FakeEnd sender;
    FakeEnd receiver;
    std::size_t piece = 64 * 1024;
    // Runs on every piece towards the receiver, with its offset in the stream.
    std::function<void(std::string& piece, std::size_t offset)> tamper;
    // After this many bytes the sender is gone without a word: nothing more
    // of it reaches the receiver, not even its close.
    std::size_t senderVanishesAfter = std::numeric_limits<std::size_t>::max();
    bool receiverReads = true;

    // Carries everything that can move.
    void run() {
        for (int round = 0; round < 100000 && step(); ++round) {
        }
    }

private:
    bool step() {
        bool moved = carryToReceiver();
        moved = carryToSender() || moved;
        if (sender.session && !sender.session->finished()) {
            const std::size_t before = sender.out.size();
            sender.session->writable();
            moved = moved || sender.out.size() != before || sender.session->finished();
        }
        return moved;
    }

    bool carryToReceiver() {
        if (!receiver.session || !receiverReads || carried_ >= senderVanishesAfter) return false;
        if (receiver.closed) {
            sender.out.clear();  // bytes towards a closed end are lost
            return false;
        }
        if (!sender.out.empty()) {
            const std::size_t n = std::min({piece, sender.out.size(), senderVanishesAfter - carried_});
            std::string bytes = sender.out.substr(0, n);
            sender.out.erase(0, n);
            if (tamper) tamper(bytes, carried_);
            carried_ += n;
            std::string_view view = bytes;
            receiver.session->bytesArrived(view);
            return true;
        }
        if (sender.closed && !receiverTold_) {
            receiverTold_ = true;
            receiver.session->connectionClosed();
            return true;
        }
        return false;
    }

    bool carryToSender() {
        if (!sender.session || sender.closed) return false;
        if (!receiver.out.empty()) {
            std::string bytes = std::exchange(receiver.out, {});
            std::string_view view = bytes;
            sender.session->bytesArrived(view);
            return true;
        }
        if (receiver.closed && !senderTold_) {
            senderTold_ = true;
            sender.session->connectionClosed();
            return true;
        }
        return false;
    }

    std::size_t carried_ = 0;
    bool receiverTold_ = false;
    bool senderTold_ = false;
};

class ScriptedPolicy : public AdmissionPolicy {
public:
    Admission admit(const OfferQuery&) override { return answer; }
    Admission answer = Admission::admit();
};

constexpr std::uint64_t kNonce = 0x1122334455667788;

// The sessions hash inline here, so that every step is done when it returns.
std::unique_ptr<HashWorker> inlineWorker() { return std::make_unique<InlineHashWorker>(); }

FastSender::Settings withNonce() {
    FastSender::Settings settings;
    settings.nonce = kNonce;
    settings.hashWorker = inlineWorker;
    return settings;
}

FastReceiver::Settings receiverSettings() {
    FastReceiver::Settings settings;
    settings.hashWorker = inlineWorker;
    return settings;
}

fast::Digest sha256(std::string_view bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.finish();
}

class FastTransfer : public test_support::ScratchFolderTest {
protected:
    // A file of the sender's, in the scratch folder.
    std::filesystem::path source(const std::string& bytes, const std::string& name = "報告.bin") {
        const auto path = folder_ / name;
        writeFile(path, bytes);
        return path;
    }

    void connect(const std::filesystem::path& file) {
        FastSender::Settings settings = withNonce();
        settings.version = version_;
        sender_ = std::make_unique<FastSender>(senderWindow_, link_.sender, clock_, singleFile(file), settings);
        receiver_ = std::make_unique<FastReceiver>(receiverWindow_, link_.receiver, policy_, events_, clock_,
                                                   Source{"10.0.0.1", 40000}, receiverSettings());
        link_.sender.session = sender_.get();
        link_.receiver.session = receiver_.get();
    }

    // Connects, offers the file, and carries everything that can move; the
    // receiving user saves it as saved_, or the front end names `place`.
    void transfer(const std::filesystem::path& file, std::optional<SavePlace> place = std::nullopt) {
        if (place)
            receiverWindow_.placeAnswers.push_back(std::move(*place));
        else
            receiverWindow_.saveAnswers.push_back({saved_, {}});
        connect(file);
        sender_->start();
        link_.run();
    }

    const SendOutcome& outcome() const { return sender_->outcome(); }

    FakeClock clock_;
    ScriptedWindow senderWindow_{clock_};
    ScriptedWindow receiverWindow_{clock_};
    RecordedEvents events_;
    ScriptedPolicy policy_;
    Link link_;
    std::unique_ptr<FastSender> sender_;
    std::unique_ptr<FastReceiver> receiver_;
    const std::filesystem::path saved_ = folder_ / "saved.bin";
    std::uint16_t version_ = fast::kVersion;  // the one the receiver's probe answer named
};

// --- Whole transfers ---

TEST_F(FastTransfer, CopiesTheFileWithTheClassicTitlesAndEvents) {
    const struct {
        std::size_t size;
        std::size_t piece;  // bytes the connection carries at a time
        bool shows = true;  // the connection shows the file's bytes it sends (TLS)
    } cases[] = {{0, 1},
                 {1, 1},
                 {3 * 1024 * 1024 + 7, 64 * 1024},
                 {3 * 1024 * 1024 + 7, 64 * 1024, false},
                 {FastSender::kPieceSize, 1000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        SCOPED_TRACE(c.shows ? "bytes shown" : "sent from the file");
        FakeClock clock;
        ScriptedWindow senderWindow(clock), receiverWindow(clock);
        RecordedEvents events;
        Link link;
        link.piece = c.piece;
        link.sender.showsBytes = c.shows;
        const std::string bytes = pattern(c.size);
        const auto file = source(bytes);
        const auto saved = folder_ / ("saved" + std::to_string(c.size) + (c.shows ? "" : "-plain"));
        receiverWindow.saveAnswers.push_back({saved, {}});
        FastSender sender(senderWindow, link.sender, clock, singleFile(file), withNonce());
        FastReceiver receiver(receiverWindow, link.receiver, policy_, events, clock, {"10.0.0.1", 40000},
                              receiverSettings());
        link.sender.session = &sender;
        link.receiver.session = &receiver;
        sender.start();
        clock.advance(2s);  // the user chooses...
        link.run();

        ASSERT_TRUE(sender.finished());
        ASSERT_TRUE(receiver.finished());
        EXPECT_EQ(readFile(saved), bytes);
        EXPECT_EQ(sender.outcome().result, SendOutcome::Result::Completed);
        EXPECT_EQ(sender.outcome().step, SendStep::None);
        EXPECT_EQ(sender.outcome().bytesSent, static_cast<std::int64_t>(c.size));
        EXPECT_EQ(sender.outcome().size, static_cast<std::int64_t>(c.size));
        EXPECT_EQ(sender.outcome().elapsed, 2s);
        EXPECT_TRUE(link.sender.closed && link.receiver.closed);

        const std::string size = std::to_string(c.size);
        EXPECT_EQ(receiverWindow.saveCalls, (std::vector<fakes::DialogCall>{{texts::kSaveDialogTitle, "報告.bin"}}));
        EXPECT_EQ(events.log, (std::vector<std::string>{"offer 報告.bin " + size + " from 10.0.0.1",
                                                        "saving " + saved.string(), "completed " + size + "/" + size}));
        const auto& sent = senderWindow.statusTexts;
        const auto& received = receiverWindow.statusTexts;
        EXPECT_EQ(sent.front(), "傳送檔案:報告.bin");
        EXPECT_EQ(sent.back(), texts::kSendComplete);
        EXPECT_EQ(received.front(), "接收檔案:報告.bin");
        EXPECT_EQ(received.back(), texts::kReceiveComplete);
        if (c.size == 0) {
            EXPECT_EQ(sent.size(), 2u);  // no progress to show
            EXPECT_EQ(received.size(), 2u);
        } else {
            ASSERT_GE(sent.size(), 3u);
            EXPECT_EQ(sent[sent.size() - 2].rfind("傳送資料:" + size + "/" + size + "bytes 100% 傳送速率:", 0), 0u)
                << sent[sent.size() - 2];
            EXPECT_EQ(received[received.size() - 2], "接收資料:" + size + "/" + size + "bytes 100%");
        }
    }
}

// A file whose size says nothing of its contents is read whole at opening
// and sent from there, without a descriptor.
TEST_F(FastTransfer, CopiesAFileReadWholeAtOpening) {
    const std::string contents = readFile("/proc/version");
    ASSERT_FALSE(contents.empty());
    transfer("/proc/version");
    EXPECT_EQ(outcome().result, SendOutcome::Result::Completed);
    EXPECT_EQ(readFile(saved_), contents);
}

// The name shown is the offered one; the one suggested is made safe.
TEST_F(FastTransfer, SuggestsASafeName) {
    transfer(source("x",
                    "a\x01"
                    "b.txt"));
    EXPECT_EQ(receiverWindow_.saveCalls.at(0).suggestedName, "a_b.txt");
    EXPECT_EQ(events_.log.at(0),
              "offer a\x01"
              "b.txt 1 from 10.0.0.1");
    EXPECT_EQ(outcome().result, SendOutcome::Result::Completed);
}

// --- Refusals ---

TEST_F(FastTransfer, ADeclinedOfferIsRefusedAtTheOffer) {
    const struct {
        const char* name;
        std::optional<Admission> policy;  // nothing: admitted, then the user cancels
        const char* event;
        FastFailure failure;
        const char* title;
    } cases[] = {
        {"the user", std::nullopt, "declined 報告.bin by the user", FastFailure::Declined, "傳送失敗! 對方拒絕接收"},
        {"busy", Admission::decline(Refusal::Busy, "忙碌"), "declined 報告.bin busy", FastFailure::Busy,
         "傳送失敗! 對方正在接收其他檔案"},
        {"too large", Admission::decline(Refusal::TooLarge, "太大"), "declined 報告.bin too-large",
         FastFailure::Declined, "傳送失敗! 對方拒絕接收"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        ScriptedWindow senderWindow(clock), receiverWindow(clock);
        RecordedEvents events;
        ScriptedPolicy policy;
        if (c.policy) policy.answer = *c.policy;
        Link link;
        receiverWindow.saveAnswers.push_back({std::nullopt, {}});
        FastSender sender(senderWindow, link.sender, clock, singleFile(source("data")), withNonce());
        FastReceiver receiver(receiverWindow, link.receiver, policy, events, clock, {"10.0.0.1", 40000},
                              receiverSettings());
        link.sender.session = &sender;
        link.receiver.session = &receiver;
        sender.start();
        link.run();

        EXPECT_EQ(sender.outcome().result, SendOutcome::Result::Refused);
        EXPECT_EQ(sender.outcome().step, SendStep::Offer);
        EXPECT_EQ(sender.outcome().fastFailure, c.failure);
        EXPECT_EQ(senderWindow.statusTexts.back(), c.title);
        EXPECT_EQ(events.log, (std::vector<std::string>{"offer 報告.bin 4 from 10.0.0.1", c.event}));
        EXPECT_EQ(receiverWindow.saveCalls.size(), c.policy ? 0u : 1u);
        EXPECT_TRUE(receiverWindow.statusTexts.empty());
        EXPECT_FALSE(std::filesystem::exists(saved_));
        EXPECT_TRUE(receiver.finished());
    }
}

// An offer whose sender stops waiting before it is answered ends for the
// front ends too, as declined because the sender left: one that hangs up
// while its dialog is shown (which ends with the title that says so), and
// one of version 3 that closes, or sends no match, while the receiver waits
// for its word on the file the save place holds. Nothing is answered and
// the file at the save place stays as it was.
TEST_F(FastTransfer, AnOfferWhoseSenderLeavesBeforeItsAnswerEndsForTheFrontEnds) {
    enum class Leaves { DuringTheDialog, AwaitingTheMatch, WithNoMatchInTime };
    const struct {
        const char* name;
        Leaves leaves;
        std::vector<std::string> titles;
    } cases[] = {
        {"hangs up during the dialog", Leaves::DuringTheDialog, {"接收失敗! 對方已不再等待回覆"}},
        {"closes before its match", Leaves::AwaitingTheMatch, {}},
        {"sends no match in time", Leaves::WithNoMatchInTime, {}},
    };
    const std::string held = "abc";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(saved_, held);
        ScriptedWindow window(clock_);
        RecordedEvents events;
        FakeEnd end;
        FastReceiver receiver(window, end, policy_, events, clock_, {"10.0.0.1", 40000}, receiverSettings());
        window.saveAnswers.push_back({saved_, [&] {
                                          if (c.leaves == Leaves::DuringTheDialog) receiver.hungUpDuringCall();
                                      }});
        const std::string offer = fast::encodeFrame(fast::Offer{3, 0, kNonce, 3, {{"報告.bin", 3, 0}}});
        const std::string holdings = fast::encodeFrame(fast::Holdings{{{0, {3, sha256(held)}}}});
        std::string_view view = offer;
        receiver.bytesArrived(view);
        if (c.leaves != Leaves::DuringTheDialog) {
            ASSERT_FALSE(receiver.finished());
            ASSERT_EQ(end.out, holdings);
            ASSERT_TRUE(events.log.size() == 1) << "no word while the match is awaited";
        }
        if (c.leaves == Leaves::AwaitingTheMatch) receiver.connectionClosed();
        if (c.leaves == Leaves::WithNoMatchInTime) {
            clock_.advance(kOfferAnswerWait + 1ms);
            receiver.checkDeadline();
        }
        EXPECT_TRUE(receiver.finished());
        EXPECT_EQ(events.log,
                  (std::vector<std::string>{"offer 報告.bin 3 from 10.0.0.1", "declined 報告.bin sender-left"}));
        EXPECT_EQ(events.lastDeclineText, texts::kSenderGone);
        EXPECT_EQ(window.statusTexts, c.titles);
        EXPECT_EQ(window.choicesEnded, c.leaves == Leaves::DuringTheDialog ? 1 : 0);
        EXPECT_EQ(end.out, c.leaves == Leaves::DuringTheDialog ? "" : holdings) << "no answer went";
        EXPECT_EQ(readFile(saved_), held);
        EXPECT_TRUE(end.closed);
    }
}

TEST_F(FastTransfer, AnOfferForAnotherProbeGetsNoAnswer) {
    FastReceiver::Settings settings = receiverSettings();
    settings.probeAnswered = [](std::uint64_t nonce) { return nonce == kNonce + 1; };
    FastReceiver receiver(receiverWindow_, link_.receiver, policy_, events_, clock_, {"10.0.0.1", 40000}, settings);
    const std::string bytes = fast::encodeFrame(fast::Offer{.nonce = kNonce, .totalSize = 1, .entries = {{"a", 1, 0}}});
    std::string_view view = bytes;
    receiver.bytesArrived(view);
    EXPECT_TRUE(receiver.finished());
    EXPECT_TRUE(link_.receiver.closed);
    EXPECT_TRUE(link_.receiver.out.empty());
    EXPECT_TRUE(events_.log.empty());
}

// --- Damage, silence and departures ---

TEST_F(FastTransfer, AByteChangedOnTheWayFailsBothSides) {
    const std::string bytes = pattern(1 << 20);
    const auto file = source(bytes);
    // One bit of one byte well inside the file's data.
    link_.tamper = [](std::string& piece, std::size_t offset) {
        const std::size_t target = 200000;
        if (target >= offset && target < offset + piece.size()) piece[target - offset] ^= 0x01;
    };
    transfer(file);

    EXPECT_EQ(outcome().result, SendOutcome::Result::Refused);
    EXPECT_EQ(outcome().fastFailure, FastFailure::DigestMismatch);
    EXPECT_EQ(senderWindow_.statusTexts.back(), "傳送失敗! 對方收到的檔案與傳送的檔案不符(SHA-256)");
    EXPECT_EQ(receiverWindow_.statusTexts.back(), "接收失敗! 檔案內容與對方不符");
    EXPECT_EQ(events_.log.back(), "unfinished 1048576 content differs");
}

TEST_F(FastTransfer, ASenderThatVanishesMidFileLeavesTheReceptionUnfinished) {
    link_.senderVanishesAfter = 100000;
    transfer(source(pattern(1 << 20)));
    ASSERT_FALSE(receiver_->finished());
    EXPECT_EQ(receiverWindow_.statusTexts.back().rfind("接收資料:", 0), 0u);

    // Then the connection ends (the system gives up on the silent host).
    receiver_->connectionClosed();
    EXPECT_TRUE(receiver_->finished());
    EXPECT_EQ(receiverWindow_.statusTexts.back(), texts::kReceiveFailed);
    ASSERT_FALSE(events_.log.empty());
    EXPECT_EQ(events_.log.back().rfind("unfinished ", 0), 0u);
    EXPECT_NE(events_.log.back().find("connection lost"), std::string::npos);
    EXPECT_EQ(std::count_if(events_.log.begin(), events_.log.end(),
                            [](const std::string& line) { return line.rfind("completed", 0) == 0; }),
              0);
}

// A sender that keeps its connection open and sends nothing more ends its
// reception after the progress limit, as long as a classic sender waits for
// an acknowledgement, wherever in the file it stopped; the partial file stays
// for a later offer. Under a longer limit the classic stall note shows first.
TEST_F(FastTransfer, AReceptionThatMakesNoProgressEndsAfterTheLimitKeepingItsPartial) {
    const std::string bytes = pattern(1 << 20);
    const auto file = source(bytes);
    const auto digestAt =
        static_cast<std::size_t>(
            fast::encodeFrame(fast::Offer{.nonce = kNonce, .totalSize = 1 << 20, .entries = {{"報告.bin", 1 << 20, 0}}})
                .size()) +
        bytes.size();
    const struct {
        const char* name;
        std::size_t vanishAfter;
        std::chrono::milliseconds limit;
    } cases[] = {
        {"mid-file", 100000, 10s},
        {"every byte but not the digest", digestAt, 10s},
        {"under a limit of a minute", 100000, 60s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        ScriptedWindow senderWindow(clock), receiverWindow(clock);
        RecordedEvents events;
        Link link;
        link.senderVanishesAfter = c.vanishAfter;
        const auto saved = folder_ / "stalled.bin";
        receiverWindow.saveAnswers.push_back({saved, {}});
        FastReceiver::Settings settings = receiverSettings();
        settings.limits.progress = c.limit;
        FastSender sender(senderWindow, link.sender, clock, singleFile(file), withNonce());
        FastReceiver receiver(receiverWindow, link.receiver, policy_, events, clock, {"10.0.0.1", 40000}, settings);
        link.sender.session = &sender;
        link.receiver.session = &receiver;
        sender.start();
        link.run();
        ASSERT_NE(receiver.reception(), nullptr);
        const std::int64_t received = receiver.reception()->received;
        const std::string progress = receiverWindow.statusTexts.back();

        for (auto waited = 0s; waited < c.limit; waited += 1s) {
            clock.advance(1s);
            receiver.checkDeadline();
        }
        ASSERT_FALSE(receiver.finished()) << "not before the limit";
        if (c.limit > ReceivingSide::kStallTime) {
            EXPECT_EQ(receiverWindow.statusTexts.back(),
                      progress + " 已 " + std::to_string(c.limit.count() / 1000) + " 秒未收到資料");
        }
        clock.advance(1ms);
        receiver.checkDeadline();
        ASSERT_TRUE(receiver.finished());
        EXPECT_TRUE(link.receiver.closed);
        EXPECT_EQ(receiverWindow.statusTexts.back(), texts::kReceiveFailed);
        EXPECT_EQ(events.log.back(), "unfinished " + std::to_string(received) + " no progress");
        ASSERT_TRUE(events.lastPartial);
        EXPECT_EQ(readFile(*events.lastPartial), bytes.substr(0, static_cast<std::size_t>(received)));
        EXPECT_FALSE(std::filesystem::exists(saved));
        std::filesystem::remove(*events.lastPartial);
    }
}

// A file saved through the save dialog resumes too. The broken transfer
// leaves its bytes in a partial file beside the chosen path, which keeps the
// file it had until the new one is whole and checked; the same file saved
// there again sends only the rest.
TEST_F(FastTransfer, ResumesABrokenFileWhereTheSaveDialogSaid) {
    const std::string content = pattern(2 << 20, 4);
    const std::filesystem::path file = source(content);
    writeFile(saved_, "the file it replaces");
    link_.senderVanishesAfter = 1 << 20;
    transfer(file);
    receiver_->connectionClosed();
    ASSERT_TRUE(receiver_->finished());
    EXPECT_EQ(readFile(saved_), "the file it replaces");
    std::vector<std::filesystem::path> partials;
    for (const auto& entry : std::filesystem::directory_iterator(folder_))
        if (entry.path().extension() == ".part") partials.push_back(entry.path());
    ASSERT_EQ(partials.size(), 1u);
    EXPECT_EQ(partials[0].filename().string().rfind("saved.bin.", 0), 0u);
    const auto held = static_cast<std::int64_t>(std::filesystem::file_size(partials[0]));
    EXPECT_GT(held, 0);

    link_ = {};
    events_.log.clear();
    transfer(file);
    EXPECT_EQ(outcome().result, SendOutcome::Result::Completed);
    EXPECT_EQ(outcome().bytesSent, std::ssize(content) - held);
    EXPECT_EQ(readFile(saved_), content);
    EXPECT_FALSE(std::filesystem::exists(partials[0]));
    const std::string size = std::to_string(content.size());
    EXPECT_EQ(events_.log.back(), "completed " + size + "/" + size);
}

TEST_F(FastTransfer, ReceiverThatNeverAnswersFailsTheSendAfter30Seconds) {
    connect(source("data"));
    link_.receiver.session = nullptr;  // the offer goes nowhere
    sender_->start();
    link_.run();
    clock_.advance(30s);
    sender_->checkDeadline();
    EXPECT_FALSE(sender_->finished());
    clock_.advance(1ms);
    sender_->checkDeadline();
    ASSERT_TRUE(sender_->finished());
    EXPECT_EQ(outcome().result, SendOutcome::Result::Unanswered);
    EXPECT_EQ(outcome().step, SendStep::Offer);
    EXPECT_EQ(outcome().fastFailure, FastFailure::StillAsking);
    EXPECT_EQ(senderWindow_.statusTexts.back(), "傳送失敗! 對方沒有在時限內回答是否接收");
    EXPECT_TRUE(link_.sender.closed);
}

// A connection that closes before any answer (a receiver with no place for
// one more, another program on the port) took no offer: the send is left to
// go on in the classic protocol. One that closes later failed the send: the
// receiver quit or lost the connection.
TEST_F(FastTransfer, AConnectionClosedBeforeTheAnswerTookNoOffer) {
    const auto accepted = fast::encodeFrame(fast::Answer{fast::AnswerStatus::Accepted, {fast::Resume{}}});
    for (const bool answered : {false, true}) {
        SCOPED_TRACE(answered ? "after the answer" : "before the answer");
        FakeClock clock;
        ScriptedWindow window(clock);
        FakeEnd end;
        end.capacity = 1000;
        FastSender sender(window, end, clock, singleFile(source(pattern(5000))), withNonce());
        sender.start();
        std::string_view view = answered ? std::string_view(accepted) : std::string_view();
        sender.bytesArrived(view);
        sender.connectionClosed();
        ASSERT_TRUE(sender.finished());
        EXPECT_EQ(sender.outcome().result, SendOutcome::Result::Unanswered);
        EXPECT_EQ(sender.offerUnheard(), !answered);
        EXPECT_EQ(sender.outcome().fastFailure, answered ? FastFailure::ConnectionLost : FastFailure::None);
        EXPECT_EQ(window.statusTexts.back() == "傳送失敗! 與對方的連線中斷了", answered);
    }
}

// The receiver stops reading: after 10 s without a byte taken, the sender
// gives up, and its close ends the reception unfinished.
TEST_F(FastTransfer, AStalledConnectionFailsTheSendAfter10Seconds) {
    link_.sender.capacity = 64 * 1024;
    link_.senderVanishesAfter = 300000;  // the receiver takes this much, then nothing
    transfer(source(pattern(1 << 20)));
    ASSERT_FALSE(sender_->finished());
    const std::int64_t sent = outcome().bytesSent;
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, 1 << 20);

    clock_.advance(10s);
    sender_->checkDeadline();
    EXPECT_FALSE(sender_->finished());
    clock_.advance(1ms);
    sender_->checkDeadline();
    ASSERT_TRUE(sender_->finished());
    EXPECT_EQ(outcome().result, SendOutcome::Result::Unanswered);
    EXPECT_EQ(outcome().step, SendStep::Block);
    EXPECT_EQ(outcome().fastFailure, FastFailure::NoResponse);
    EXPECT_EQ(senderWindow_.statusTexts.back(), "傳送失敗! 對方停止了回應");

    ASSERT_NE(receiver_->reception(), nullptr);
    const std::string received = std::to_string(receiver_->reception()->received);
    receiver_->connectionClosed();
    EXPECT_EQ(receiverWindow_.statusTexts.back(), texts::kReceiveFailed);
    EXPECT_EQ(events_.log.back(), "unfinished " + received + " connection lost");
}

// --- Hostile peers ---

// A frame header: type and body length.
std::string header(std::uint8_t type, std::uint32_t length) {
    return {static_cast<char>(type), static_cast<char>(length >> 24), static_cast<char>(length >> 16),
            static_cast<char>(length >> 8), static_cast<char>(length)};
}

std::string offerOf(const std::string& path, std::int64_t size) {
    return fast::encodeFrame(fast::Offer{.nonce = kNonce, .totalSize = size, .entries = {{path, size, 0}}});
}

// A connection must show the probe's nonce within 2 s, the first bytes of
// its offer, and the whole offer within 5 s; one that does not ends unheard.
TEST_F(FastTransfer, AnOfferThatDoesNotComeInTimeEndsTheConnection) {
    const std::string opening = offerOf("x", 1).substr(0, fast::kOfferOpeningSize);
    const struct {
        const char* name;
        std::string bytes;
        std::chrono::milliseconds limit;
    } cases[] = {
        {"nothing at all", "", FastLimits{}.nonce},
        {"all but the nonce's last byte", opening.substr(0, opening.size() - 1), FastLimits{}.nonce},
        {"the nonce, then nothing", opening, FastLimits{}.offer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events_.log.clear();
        link_.receiver.closed = false;
        connect(source("x"));
        std::string_view view = c.bytes;
        receiver_->bytesArrived(view);
        EXPECT_EQ(receiver_->nonceShown(), c.bytes == opening);
        clock_.advance(c.limit);
        receiver_->checkDeadline();
        EXPECT_FALSE(receiver_->finished());
        clock_.advance(1ms);
        receiver_->checkDeadline();
        EXPECT_TRUE(receiver_->finished());
        EXPECT_TRUE(link_.receiver.closed);
        EXPECT_TRUE(events_.log.empty());
    }
}

// Bytes no sender sends end the connection at once, before any dialog, and
// an open reception ends unfinished; the program is told why, once.
TEST_F(FastTransfer, BrokenBytesFromASenderEndTheReceptionCleanly) {
    std::string absolute = offerOf("xetc/passwd", 1);
    absolute[absolute.find("xetc")] = '/';
    const struct {
        const char* name;
        std::string bytes;
        bool accepted;  // a reception was open when they came
    } cases[] = {
        {"an offer longer than its cap", header(1, (1 << 20) + 1), false},
        {"an answer", header(2, 5), false},
        {"an unknown type", header(9, 1), false},
        {"a digest before the offer", fast::encodeFrame(fast::FileDigest{}), false},
        {"an absolute path", absolute, false},
        {"a second offer instead of the digest", offerOf("a", 2) + "xy" + offerOf("a", 2), true},
        {"a digest of another entry", offerOf("a", 2) + "xy" + fast::encodeFrame(fast::FileDigest{1, {}}), true},
        {"a restart of a file that held nothing", offerOf("a", 2) + "xy" + fast::encodeFrame(fast::Restart{0}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        ScriptedWindow window(clock);
        RecordedEvents events;
        FakeEnd end;
        // A folder of its own: a partial left by the case before would be
        // held bytes, told before the answer.
        std::filesystem::remove_all(folder_ / "hostile");
        std::filesystem::create_directory(folder_ / "hostile");
        const auto saved = folder_ / "hostile" / "hostile";
        window.saveAnswers.push_back({saved, {}});
        FastReceiver receiver(window, end, policy_, events, clock, {"10.0.0.9", 1}, receiverSettings());
        std::string_view view = c.bytes;
        receiver.bytesArrived(view);
        EXPECT_TRUE(receiver.finished());
        EXPECT_TRUE(end.closed);
        EXPECT_TRUE(view.empty());
        std::string_view again = c.bytes;
        receiver.bytesArrived(again);  // told once per connection
        EXPECT_EQ(std::count(events.log.begin(), events.log.end(), "broken frames from 10.0.0.9"), 1);
        if (c.accepted) {
            EXPECT_EQ(events.log.back(), "unfinished 2 connection lost");
            EXPECT_EQ(window.statusTexts.back(), texts::kReceiveFailed);
        } else {
            EXPECT_EQ(events.log, std::vector<std::string>{"broken frames from 10.0.0.9"});
            EXPECT_TRUE(window.saveCalls.empty());
            EXPECT_TRUE(end.out.empty());
            EXPECT_FALSE(std::filesystem::exists(saved));
        }
    }
}

// Bytes no receiver sends fail the send with the reason, never as a success.
// Before any answer they are another program's, not a copy of ours that took
// the offer: the send is left to go on in the classic protocol, the title as
// it was.
TEST_F(FastTransfer, BrokenBytesFromAReceiverFailTheSend) {
    const auto accepted = fast::encodeFrame(fast::Answer{fast::AnswerStatus::Accepted, {fast::Resume{}}});
    const auto ok = fast::encodeFrame(fast::Verdict{});
    const struct {
        const char* name;
        std::string bytes;
        bool unheard;
    } cases[] = {
        {"success before the answer", ok, true},
        {"a verdict longer than its cap", header(4, 258), true},
        {"an offer", offerOf("a", 1), true},
        {"another program's greeting", "SSH-2.0-OpenSSH_9.2\r\n", true},
        {"an answer for two entries",
         fast::encodeFrame(fast::Answer{fast::AnswerStatus::Accepted, {fast::Resume{}, fast::Resume{}}}), true},
        {"success in the middle of the file", accepted + ok, false},
        {"a second answer", accepted + accepted, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        ScriptedWindow window(clock);
        FakeEnd end;
        end.capacity = 1000;  // the file stays unsent meanwhile
        FastSender sender(window, end, clock, singleFile(source(pattern(5000))), withNonce());
        sender.start();
        std::string_view view = c.bytes;
        sender.bytesArrived(view);
        ASSERT_TRUE(sender.finished());
        EXPECT_EQ(sender.outcome().result, SendOutcome::Result::Failed);
        EXPECT_THROW(std::rethrow_exception(sender.outcome().error), fast::FormatError);
        EXPECT_EQ(sender.offerUnheard(), c.unheard);
        EXPECT_EQ(window.statusTexts.back(),
                  c.unheard ? texts::kSendingFile + std::string("報告.bin") : texts::kSendFailed);
        EXPECT_TRUE(end.closed);
    }
}

// A write that fails stops the sender with a Verdict and reaches the program.
// The device chosen in the save dialog is written as it is, not replaced by
// a file: the write fails.
TEST_F(FastTransfer, AFailedWriteFailsBothSides) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    receiverWindow_.saveAnswers.push_back({"/dev/full", {}});
    connect(source(pattern(4096)));
    sender_->start();
    EXPECT_THROW(link_.run(), InOutError);
    link_.run();
    EXPECT_EQ(outcome().result, SendOutcome::Result::Refused);
    EXPECT_EQ(outcome().fastFailure, FastFailure::DiskFull);
    EXPECT_EQ(senderWindow_.statusTexts.back(), "傳送失敗! 對方的磁碟已滿");
    EXPECT_EQ(receiverWindow_.statusTexts.back(), texts::kReceiveFailed);
    EXPECT_EQ(events_.log.back(), "unfinished 0 write failed");
}

// A name the file system cannot hold fails before the answer, not at the
// rename once every byte has come.
TEST_F(FastTransfer, AChosenNameTooLongFailsBeforeAnyByteIsSent) {
    receiverWindow_.saveAnswers.push_back({folder_ / std::string(300, 'a'), {}});
    connect(source(pattern(5000)));
    sender_->start();
    EXPECT_THROW(link_.run(), InOutError);
    link_.run();
    EXPECT_TRUE(receiver_->finished());
    EXPECT_NE(outcome().result, SendOutcome::Result::Completed);
    EXPECT_EQ(outcome().bytesSent, 0);
    for (const auto& entry : std::filesystem::directory_iterator(folder_))
        EXPECT_NE(entry.path().extension(), ".part") << entry.path();
}

TEST_F(FastTransfer, AFileThatCannotBeOpenedFailsBeforeAnyTitle) {
    connect(folder_ / "missing");
    sender_->start();
    ASSERT_TRUE(sender_->finished());
    EXPECT_EQ(outcome().result, SendOutcome::Result::Failed);
    EXPECT_EQ(outcome().errorText(), "File not found");
    EXPECT_TRUE(senderWindow_.statusTexts.empty());
    EXPECT_TRUE(link_.sender.closed);
}

// --- Sets of files ---

namespace fs = std::filesystem;

class FastSetTransfer : public FastTransfer {
protected:
    // The sender's folder "相片" with these files (relative path, bytes),
    // offered as the folder chosen by itself.
    FileSet photos(const std::vector<std::pair<std::string, std::string>>& files, std::int64_t modifiedNs = 1000) {
        FileSet set;
        set.chosenName = "相片";
        for (const auto& [path, bytes] : files) {
            const auto file = folder_ / "from" / "相片" / path;
            fs::create_directories(file.parent_path());
            writeFile(file, bytes);
            set.files.push_back({file, "相片/" + path, std::ssize(bytes), modifiedNs});
        }
        return set;
    }

    // One connection: the set is offered, and the receiving user picks `into`.
    void sendSet(const FileSet& set, const HashWorkerFactory& workers = inlineWorker) {
        link_ = {};
        link_.piece = piece_;
        link_.tamper = tamper_;
        link_.senderVanishesAfter = vanishAfter_;
        events_.log.clear();
        senderWindow_.statusTexts.clear();
        receiverWindow_.statusTexts.clear();
        receiverWindow_.folderAnswers.push_back(into_);
        receiver_.reset();
        FastSender::Settings settings = withNonce();
        settings.version = version_;
        settings.hashWorker = workers;
        FastReceiver::Settings receiving = receiverSettings();
        receiving.hashWorker = workers;
        sender_ = std::make_unique<FastSender>(senderWindow_, link_.sender, clock_, set, settings);
        receiver_ = std::make_unique<FastReceiver>(receiverWindow_, link_.receiver, policy_, events_, clock_,
                                                   Source{"10.0.0.1", 40000}, std::move(receiving));
        link_.sender.session = sender_.get();
        link_.receiver.session = receiver_.get();
        sender_->start();
        link_.run();
    }

    // The finished files under `into_` (no partial ones), relative, with
    // their bytes.
    std::map<std::string, std::string> received() const {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(into_)) {
            if (entry.is_regular_file() && entry.path().extension() != ".part")
                files[fs::relative(entry.path(), into_).string()] = readFile(entry.path());
        }
        return files;
    }

    const fs::path into_ = [this] {
        fs::create_directories(folder_ / "inbox");
        return folder_ / "inbox";
    }();
    // The partial file of the sender's file "相片/<name>" made by photos(),
    // holding `bytes`.
    fs::path plantPartial(const std::string& name, std::int64_t size, const std::string& bytes,
                          std::int64_t modifiedNs = 1000) const {
        const fs::path partial = into_ / "相片" / partialName({"相片/" + name, size, modifiedNs}, "10.0.0.1");
        fs::create_directories(partial.parent_path());
        writeFile(partial, bytes);
        return partial;
    }

    std::size_t piece_ = 64 * 1024;
    std::function<void(std::string&, std::size_t)> tamper_;
    std::size_t vanishAfter_ = std::numeric_limits<std::size_t>::max();
};

TEST_F(FastSetTransfer, ReceivesEveryFileInsideTheChosenFolder) {
    const std::string big = pattern(700 * 1024, 3);
    sendSet(photos({{"a.jpg", big}, {"sub/b.txt", "bee"}, {"empty", ""}}));

    EXPECT_EQ(outcome().result, SendOutcome::Result::Completed);
    EXPECT_EQ(outcome().fileCount, 3u);
    EXPECT_EQ(outcome().filesSent, 3u);
    EXPECT_TRUE(received() == (std::map<std::string, std::string>{
                                  {"相片/a.jpg", big}, {"相片/sub/b.txt", "bee"}, {"相片/empty", ""}}));
    const std::string total = std::to_string(big.size() + 3);
    ASSERT_EQ(receiverWindow_.folderCalls.size(), 1u);
    EXPECT_EQ(receiverWindow_.folderCalls[0],
              (fakes::DialogCall{texts::kSaveFolderDialogTitle, "相片(3 個檔案,700.0 KiB),來自 10.0.0.1"}));
    EXPECT_TRUE(receiverWindow_.saveCalls.empty());
    EXPECT_TRUE(receiverWindow_.replaceCalls.empty());
    // One reception per file for the events; one title for the whole set.
    const std::string size = std::to_string(big.size());
    EXPECT_EQ(events_.log, (std::vector<std::string>{
                               "offer 相片 " + total + " from 10.0.0.1", "saving " + (into_ / "相片/a.jpg").string(),
                               "completed " + size + "/" + size, "saving " + (into_ / "相片/sub/b.txt").string(),
                               "completed 3/3", "saving " + (into_ / "相片/empty").string(), "completed 0/0"}));
    const auto& sent = senderWindow_.statusTexts;
    const auto& got = receiverWindow_.statusTexts;
    EXPECT_EQ(sent.front(), "傳送檔案:相片");
    EXPECT_EQ(sent[sent.size() - 2].rfind("傳送資料:" + total + "/" + total + "bytes 100% 傳送速率:", 0), 0u);
    EXPECT_EQ(sent.back(), texts::kSendComplete);
    EXPECT_EQ(got.front(), "接收檔案:相片");
    EXPECT_EQ(got[got.size() - 2], "接收資料:" + total + "/" + total + "bytes 100%");
    EXPECT_EQ(got.back(), texts::kReceiveComplete);
}

// A file that exists is replaced only when the user agrees; "no" declines
// the whole set and leaves everything as it was.
TEST_F(FastSetTransfer, AsksBeforeReplacingFiles) {
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace);
        fs::remove_all(into_ / "相片");
        fs::create_directories(into_ / "相片");
        writeFile(into_ / "相片/b.txt", "old");
        receiverWindow_.replaceCalls.clear();
        receiverWindow_.replaceAnswer = replace;
        sendSet(photos({{"a.jpg", "new a"}, {"b.txt", "new b"}}));

        EXPECT_EQ(receiverWindow_.replaceCalls, (std::vector<std::vector<std::string>>{{"相片/b.txt"}}));
        if (replace) {
            EXPECT_EQ(outcome().result, SendOutcome::Result::Completed);
            EXPECT_EQ(received(),
                      (std::map<std::string, std::string>{{"相片/a.jpg", "new a"}, {"相片/b.txt", "new b"}}));
        } else {
            EXPECT_EQ(outcome().result, SendOutcome::Result::Refused);
            EXPECT_EQ(events_.log.back(), "declined 相片 exists");
            EXPECT_EQ(events_.lastDeclineText, "已有同名檔案:相片/b.txt");
            EXPECT_EQ(received(), (std::map<std::string, std::string>{{"相片/b.txt", "old"}}));
        }
    }
}

// Declined sets leave nothing behind: the user's cancel, paths no folder can
// hold, and a set larger than the folder's free space.
TEST_F(FastSetTransfer, RefusesSetsItCannotHoldBeforeWritingAnything) {
    const std::string tooLong(256, 'x');
    const struct {
        const char* name;
        std::vector<fast::Entry> entries;
        bool chooses;  // the folder dialog is shown
        const char* event;
        fast::AnswerStatus status = fast::AnswerStatus::Declined;
    } cases[] = {
        {"the user cancels", {{"d/a", 1, 0}}, true, "declined d by the user"},
        {"a duplicate", {{"d/a", 1, 0}, {"d/a", 1, 0}}, false, "declined d bad-path"},
        {"a file that is a folder of another", {{"d/a", 1, 0}, {"d/a/b", 1, 0}}, false, "declined d bad-path"},
        {"a component too long", {{"d/" + tooLong, 1, 0}}, false, "declined d bad-path"},
        {"more than the free space",
         {{"d/a", std::int64_t{1} << 61, 0}},
         true,
         "declined d no-space",
         fast::AnswerStatus::NoSpace},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedWindow window(clock_);
        RecordedEvents events;
        FakeEnd end;
        if (std::string(c.event).find("user") == std::string::npos) window.folderAnswers.push_back(into_);
        FastReceiver receiver(window, end, policy_, events, clock_, {"10.0.0.9", 1}, receiverSettings());
        std::int64_t total = 0;
        for (const auto& entry : c.entries) total += entry.size;
        const std::string bytes =
            fast::encodeFrame(fast::Offer{.nonce = kNonce, .totalSize = total, .entries = c.entries});
        std::string_view view = bytes;
        receiver.bytesArrived(view);
        EXPECT_TRUE(receiver.finished());
        EXPECT_EQ(window.folderCalls.size(), c.chooses ? 1u : 0u);
        EXPECT_EQ(end.out, fast::encodeFrame(fast::Answer{c.status, {}}));
        ASSERT_FALSE(events.log.empty());
        EXPECT_EQ(events.log.back(), c.event);
        EXPECT_TRUE(fs::is_empty(into_));
    }
}

// The sender tells why the receiver did not take a set, as it happened; a
// sender of version 2, which knows only Declined and Busy, is told those.
TEST_F(FastSetTransfer, TheSenderTellsWhyTheSetWasNotTaken) {
    const std::int64_t overFreeSpace = static_cast<std::int64_t>(fs::space(into_).available) + (std::int64_t{1} << 30);
    const struct {
        const char* name;
        std::uint16_t version;
        std::function<void()> arrange;
        FastFailure failure;
        const char* title;
        const char* peerReason = "";
    } cases[] = {
        {"files there, not replaced", fast::kVersion, [this] { writeFile(into_ / "相片/a", "old"); },
         FastFailure::Exists, "傳送失敗! 對方已有同名檔案,且不同意取代"},
        {"files there, to version 2", 2, [this] { writeFile(into_ / "相片/a", "old"); }, FastFailure::Declined,
         "傳送失敗! 對方拒絕接收"},
        {"no room", fast::kVersion, [&] { fs::resize_file(folder_ / "from/相片/a", overFreeSpace); },
         FastFailure::NoSpace, "傳送失敗! 對方存放的資料夾空間不足"},
        {"no room, to version 2", 2, [&] { fs::resize_file(folder_ / "from/相片/a", overFreeSpace); },
         FastFailure::Declined, "傳送失敗! 對方拒絕接收"},
        {"the folder dialog cancelled", fast::kVersion,
         [this] { receiverWindow_.folderAnswers.push_back(std::nullopt); }, FastFailure::Declined,
         "傳送失敗! 對方拒絕接收"},
        {"over the admitted size", fast::kVersion, [this] { policy_.answer = Admission::admit(2); },
         FastFailure::Stopped, "傳送失敗! 對方停止了傳送", texts::kOverAdmittedSize},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(into_);
        fs::create_directories(into_ / "相片");
        policy_.answer = Admission::admit();
        receiverWindow_.replaceAnswer = false;
        receiverWindow_.folderAnswers.clear();
        version_ = c.version;
        const FileSet set = photos({{"a", "data"}, {"b", "more"}});
        c.arrange();
        sendSet(set);  // its folder answer comes after one the case gave

        EXPECT_EQ(outcome().result, SendOutcome::Result::Refused);
        EXPECT_EQ(outcome().fastFailure, c.failure);
        EXPECT_EQ(outcome().peerReason, c.peerReason);
        EXPECT_EQ(senderWindow_.statusTexts.back(), c.title);
    }
}

// One file is checked against the free space as a set is, before the answer:
// one larger than the folder's file system can take is declined with
// nothing written; a device chosen in the save dialog takes any size.
TEST_F(FastSetTransfer, AFileLargerThanTheFreeSpaceIsDeclined) {
    const std::int64_t huge = std::int64_t{1} << 61;
    const struct {
        const char* name;
        fs::path place;
        const char* event;  // the last one
    } cases[] = {
        {"a file in the folder", into_ / "big.bin", "declined big.bin no-space"},
        {"a device", "/dev/null", "saving /dev/null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedWindow window(clock_);
        window.saveAnswers.push_back({c.place, {}});
        RecordedEvents events;
        FakeEnd end;
        FastReceiver receiver(window, end, policy_, events, clock_, {"10.0.0.9", 1}, receiverSettings());
        const std::string bytes =
            fast::encodeFrame(fast::Offer{.nonce = kNonce, .totalSize = huge, .entries = {{"big.bin", huge, 0}}});
        std::string_view view = bytes;
        receiver.bytesArrived(view);
        ASSERT_FALSE(events.log.empty());
        EXPECT_EQ(events.log.back(), c.event);
        EXPECT_TRUE(fs::is_empty(into_));
    }
}

// A link planted in the chosen folder under a folder's name is never
// followed, even when the user agrees to replace what is there.
TEST_F(FastSetTransfer, NeverWritesThroughALinkInTheFolder) {
    fs::create_directories(folder_ / "elsewhere");
    fs::create_directory_symlink(folder_ / "elsewhere", into_ / "相片");
    receiverWindow_.replaceAnswer = true;
    EXPECT_THROW(sendSet(photos({{"a.jpg", "data"}})), InOutError);
    link_.run();
    EXPECT_EQ(receiverWindow_.replaceCalls, (std::vector<std::vector<std::string>>{{"相片/a.jpg"}}));
    EXPECT_TRUE(fs::is_empty(folder_ / "elsewhere"));
    EXPECT_EQ(outcome().result, SendOutcome::Result::Refused);
    EXPECT_EQ(outcome().fastFailure, FastFailure::WriteFailed);
    EXPECT_EQ(events_.log.back(), "unfinished 0 write failed");
    EXPECT_EQ(events_.lastUnfinished, into_ / "相片/a.jpg");  // the file that could not be made
}

// A file another user puts under a target's name while the set comes is
// never replaced: the checked file cannot take the name, which stops the
// sender with a Verdict, ends the reception and reaches the program.
TEST_F(FastSetTransfer, AFilePlantedAtATargetMeanwhileIsNeverReplaced) {
    piece_ = 100;
    tamper_ = [this, planted = false](std::string&, std::size_t offset) mutable {
        // Well into the file's bytes: its folder is made by then.
        if (offset >= 1000 && !std::exchange(planted, true)) writeFile(into_ / "相片/a", "planted");
    };
    EXPECT_THROW(sendSet(photos({{"a", pattern(5000)}})), InOutError);
    link_.run();
    EXPECT_EQ(outcome().result, SendOutcome::Result::Refused);
    EXPECT_EQ(outcome().fastFailure, FastFailure::WriteFailed);
    EXPECT_EQ(senderWindow_.statusTexts.back(), "傳送失敗! 對方無法寫入檔案");
    EXPECT_EQ(receiverWindow_.statusTexts.back(), texts::kReceiveFailed);
    EXPECT_EQ(events_.log.back(), "unfinished 5000 close failed");
    EXPECT_EQ(readFile(into_ / "相片/a"), "planted");
}

// A file whose bytes changed on the way ends the set, named in the title;
// the files before it stay, and nothing of it is kept.
TEST_F(FastSetTransfer, AFileThatDiffersEndsTheSetNamingIt) {
    const std::string first = pattern(1000);
    tamper_ = [](std::string& piece, std::size_t offset) {
        // A byte of the second file: after the offer, the first file and its digest.
        const std::size_t target = 3000;
        if (target >= offset && target < offset + piece.size()) piece[target - offset] ^= 0x01;
    };
    sendSet(photos({{"a", first}, {"b", pattern(5000)}}));

    EXPECT_EQ(outcome().result, SendOutcome::Result::Refused);
    EXPECT_EQ(outcome().fastFailure, FastFailure::DigestMismatch);
    EXPECT_EQ(receiverWindow_.statusTexts.back(), "接收失敗! 檔案內容與對方不符:相片/b");
    EXPECT_EQ(events_.log.back(), "unfinished 5000 content differs");
    EXPECT_TRUE(received() == (std::map<std::string, std::string>{{"相片/a", first}}));
}

// --- Resuming a broken transfer ---

std::int64_t partialFiles(const fs::path& folder) {
    std::int64_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        count += entry.path().extension() == ".part" ? 1 : 0;
    return count;
}

// The connection breaks in the second file; the same set offered again
// sends only the rest of the second. Partial files never pass for finished
// ones meanwhile. Every version resumes the partial alike (version 2 with a
// Continue before the rest, version 3 with the holdings checked before the
// answer); only version 3 keeps the first file, which arrived whole,
// without asking: before it, the user is asked to replace it and it is
// sent again.
TEST_F(FastSetTransfer, ResumesABrokenTransferSendingOnlyTheRest) {
    for (const std::uint16_t version : {std::uint16_t{1}, std::uint16_t{2}, fast::kVersion}) {
        SCOPED_TRACE(version);
        version_ = version;
        fs::remove_all(into_ / "相片");
        const std::string a = pattern(300 * 1024, 1);
        const std::string b = pattern(2 * 1024 * 1024, 2);
        const FileSet set = photos({{"a", a}, {"b", b}});
        vanishAfter_ = 1024 * 1024;
        sendSet(set);
        receiver_->connectionClosed();
        ASSERT_TRUE(receiver_->finished());
        EXPECT_EQ(received().count("相片/b"), 0u);
        EXPECT_EQ(partialFiles(into_), 1);
        const std::int64_t heldOfB =
            fs::file_size(into_ / "相片" / partialName({"相片/b", std::ssize(b), 1000}, "10.0.0.1"));
        EXPECT_GT(heldOfB, 0);

        vanishAfter_ = std::numeric_limits<std::size_t>::max();
        receiverWindow_.replaceAnswer = true;
        receiverWindow_.replaceCalls.clear();
        sendSet(set);
        EXPECT_EQ(outcome().result, SendOutcome::Result::Completed);
        const bool keeps = version >= 3;
        EXPECT_EQ(receiverWindow_.replaceCalls,
                  keeps ? std::vector<std::vector<std::string>>{} : std::vector<std::vector<std::string>>{{"相片/a"}});
        EXPECT_EQ(outcome().bytesSent, (keeps ? 0 : std::ssize(a)) + std::ssize(b) - heldOfB);
        EXPECT_EQ(outcome().bytesResumed, (keeps ? std::ssize(a) : 0) + heldOfB);
        EXPECT_TRUE(received() == (std::map<std::string, std::string>{{"相片/a", a}, {"相片/b", b}}));
        EXPECT_EQ(partialFiles(into_), 0);
    }
}

// A source that changed since (another modification time) is another file:
// its partial is not offered, the file is sent whole, and the old partial is
// removed once it arrived.
TEST_F(FastSetTransfer, AChangedSourceStartsOver) {
    const std::string b = pattern(2 * 1024 * 1024, 2);
    vanishAfter_ = 1024 * 1024;
    sendSet(photos({{"b", b}}, 1000));
    receiver_->connectionClosed();
    vanishAfter_ = std::numeric_limits<std::size_t>::max();
    const std::string changed = pattern(2 * 1024 * 1024, 9);
    sendSet(photos({{"b", changed}}, 2000));
    EXPECT_EQ(outcome().result, SendOutcome::Result::Completed);
    EXPECT_EQ(outcome().bytesSent, std::ssize(changed));
    EXPECT_TRUE(received() == (std::map<std::string, std::string>{{"相片/b", changed}}));
    EXPECT_EQ(partialFiles(into_), 0);  // the old version's partial went with it
}

// A partial under a file's name that holds other bytes is emptied and the
// file sent whole, in the same exchange: the held bytes may be part of the
// file or all of it, next to a partial that is ours, and the Restart of
// version 2 may arrive in pieces. After a Restart the sender hashes the
// whole file it sends, none of it read back as held.
TEST_F(FastSetTransfer, APartialThatIsNotOursStartsItsFileOverInTheSameExchange) {
    const std::string a = pattern(8000, 1);
    const std::string b = pattern(100 * 1024, 2);
    const std::string c = pattern(5000, 3);
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        std::map<std::string, std::string> partials;  // by file name
        std::size_t piece;
        std::int64_t bytesSent;
    } cases[] = {
        {"some bytes held", {{"b", b}}, {{"b", std::string(5000, 'z')}}, 64 * 1024, std::ssize(b)},
        {"every byte held", {{"c", c}}, {{"c", std::string(c.size(), 'z')}}, 64 * 1024, std::ssize(c)},
        {"next to a partial that is ours",
         {{"a", a}, {"c", c}},
         {{"a", a.substr(0, 3000)}, {"c", "zz" + c.substr(2, 2000)}},
         7,
         std::ssize(a) - 3000 + std::ssize(c)},
    };
    for (const std::uint16_t version : {std::uint16_t{2}, fast::kVersion})
        for (const auto& test : cases) {
            SCOPED_TRACE(test.name);
            SCOPED_TRACE(version);
            version_ = version;
            fs::remove_all(into_ / "相片");
            std::map<std::string, std::string> expected;
            for (const auto& [name, bytes] : test.files) expected["相片/" + name] = bytes;
            const FileSet set = photos(test.files);
            for (const auto& [name, bytes] : test.partials) {
                const auto size = std::ssize(expected.at("相片/" + name));
                plantPartial(name, size, bytes);
            }
            piece_ = test.piece;
            sendSet(set);

            EXPECT_EQ(outcome().result, SendOutcome::Result::Completed);
            EXPECT_EQ(outcome().bytesSent, test.bytesSent);
            EXPECT_EQ(outcome().filesSent, test.files.size());
            EXPECT_TRUE(received() == expected);
            EXPECT_EQ(partialFiles(into_), 0);
            EXPECT_EQ(receiverWindow_.statusTexts.back(), texts::kReceiveComplete);
            const std::string last = std::to_string(test.files.back().second.size());
            EXPECT_EQ(events_.log.back(), "completed " + last + "/" + last);
        }
}

// A sender of version 1 cannot say Restart: a partial under the file's name
// that holds other bytes costs one broken try. The sender stops before any
// byte of the file, the receiver drops the partial, and the next offer sends
// the file whole.
TEST_F(FastSetTransfer, ASenderOfVersion1DropsAPartialThatIsNotOursAndStartsOverNextTime) {
    version_ = 1;
    const std::string b = pattern(100 * 1024, 2);
    const fs::path partial = plantPartial("b", std::ssize(b), std::string(5000, 'z'));

    const FileSet set = photos({{"b", b}});
    sendSet(set);
    EXPECT_EQ(outcome().result, SendOutcome::Result::Failed);
    EXPECT_THROW(std::rethrow_exception(outcome().error), HeldBytesDiffer);
    EXPECT_EQ(outcome().bytesSent, 0);
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_EQ(events_.log.back(), "unfinished 5000 connection lost");

    sendSet(set);
    EXPECT_EQ(outcome().result, SendOutcome::Result::Completed);
    EXPECT_EQ(outcome().bytesSent, std::ssize(b));
    EXPECT_TRUE(received() == (std::map<std::string, std::string>{{"相片/b", b}}));
}

// --- Sending a set again (version 3) ---

struct stat statOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

// A set sent again into a folder that holds some of it: the files already
// there with the sender's bytes stay as they are, unasked and unsent; the
// partial that is the sender's resumes and the one that is not starts over;
// only the files that differ are asked about, and "no" declines the set
// leaving everything as it was.
TEST_F(FastSetTransfer, ASetSentAgainKeepsItsFilesAndAsksOnlyAboutThoseThatDiffer) {
    const std::string same = pattern(300 * 1024, 1);
    const std::string other = pattern(5000, 2);
    const std::string longer = pattern(7000, 3);
    const std::string resumed = pattern(9000, 4);
    const std::string restarted = pattern(4000, 5);
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace);
        fs::remove_all(into_ / "相片");
        fs::create_directories(into_ / "相片/sub");
        writeFile(into_ / "相片/same", same);
        writeFile(into_ / "相片/sub/other", std::string(other.size(), 'x'));  // same size, other bytes
        writeFile(into_ / "相片/longer", "short");
        writeFile(into_ / "相片/empty", "");
        const FileSet set = photos({{"same", same},
                                    {"sub/other", other},
                                    {"longer", longer},
                                    {"empty", ""},
                                    {"resumed", resumed},
                                    {"restarted", restarted}});
        plantPartial("resumed", std::ssize(resumed), resumed.substr(0, 6000));
        plantPartial("restarted", std::ssize(restarted), std::string(1000, 'z'));
        const auto keptInode = statOf(into_ / "相片/same").st_ino;
        receiverWindow_.replaceCalls.clear();
        receiverWindow_.replaceAnswer = replace;
        piece_ = 999;
        sendSet(set);

        EXPECT_EQ(receiverWindow_.replaceCalls,
                  (std::vector<std::vector<std::string>>{{"相片/sub/other", "相片/longer"}}));
        if (!replace) {
            EXPECT_EQ(outcome().result, SendOutcome::Result::Refused);
            EXPECT_EQ(events_.lastDeclineText, "已有同名檔案:相片/sub/other 等 2 個檔案");
            EXPECT_EQ(readFile(into_ / "相片/longer"), "short");
            EXPECT_EQ(partialFiles(into_), 2);
            continue;
        }
        EXPECT_EQ(outcome().result, SendOutcome::Result::Completed);
        EXPECT_EQ(outcome().bytesSent,
                  std::ssize(other) + std::ssize(longer) + std::ssize(resumed) - 6000 + std::ssize(restarted));
        EXPECT_TRUE(received() == (std::map<std::string, std::string>{{"相片/same", same},
                                                                      {"相片/sub/other", other},
                                                                      {"相片/longer", longer},
                                                                      {"相片/empty", ""},
                                                                      {"相片/resumed", resumed},
                                                                      {"相片/restarted", restarted}}));
        EXPECT_EQ(statOf(into_ / "相片/same").st_ino, keptInode);  // left as it was, not written again
        EXPECT_EQ(partialFiles(into_), 0);
        EXPECT_EQ(receiverWindow_.statusTexts.back(), texts::kReceiveComplete);
        EXPECT_EQ(events_.log.back(),
                  "completed " + std::to_string(restarted.size()) + "/" + std::to_string(restarted.size()));
    }
}

// With the workers on threads of their own, a large identical file is
// hashed while the receiver's thread is free: the offer's call returns
// before the Holdings go out, and the sessions go on at their next looks at
// the clock (the platform's ticks and wake-ups), to the same end as inline:
// the file kept as it is, the other sent and checked.
TEST_F(FastSetTransfer, HashesALargeHeldFileWhileTheReceiversThreadIsFree) {
    fs::create_directories(into_ / "相片");
    const std::string large = pattern(64 << 20, 9);
    const std::string small = pattern(300000, 4);
    writeFile(into_ / "相片/large", large);
    const auto keptInode = statOf(into_ / "相片/large").st_ino;
    const FileSet set = photos({{"large", large}, {"small", small}});
    sendSet(set, [] { return std::make_unique<ThreadHashWorker>(); });
    // Hashing 64 MiB takes far longer than the receiver's short wait.
    EXPECT_FALSE(receiver_->finished());
    EXPECT_FALSE(sender_->finished());
    EXPECT_TRUE(link_.receiver.out.empty()) << "the Holdings went out before the file was hashed";
    while (!sender_->finished()) {
        std::this_thread::sleep_for(1ms);
        receiver_->checkDeadline();
        sender_->checkDeadline();
        link_.run();
    }
    EXPECT_EQ(outcome().result, SendOutcome::Result::Completed);
    EXPECT_TRUE(received() == (std::map<std::string, std::string>{{"相片/large", large}, {"相片/small", small}}));
    EXPECT_EQ(statOf(into_ / "相片/large").st_ino, keptInode);
    EXPECT_EQ(outcome().bytesSent, std::ssize(small));
}

// A file with the sender's bytes is kept only when it is this user's own
// as a partial is taken up: another user's file in a shared folder, one
// that others may write, or one with a second name could change or be
// swapped after the check, so it counts as differing and is asked about.
TEST_F(FastSetTransfer, OnlyThisUsersOwnFilesAreKept) {
    const std::string bytes = pattern(4000, 6);
    const struct {
        const char* name;
        std::function<void(const fs::path&)> make;
    } cases[] = {
        {"another user's", [](const fs::path& file) { ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0); }},
        {"writable by its group",
         [](const fs::path& file) { fs::permissions(file, fs::perms::group_write, fs::perm_options::add); }},
        {"with a second name", [this](const fs::path& file) { fs::create_hard_link(file, into_ / "second"); }},
        {"a link to the sender's copy",
         [this](const fs::path& file) {
             fs::remove(file);
             fs::create_symlink(folder_ / "from/相片/f", file);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(into_);
        fs::create_directories(into_ / "相片");
        const FileSet set = photos({{"f", bytes}});
        writeFile(into_ / "相片/f", bytes);
        c.make(into_ / "相片/f");
        receiverWindow_.replaceCalls.clear();
        receiverWindow_.replaceAnswer = true;
        sendSet(set);
        EXPECT_EQ(receiverWindow_.replaceCalls, (std::vector<std::vector<std::string>>{{"相片/f"}}));
        EXPECT_EQ(outcome().result, SendOutcome::Result::Completed);
        EXPECT_EQ(outcome().bytesSent, std::ssize(bytes));
        const struct stat info = statOf(into_ / "相片/f");
        EXPECT_TRUE(S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && info.st_nlink == 1);
        EXPECT_EQ(readFile(into_ / "相片/f"), bytes);
    }
}

// A kept file that another puts something else in place of before the set
// ends is never reported as received.
TEST_F(FastSetTransfer, AKeptFileSwappedBeforeTheEndFailsTheSet) {
    const std::string bytes = pattern(4000, 7);
    fs::create_directories(into_ / "相片");
    writeFile(into_ / "相片/f", bytes);
    // The FileDigest is the first frame after the offer and the match.
    tamper_ = [this, swapped = false](std::string& piece, std::size_t) mutable {
        if (piece.front() == static_cast<char>(fast::FrameType::FileDigest) && !std::exchange(swapped, true)) {
            writeFile(into_ / "planted", "planted");
            ASSERT_EQ(::chown((into_ / "planted").c_str(), 65534, 65534), 0);  // another user's
            fs::rename(into_ / "planted", into_ / "相片/f");
        }
    };
    EXPECT_THROW(sendSet(photos({{"f", bytes}})), InOutError);
    link_.run();
    EXPECT_TRUE(receiverWindow_.replaceCalls.empty());
    EXPECT_EQ(outcome().result, SendOutcome::Result::Refused);
    EXPECT_EQ(outcome().fastFailure, FastFailure::WriteFailed);
    EXPECT_EQ(outcome().bytesSent, 0);
    EXPECT_EQ(events_.log.back(), "unfinished 4000 close failed");
    EXPECT_EQ(readFile(into_ / "相片/f"), "planted");
}

// One file saved over a copy identical to it (the save dialog asked before
// replacing) is not sent again, and the copy stays as it was; one that
// differs is replaced. A device named in the dialog takes the bytes as they
// come.
TEST_F(FastTransfer, AFileSavedOverAnIdenticalCopyIsNotSentAgain) {
    const std::string bytes = pattern(100 * 1024, 8);
    const auto file = source(bytes);
    for (const bool identical : {true, false}) {
        SCOPED_TRACE(identical);
        writeFile(saved_, identical ? bytes : pattern(bytes.size(), 9));
        const auto inode = statOf(saved_).st_ino;
        link_ = {};
        transfer(file);
        EXPECT_EQ(outcome().result, SendOutcome::Result::Completed);
        EXPECT_EQ(outcome().bytesSent, identical ? 0 : std::ssize(bytes));
        EXPECT_EQ(readFile(saved_), bytes);
        EXPECT_EQ(statOf(saved_).st_ino == inode, identical);
        EXPECT_EQ(receiverWindow_.statusTexts.back(), texts::kReceiveComplete);
    }
}

// One file sent again into a folder where its name is taken, saved under a
// free name by a front end that names the place itself (the command line
// without --overwrite): the file there stands for it, kept as it is with no
// byte sent, only when it is this user's own and holds the sender's bytes,
// as a sender of version 3 can tell. Anything else is written whole under
// the free name, and the file there is left as it was.
TEST_F(FastTransfer, AFileSentAgainIsKeptUnderItsTakenNameOnlyWhenItIsTheSame) {
    const std::string bytes = pattern(100 * 1024, 8);
    const auto file = source(bytes);
    const auto there = folder_ / "there.bin";
    const auto free = folder_ / "there (1).bin";
    const SavePlace place{.path = free, .replace = false, .intoDevices = false, .keepIfSame = "there.bin"};
    const struct {
        const char* name;
        std::string held;
        std::function<void()> make;
        std::uint16_t version;
        bool kept;
    } cases[] = {
        {"the same", bytes, {}, fast::kVersion, true},
        {"other bytes of its size", pattern(bytes.size(), 9), {}, fast::kVersion, false},
        {"the same, another user's", bytes, [&] { ASSERT_EQ(::chown(there.c_str(), 65534, 65534), 0); }, fast::kVersion,
         false},
        {"the same, writable by others", bytes,
         [&] {
             std::filesystem::permissions(there, std::filesystem::perms::others_write,
                                          std::filesystem::perm_options::add);
         },
         fast::kVersion, false},
        {"the same, to a sender that cannot tell", bytes, {}, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(there);
        std::filesystem::remove(free);
        writeFile(there, c.held);
        if (c.make) c.make();
        const auto inode = statOf(there).st_ino;
        link_ = {};
        events_.log.clear();
        version_ = c.version;
        transfer(file, place);
        EXPECT_EQ(outcome().result, SendOutcome::Result::Completed);
        EXPECT_EQ(outcome().bytesSent, c.kept ? 0 : std::ssize(bytes));
        EXPECT_EQ(outcome().bytesResumed, c.kept ? std::ssize(bytes) : 0);
        EXPECT_EQ(readFile(there), c.held);
        EXPECT_EQ(statOf(there).st_ino, inode);
        EXPECT_EQ(std::filesystem::exists(free), !c.kept);
        if (!c.kept) {
            EXPECT_EQ(readFile(free), bytes);
        }
        const std::string size = std::to_string(bytes.size());
        EXPECT_EQ(events_.log.end()[-2], "saving " + (c.kept ? there : free).string());
        EXPECT_EQ(events_.log.back(), "completed " + size + "/" + size);
        EXPECT_EQ(receiverWindow_.statusTexts.back(), texts::kReceiveComplete);
    }
}

// A broken transfer to the free name goes on there when the file is sent
// again, even once the file whose name it left holds the same bytes: the
// bytes already received are not thrown away for a file the sender may not
// call its own.
TEST_F(FastTransfer, ABrokenTransferToTheFreeNameGoesOnThere) {
    const std::string bytes = pattern(2 << 20, 8);
    const auto file = source(bytes);
    const auto there = folder_ / "there.bin";
    const auto free = folder_ / "there (1).bin";
    const SavePlace place{.path = free, .replace = false, .intoDevices = false, .keepIfSame = "there.bin"};
    writeFile(there, "an older version");
    link_.senderVanishesAfter = 1 << 20;
    transfer(file, place);
    receiver_->connectionClosed();
    ASSERT_TRUE(events_.lastPartial);
    const auto held = static_cast<std::int64_t>(std::filesystem::file_size(*events_.lastPartial));
    ASSERT_GT(held, 0);

    writeFile(there, bytes);
    link_ = {};
    transfer(file, place);
    EXPECT_EQ(outcome().result, SendOutcome::Result::Completed);
    EXPECT_EQ(outcome().bytesSent, std::ssize(bytes) - held);
    EXPECT_EQ(readFile(free), bytes);
    EXPECT_FALSE(std::filesystem::exists(*events_.lastPartial));
}

// A peer that breaks the exchange of holdings ends it: a receiver that
// resumes from bytes the sender never checked, or holdings to an offer of
// version 2; a sender whose match does not answer the holdings, or that
// answers them as version 2 would.
TEST_F(FastSetTransfer, AnExchangeOfHoldingsOutOfTurnEndsIt) {
    const fast::Digest digest = sha256("abc");
    const fast::Holdings holdings{{{0, {3, digest}}}};
    const auto answer = [](fast::Resume resume) {
        return fast::encodeFrame(fast::Answer{fast::AnswerStatus::Accepted, {resume}});
    };
    const struct {
        const char* name;
        std::uint16_t version;
        std::string fromReceiver;
    } toSender[] = {
        {"an unchecked resume", 3, answer({3, digest})},
        {"a resume other than the checked one", 3, fast::encodeFrame(holdings) + answer({2, sha256("ab")})},
        {"holdings to version 2", 2, fast::encodeFrame(holdings)},
        {"holdings twice", 3, fast::encodeFrame(holdings) + fast::encodeFrame(holdings)},
    };
    for (const auto& c : toSender) {
        SCOPED_TRACE(c.name);
        FakeEnd end;
        FastSender::Settings settings = withNonce();
        settings.version = c.version;
        FastSender sender(senderWindow_, end, clock_, singleFile(source("abcdef")), settings);
        sender.start();
        std::string_view view = c.fromReceiver;
        sender.bytesArrived(view);
        EXPECT_TRUE(sender.finished());
        EXPECT_EQ(sender.outcome().result, SendOutcome::Result::Failed);
        EXPECT_THROW(std::rethrow_exception(sender.outcome().error), fast::FormatError);
    }

    const std::string file = "abcdef";
    const fast::Entry entry{"相片/f", std::ssize(file), 1000};
    const auto match = [](std::vector<bool> matches) { return fast::encodeFrame(fast::HoldingsMatch{matches}); };
    const struct {
        const char* name;
        bool held;  // a partial is there
        std::string fromSender;
    } toReceiver[] = {
        {"a match for two holdings", true, match({true, true})},
        {"a continue in its place", true, fast::encodeFrame(fast::Continue{0})},
    };
    for (const auto& c : toReceiver) {
        SCOPED_TRACE(c.name);
        fs::remove_all(into_ / "相片");
        if (c.held) plantPartial("f", entry.size, "abc");
        ScriptedWindow window(clock_);
        window.folderAnswers.push_back(into_);
        RecordedEvents events;
        FakeEnd end;
        FastReceiver receiver(window, end, policy_, events, clock_, {"10.0.0.1", 1}, receiverSettings());
        const std::string bytes = fast::encodeFrame(fast::Offer{3, 0, kNonce, entry.size, {entry}}) + c.fromSender;
        std::string_view view = bytes;
        receiver.bytesArrived(view);
        EXPECT_TRUE(receiver.finished());
        EXPECT_EQ(events.log.back(), "broken frames from 10.0.0.1");
        EXPECT_TRUE(received().empty());
    }
}

// The offer's version is the lower of the two: a receiver that answered
// version 1 gets an offer of version 1, one that answered a later version
// than ours an offer of ours.
TEST_F(FastTransfer, OffersTheLowerOfTheTwoVersions) {
    for (const std::uint16_t answered : {std::uint16_t{1}, fast::kVersion, std::uint16_t{fast::kVersion + 1}}) {
        SCOPED_TRACE(answered);
        FakeEnd end;
        FastSender::Settings settings = withNonce();
        settings.version = answered;
        FastSender sender(senderWindow_, end, clock_, singleFile(source("x")), settings);
        sender.start();
        std::string_view bytes = end.out;
        const auto offer = fast::FrameDecoder::fromSender().feed(bytes);
        ASSERT_TRUE(offer);
        EXPECT_EQ(std::get<fast::Offer>(*offer).version, std::min(answered, fast::kVersion));
    }
}

// Continue and Restart are taken only for the entry whose held bytes await
// them, from a sender of version 2, before any byte of it; anywhere else
// they end the reception, and the partial keeps its bytes (but for a sender
// of version 1 that sent none of the file: it holds other bytes, as before).
TEST_F(FastSetTransfer, AContinueOrRestartOutOfPlaceEndsTheReception) {
    const std::string file = pattern(4000, 5);
    const std::string held = file.substr(0, 1000);
    const auto digest = [](std::string_view bytes) { return fast::encodeFrame(fast::FileDigest{0, sha256(bytes)}); };
    const auto restart = [](std::uint32_t index) { return fast::encodeFrame(fast::Restart{index}); };
    const auto resumed = [](std::uint32_t index) { return fast::encodeFrame(fast::Continue{index}); };
    const struct {
        const char* name;
        std::uint16_t version;
        std::string partial;  // of "相片/f"
        std::string stream;   // after the offer
        std::int64_t received;
        bool dropped;  // the partial is removed
    } cases[] = {
        {"a restart of another entry", 2, held, restart(1), 1000, false},
        {"a continue of another entry", 2, held, resumed(1), 1000, false},
        {"a digest instead of either", 2, held, digest(file), 1000, false},
        {"a restart after the file's bytes", 2, held, resumed(0) + file.substr(1000) + restart(0), 4000, false},
        {"a second word once every byte is held", 2, file, resumed(0) + restart(0), 4000, false},
        {"a restart from a sender of version 1", 1, file, restart(0), 4000, true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        fs::remove_all(into_ / "相片");
        const fast::Entry entry{"相片/f", std::ssize(file), 1000};
        const fs::path partial = plantPartial("f", entry.size, test.partial);
        ScriptedWindow window(clock_);
        window.folderAnswers.push_back(into_);
        RecordedEvents events;
        FakeEnd end;
        FastReceiver receiver(window, end, policy_, events, clock_, {"10.0.0.1", 1}, receiverSettings());
        const std::string bytes =
            fast::encodeFrame(fast::Offer{test.version, 0, kNonce, entry.size, {entry}}) + test.stream;
        std::string_view view = bytes;
        receiver.bytesArrived(view);

        EXPECT_TRUE(receiver.finished());
        EXPECT_TRUE(end.closed);
        const fast::Resume answered{std::ssize(test.partial), sha256(test.partial)};
        EXPECT_EQ(end.out, fast::encodeFrame(fast::Answer{fast::AnswerStatus::Accepted, {answered}}));
        EXPECT_EQ(events.log.back(), "unfinished " + std::to_string(test.received) + " connection lost");
        EXPECT_EQ(window.statusTexts.back(), texts::kReceiveFailed);
        EXPECT_TRUE(received().empty());
        if (test.dropped)
            EXPECT_FALSE(fs::exists(partial));
        else
            EXPECT_TRUE(readFile(partial).starts_with(test.partial));
    }
}

// The bytes a partial holds, and their digest, are told only to the sender
// whose reception made it: anyone may know a file's path, size and time, but
// another host offering them is told nothing, and its leaving (as a sender
// of version 1 that holds other bytes would) never removes the partial.
TEST_F(FastSetTransfer, HeldBytesAreToldOnlyToTheSenderThatLeftThem) {
    const std::string file = pattern(4000, 5);
    const fast::Entry entry{"相片/f", std::ssize(file), 1000};
    const fs::path partial = plantPartial("f", entry.size, file.substr(0, 1000));
    const auto offerFrom = [&](const Source& peer) {
        ScriptedWindow window(clock_);
        window.folderAnswers.push_back(into_);
        RecordedEvents events;
        FakeEnd end;
        FastReceiver receiver(window, end, policy_, events, clock_, peer, receiverSettings());
        const std::string bytes = fast::encodeFrame(fast::Offer{1, 0, kNonce, entry.size, {entry}});
        std::string_view view = bytes;
        receiver.bytesArrived(view);
        receiver.connectionClosed();
        return end.out;
    };
    EXPECT_EQ(offerFrom({"10.0.0.9", 40000}),
              fast::encodeFrame(fast::Answer{fast::AnswerStatus::Accepted, {fast::Resume{}}}));
    EXPECT_EQ(readFile(partial), file.substr(0, 1000));
    EXPECT_EQ(offerFrom({"10.0.0.1", 40000}),
              fast::encodeFrame(fast::Answer{fast::AnswerStatus::Accepted, {{1000, sha256(file.substr(0, 1000))}}}));
}

}  // namespace
}  // namespace transfer
