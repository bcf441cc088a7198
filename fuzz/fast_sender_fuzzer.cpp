// Fuzz target for the sending side of a fast-mode transfer: a FastSender
// fed what an arbitrary "receiver" sends, in arbitrary pieces, with the
// clock moved, the connection given room or closed as the input says. A
// model kept here, apart from the session, is checked after every step:
//  - nothing crashes, no exception leaves the session, and memory stays
//    within the frame decoder's cap and the sender's one piece of the file,
//    however long the stream;
//  - the sender sends exactly its offer (of the lower of its version and
//    the one the receiver named), then, with version 3 and Holdings before
//    the answer, a HoldingsMatch that says whether the held bytes are its
//    own first bytes, and from an answer only the held bytes it found to be
//    its own; with version 2 and held bytes, a
//    Continue when they are its own first bytes and a Restart when not,
//    then the file's bytes from the held ones on (from 0 after a Restart)
//    and their digest, never beyond them and no byte of the file before an
//    accepted answer; with version 1 and held bytes that are not its own it
//    fails before any byte of the file; it completes only after an accepted
//    answer and a verdict that says the copy is good, and always when it got
//    those (held bytes or not, with version 2); it is refused only by a
//    refusal, and gives up unanswered only when the connection closed or
//    nothing went out for the whole progress limit;
//  - the file is open at most once and only while its send runs, and the
//    connection is closed exactly when the session has finished.
// The scratch folder, the fakes, the records and the memory check are in
// fuzz/fast_session_harness.h, shared with fast_receiver_fuzzer.cpp.
//
// Input: two bytes of settings, then records until the input ends.
//   settings[0]: bits 0-2 the file sent (of sourceFiles(), modulo their
//               number), bit 3 the connection takes nothing until a record
//               gives it room, bit 4 the receiver's probe answer named
//               version 1, otherwise bit 5 version 3 (else 2)
//   settings[1]: the sender's nonce
//   record control byte c, by c & 3:
//     0  bytes: a length of two bytes (little-endian, cut to what is left),
//        then the bytes, which arrive 2^min(10, (c >> 2) & 15) times in a row
//        (at most kMaxDelivered bytes in all)
//     1  the clock moves by 1 + ((c >> 2) & 15) units of kClockUnits[c >> 6],
//        then the session looks at it
//     2  the peer closes the connection; the input ends there
//     3  the connection takes (c >> 2) * 4 KiB more, or everything from now
//        on when that is 0; then it tells the session it has room
// fuzz/make_corpus.py writes inputs in this form.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fast_session_harness.h"
#include "fuzz/fuzz_support.h"
#include "transfer/events.h"
#include "transfer/fast/sender.h"
#include "transfer/fast/session.h"
#include "transfer/fast/wire.h"
#include "transfer/texts.h"
#include "transfer/clock.h"

namespace {

using namespace fuzz::session;

// The title a send starts with, before the file's name.
const std::string kSendingText = "傳送檔案:";

struct SourceFile {
    fs::path path;
    std::optional<std::string> bytes;  // nothing: it cannot be opened
    bool inSendFolder = true;
    // Read whole at opening, without a descriptor to hash its first bytes
    // from: bytes a receiver holds of it never count as its own.
    bool readWhole = false;
};

// Files of 0 and 1 bytes, one of several blocks, one of two pieces, one
// whose size says nothing of its contents, and one that is not there.
const std::vector<SourceFile>& sourceFiles() {
    static const std::vector<SourceFile> files = [] {
        const fs::path folder = scratch().sendFolder();
        std::vector<SourceFile> made;
        for (const std::size_t size :
             {std::size_t{0}, std::size_t{1}, std::size_t{5000}, transfer::FastSender::kPieceSize + 3}) {
            const fs::path path = folder / ("file" + std::to_string(size) + ".bin");
            writeFile(path, pattern(size, static_cast<unsigned>(size)));
            made.push_back({path, pattern(size, static_cast<unsigned>(size))});
        }
        made.push_back({"/proc/version", readFile("/proc/version"), false, true});
        made.push_back({folder / "missing.bin", std::nullopt});
        return made;
    }();
    return files;
}

// The offer a sender of `file` makes in `version`, built here from the
// format's description.
std::string expectedOffer(const SourceFile& file, std::uint64_t nonce, std::uint16_t version) {
    const std::string name = file.path.filename().string();
    const std::uint64_t size = file.bytes->size();
    return frame(1, bigEndian(version, 2) + bigEndian(0, 2) + bigEndian(nonce, 8) + bigEndian(size, 8) +
                        bigEndian(1, 4) + bigEndian(name.size(), 2) + name + bigEndian(size, 8) +
                        bigEndian(static_cast<std::uint64_t>(modificationTimeNs(file.path)), 8));
}

const std::string kAccepted = frame(2, "\x01" + bigEndian(1, 4) + std::string(40, '\0'));
// Holdings of the one entry: count(4) index(4) offset(8) digest(32).
constexpr std::size_t kHoldingsSize = fast::kHeaderSize + 4 + 44;
// An accepted answer with any count of held bytes and any digest of them:
// the sender resumes after the held bytes when they are its own first ones.
const std::string kAcceptedAnyHeld = kAccepted.substr(0, fast::kHeaderSize + 5);
const std::string kDeclined = frame(2, "\x02" + bigEndian(0, 4));
const std::string kBusy = frame(2, "\x03" + bigEndian(0, 4));

// What an accepted answer of one entry asks of a sender whose file is
// `file`: nothing while the answer is not whole, or when it does not fit the
// file (the send then fails).
struct Resumption {
    std::uint64_t held = 0;  // the receiver's count
    bool ours = false;       // the held bytes are the file's first ones
};

// Whether `held` bytes whose SHA-256 is `digest` are the file's first ones.
bool ownFirstBytes(const SourceFile& file, std::uint64_t held, const std::string& digest) {
    return held == 0 || (!file.readWhole && sha256(std::string_view(*file.bytes).substr(0, held)) == digest);
}

// Held bytes the receiver named in Holdings, as offset(8) digest(32).
struct Holding {
    std::string resume;
    bool ours = false;
};

// The answer at `at` in the stream. With version 3 it may resume only from
// the holding the sender found to be its own, exactly as named.
std::optional<Resumption> resumptionAsked(const Delivered& stream, const SourceFile& file, std::uint64_t at,
                                          std::uint16_t version, const std::optional<Holding>& holding) {
    const std::size_t size = kAccepted.size();
    if (!stream.holds(at, kAcceptedAnyHeld) || stream.size() < at + size) return std::nullopt;
    const std::string answer = stream.copy(at, size);
    const std::string resume = answer.substr(kAcceptedAnyHeld.size());
    const std::uint64_t held = readBigEndian(std::string_view(resume).substr(0, 8));
    const std::string digest = resume.substr(8);
    if (held > file.bytes->size() || (held == 0 && digest != std::string(32, '\0'))) return std::nullopt;
    if (version >= 3 && held > 0 && (!holding || !holding->ours || holding->resume != resume)) return std::nullopt;
    return Resumption{held, ownFirstBytes(file, held, digest)};
}

// Holdings at the start of the stream, once whole, as a sender of one entry
// of `size` bytes takes them: one holding of entry 0, of 1 to `size` bytes.
// Nothing for anything else, which breaks the exchange.
std::optional<Holding> holdingAsked(const Delivered& stream, const SourceFile& file) {
    if (stream.size() < kHoldingsSize) return std::nullopt;
    const std::string bytes = stream.copy(0, kHoldingsSize);
    const std::string_view body = std::string_view(bytes).substr(fast::kHeaderSize);
    const std::uint64_t held = readBigEndian(body.substr(8, 8));
    if (readBigEndian(std::string_view(bytes).substr(1, 4)) != kHoldingsSize - fast::kHeaderSize ||
        readBigEndian(body.substr(0, 4)) != 1 || readBigEndian(body.substr(4, 4)) != 0 || held == 0 ||
        held > file.bytes->size())
        return std::nullopt;
    const std::string resume(body.substr(8));
    return Holding{resume, ownFirstBytes(file, held, resume.substr(8))};
}

// Whether the stream from `offset` holds a whole verdict of success.
bool holdsOkVerdict(const Delivered& stream, std::uint64_t offset) {
    if (stream.size() < offset + fast::kHeaderSize + 1) return false;
    const std::string header = stream.copy(offset, fast::kHeaderSize + 1);
    const std::uint64_t length = readBigEndian(header.substr(1, 4));
    if (header[0] != 4 || length < 1 || length > 1 + fast::kMaxReasonBytes || header[5] != 1) return false;
    if (stream.size() < offset + fast::kHeaderSize + length) return false;
    const std::string reason = stream.copy(offset + fast::kHeaderSize + 1, length - 1);
    return fuzz::isValidUtf8(reason) && reason.find('\0') == std::string::npos;
}

// The connection as the sender writes to it: every byte is compared with
// what the sender may send (its offer, the word on the held bytes, its file,
// the file's digest), and bytes go on only while there is room; what write()
// gets is held until then.
class SenderStream final : public transfer::FastStream {
public:
    // `shows`: the stream shows the file's bytes it takes, as one over TLS does.
    SenderStream(std::string offer, std::string_view file, std::string digest, bool roomy, bool shows)
        : offer_(std::move(offer)), file_(file), digest_(std::move(digest)), room_(roomy ? kAll : 0), shows_(shows) {}

    // Holdings came: after the offer comes the match, before any answer.
    void match(const std::string& frame) {
        FUZZ_CHECK(!accepted_, "a match goes before the answer");
        word_ += frame;
        beforeAnswer_ = word_.size();
    }
    // An answer accepted the file: after the offer (and a match) come `word`
    // (a Continue, a Restart or nothing), the file from byte `skipped` on
    // and its digest.
    void accept(const std::string& word, std::uint64_t skipped) {
        accepted_ = true;
        word_ += word;
        skipped_ = skipped;
    }

    void write(std::string_view bytes) override {
        FUZZ_CHECK(!closed, "nothing is written after the connection's close");
        take(bytes);
        held_ += bytes.size();
        carry();
    }
    std::size_t pending() const override { return held_; }
    std::size_t sendFileRange(int fd, std::int64_t offset, std::size_t length, const BytesTaken& taken) override {
        FUZZ_CHECK(!closed, "nothing is written after the connection's close");
        FUZZ_CHECK(accepted_ && sent_ >= head() && offset == static_cast<std::int64_t>(skipped_ + sent_ - head()),
                   "the file goes on from its next byte");
        FUZZ_CHECK(static_cast<std::uint64_t>(offset) + length <= file_.size(), "a sender never sends beyond its file");
        if (held_ > 0) return 0;
        std::string bytes(std::min(length, room_), '\0');
        const ssize_t got = ::pread(fd, bytes.data(), bytes.size(), offset);
        FUZZ_CHECK(got == static_cast<ssize_t>(bytes.size()), "the descriptor given reads the file");
        if (shows_ && taken) taken(bytes);
        take(bytes);
        if (room_ != kAll) room_ -= bytes.size();
        return bytes.size();
    }
    void close() override { closed = true; }

    // The connection takes `bytes` more, or everything from now on.
    void widen(std::optional<std::size_t> bytes) {
        room_ = bytes && room_ != kAll ? room_ + *bytes : kAll;
        carry();
    }

    std::uint64_t sent() const { return sent_; }
    std::uint64_t dataSent() const {
        return std::clamp<std::uint64_t>(sent_, head(), head() + file_.size() - skipped_) - head();
    }
    std::uint64_t total() const { return head() + file_.size() - skipped_ + digest_.size(); }

    bool closed = false;
    std::function<void()> onSent;

private:
    static constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();

    // What goes before the file's bytes.
    std::uint64_t head() const { return offer_.size() + word_.size(); }

    void take(std::string_view bytes) {
        FUZZ_CHECK(sent_ + bytes.size() <= total(), "a sender sends nothing beyond its offer, file and digest");
        if (sent_ + bytes.size() > offer_.size() + beforeAnswer_)
            FUZZ_CHECK(accepted_, "no byte after the offer and its match goes before an accepted answer");
        for (std::size_t i = 0; i < bytes.size(); ++i)
            FUZZ_CHECK(bytes[i] == expectedAt(sent_ + i),
                       "a sender sends its offer, then its word on the held bytes, its file and its digest");
        sent_ += bytes.size();
        if (!bytes.empty() && onSent) onSent();
    }
    char expectedAt(std::uint64_t position) const {
        if (position < offer_.size()) return offer_[position];
        position -= offer_.size();
        if (position < word_.size()) return word_[position];
        position = position - word_.size() + skipped_;
        if (position < file_.size()) return file_[position];
        return digest_[position - file_.size()];
    }
    void carry() {
        const std::size_t moved = std::min(held_, room_);
        held_ -= moved;
        if (room_ != kAll) room_ -= moved;
    }

    const std::string offer_;
    const std::string_view file_;
    const std::string digest_;
    std::size_t room_;
    std::size_t held_ = 0;
    std::uint64_t sent_ = 0;
    bool accepted_ = false;
    std::string word_;              // the match, then a Continue or a Restart
    std::size_t beforeAnswer_ = 0;  // of word_: the match
    std::uint64_t skipped_ = 0;     // the file's first bytes, held by the receiver and not sent
    bool shows_ = false;
};

class SenderDrive final : public Drive {
public:
    SenderDrive(std::uint8_t settings, std::uint8_t nonce, std::string_view records)
        : Drive(records,
                transfer::FastSender::kPieceSize + fast::FrameDecoder::fromReceiver().maxBuffered() + kMemorySlack),
          file_(sourceFiles()[(settings & 7) % sourceFiles().size()]),
          roomy_((settings & 0x08) == 0),
          answeredVersion_((settings & 0x10) != 0   ? 1
                           : (settings & 0x20) != 0 ? 3
                                                    : 2),
          version_(std::min(answeredVersion_, fast::kVersion)),
          nonce_(nonce * 0x9E3779B97F4A7C15ULL),
          stream_(file_.bytes ? expectedOffer(file_, nonce_, version_) : std::string(),
                  file_.bytes ? std::string_view(*file_.bytes) : std::string_view(),
                  file_.bytes ? frame(3, bigEndian(0, 4) + sha256(*file_.bytes)) : std::string(), roomy_,
                  (settings & 0x40) != 0),
          sender_(std::in_place, window_, stream_, clock_, transfer::singleFile(file_.path),
                  transfer::FastSender::Settings{
                      .nonce = nonce_, .version = answeredVersion_, .hashWorker = inlineWorker}) {
        stream_.onSent = [this] { lastSentAt_ = clock_.now(); };
    }

private:
    transfer::FastSession& session() override { return *sender_; }

    void start() override {
        lastSentAt_ = clock_.now();
        sender_->start();
        if (!file_.bytes) {
            FUZZ_CHECK(sender_->finished() && sender_->outcome().result == transfer::SendOutcome::Result::Failed &&
                           stream_.sent() == 0 && window_.titles == 0,
                       "a file that cannot be opened fails the send before anything is offered or shown");
        } else {
            FUZZ_CHECK(window_.first == kSendingText + file_.path.filename().string(),
                       "the send shows the file's name");
        }
    }

    // Once the receiver's Holdings (version 3) and answer are whole, the
    // stream learns what the sender owes after its offer.
    void deliver(std::string_view bytes) override {
        if (file_.bytes && version_ >= 3 && !holdingsRead_ && delivered().holds(0, "\x07")) {
            if (delivered().size() >= kHoldingsSize) {
                holdingsRead_ = true;
                holding_ = holdingAsked(delivered(), file_);
                if (holding_) stream_.match(frame(8, bigEndian(1, 4) + std::string(1, holding_->ours ? '\1' : '\0')));
                answerAt_ = kHoldingsSize;
            }
        }
        const bool holdingsPending = delivered().holds(0, "\x07") && version_ >= 3 && !holding_;
        if (file_.bytes && !answerRead_ && !holdingsPending && delivered().size() >= answerAt_ + kAccepted.size()) {
            answerRead_ = true;
            resumption_ = resumptionAsked(delivered(), file_, answerAt_, version_, holding_);
            // Version 1 sends nothing of a file whose held bytes differ;
            // version 3 said whose they are in its match.
            if (resumption_ && (resumption_->held == 0 || version_ != 2)) {
                stream_.accept({}, resumption_->held);
            } else if (resumption_) {
                const std::uint8_t word =
                    static_cast<std::uint8_t>(resumption_->ours ? fast::FrameType::Continue : fast::FrameType::Restart);
                stream_.accept(frame(word, bigEndian(0, 4)), resumption_->ours ? resumption_->held : 0);
            }
        }
        Drive::deliver(bytes);
    }

    static bool isFormatError(const std::exception_ptr& error) {
        try {
            if (error) std::rethrow_exception(error);
        } catch (const fast::FormatError&) {
            return true;
        } catch (...) {
        }
        return false;
    }

    // Held bytes that are not the file's own, which a sender of version 1
    // cannot start over.
    bool heldBytesDifferForVersion1() const { return resumption_ && !resumption_->ours && version_ < 2; }

    void room(std::optional<std::size_t> bytes) override { stream_.widen(bytes); }

    void finish() override {
        sender_.reset();
        FUZZ_CHECK(openDescriptorsIn(scratch().sendFolder()) == 0, "an ended send leaves no file open");
    }

    void check(bool files) override {
        // The file is opened for its size while the offer is made, and again
        // once the answer accepts it, where the hashing worker reads it through
        // a descriptor of its own: never more than those two, never after the
        // end.
        const bool mayBeOpen = !sender_->finished() && file_.inSendFolder;
        FUZZ_CHECK(stream_.closed == sender_->finished(), "the connection is closed exactly when the send ends");
        if (files)
            FUZZ_CHECK(openDescriptorsIn(scratch().sendFolder()) <= (mayBeOpen ? 2 : 0),
                       "the file is open (for the send and its hash) only while the send runs");
        FUZZ_CHECK(sender_->outcome().bytesSent == static_cast<std::int64_t>(stream_.dataSent()),
                   "the bytes counted are the file's bytes sent");
        FUZZ_CHECK(!peerClosed_ || sender_->finished(), "the peer's close ends the send");
        if (heldBytesDifferForVersion1())
            FUZZ_CHECK(sender_->finished() && stream_.dataSent() == 0,
                       "with version 1 held bytes that differ end the send before any byte of the file");
        checkPromptOutcome();
        if (sender_->finished() && file_.bytes) checkOutcome();
    }

    void checkOutcome() {
        using Result = transfer::SendOutcome::Result;
        const transfer::SendOutcome& outcome = sender_->outcome();
        // Ended at the offer: no answer was taken.
        const bool atOffer = outcome.step == transfer::SendStep::Offer && stream_.sent() > 0;
        if (atOffer && outcome.result == Result::Failed && isFormatError(outcome.error))
            FUZZ_CHECK(sender_->offerUnheard(), "bytes that are not our frames before any answer took no offer");
        if (sender_->offerUnheard()) {
            FUZZ_CHECK(
                atOffer && !resumption_ && (outcome.result == Result::Unanswered || isFormatError(outcome.error)),
                "only a close or broken bytes before any answer leave the send to the classic protocol");
            FUZZ_CHECK(window_.last == window_.first, "a send left to the classic protocol keeps its title");
            return;
        }
        FUZZ_CHECK(window_.last == (outcome.completed() ? std::string("傳送完成!")
                                                        : transfer::texts::sendFailedTitle(outcome.fastFailure)),
                   "the last title tells the outcome, with the receiver's reason");
        switch (outcome.result) {
            case Result::Completed:
                FUZZ_CHECK(stream_.sent() == stream_.total(), "a completed send sent the whole file and its digest");
                FUZZ_CHECK(resumption_ && holdsOkVerdict(delivered(), answerAt_ + kAccepted.size()),
                           "a send completes only after an accepted answer and a verdict of success");
                break;
            case Result::Refused:
                // An answer other than Accepted (any status this copy does
                // not know is a refusal), or a verdict other than Ok after
                // an accepted one.
                FUZZ_CHECK(outcome.fastFailure != transfer::FastFailure::None, "a refused send says why");
                FUZZ_CHECK(
                    resumption_ || (delivered().holds(answerAt_, "\x02") && !delivered().holds(answerAt_ + 5, "\x01")),
                    "only a refusal or the receiver's verdict refuses a send");
                break;
            case Result::Unanswered:
                FUZZ_CHECK(peerClosed_ || clock_.now() - lastSentAt_ > transfer::FastLimits{}.progress,
                           "a send gives up only when the connection closed or nothing went out for its limit");
                break;
            case Result::Failed:
                FUZZ_CHECK(outcome.error != nullptr, "a failed send says why");
                try {
                    std::rethrow_exception(outcome.error);
                } catch (const transfer::HeldBytesDiffer&) {
                    FUZZ_CHECK(heldBytesDifferForVersion1(), "only version 1 fails for held bytes that differ");
                } catch (...) {
                }
                break;
            case Result::NotStarted:
                FUZZ_CHECK(false, "a started send has an outcome");
        }
    }

    // With room for everything and nothing but the stream so far, an accepted
    // answer and a verdict of success complete the send, whatever bytes the
    // receiver held (but for version 1 and bytes that are not the file's),
    // and a refusal refuses it.
    void checkPromptOutcome() const {
        if (!roomy_ || !onlyBytesSoFar_ || !file_.bytes) return;
        if (resumption_ && !heldBytesDifferForVersion1() && holdsOkVerdict(delivered(), answerAt_ + kAccepted.size()))
            FUZZ_CHECK(sender_->outcome().completed(), "an accepted answer and a verdict of success complete the send");
        if (holdingsRead_ && !holding_) return;  // holdings the sender cannot take end the send
        if (delivered().holds(answerAt_, kDeclined) || delivered().holds(answerAt_, kBusy))
            FUZZ_CHECK(sender_->outcome().result == transfer::SendOutcome::Result::Refused,
                       "a refusal refuses the send");
    }

    const SourceFile& file_;
    const bool roomy_;
    const std::uint16_t answeredVersion_;  // the receiver's probe answer's
    const std::uint16_t version_;          // the one spoken
    const std::uint64_t nonce_;
    SenderStream stream_;
    std::optional<transfer::FastSender> sender_;
    transfer::Clock::time_point lastSentAt_{};
    bool answerRead_ = false;
    std::optional<Resumption> resumption_;  // what the whole answer asked, when it fits the file
    bool holdingsRead_ = false;             // whole Holdings came first (version 3)
    std::optional<Holding> holding_;        // what they named, when the sender takes them
    std::uint64_t answerAt_ = 0;            // where the answer starts in the stream
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::string_view records(reinterpret_cast<const char*>(data) + 2, size - 2);
    sourceFiles();  // made once, before any memory is counted
    SenderDrive(data[0], data[1], records).run();
    return 0;
}
