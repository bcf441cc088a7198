// Fuzz target for the receiving side of a fast-mode transfer: a
// FastReceiver fed what an arbitrary "sender" sends, in arbitrary pieces,
// with the clock moved and the connection closed as the input says. A model
// kept here, apart from the session, is checked after every step:
//  - nothing crashes, no exception leaves the session but a failure of the
//    save dialog or of making the file it chose (access denied for the file
//    this copy is sending), and memory stays within the frame decoder's cap,
//    however long the stream;
//  - the receiver writes only into the partial file beside the path its
//    dialog chose (for a set of one file, the path in the chosen folder;
//    a small file started afresh into one with no name until it is whole),
//    which may hold bytes already, never more than the offer announced nor
//    past the admitted limit, and exactly the held bytes and those that
//    followed the offer; with version 2 and held bytes, only once a Continue
//    or a Restart came first, and after a Restart only the bytes that
//    followed it, from byte 0; with version 3 it first names what it holds
//    (the partial, or a file of this user's at the chosen path of the
//    offered size) in Holdings, answers nothing before the sender's match,
//    resumes only held bytes the match called the sender's, and keeps a
//    matched file at the chosen path as it is, writing nothing; an offer
//    whose sender leaves before the answer ends as declined for that reason,
//    with no answer; the partial takes the chosen name only when
//    the reception completes, and until then a file the chosen path held
//    stays as it was; at the end the partial is gone after a digest that
//    differed, kept (and named by the reception) when it holds bytes and
//    gone when not, and gone when a sender of version 1 left before any
//    byte after held bytes; partial files of other versions of the file go
//    once it is whole, and nothing else beside it changes; the file it is
//    sending stays untouched; it reports a completed reception only when the
//    file is the announced size and hashes to the digest the stream sent,
//    and always when the stream sent that; it answers (with the held bytes)
//    and judges in frames that match what it reported; it takes offers only
//    of the versions it speaks;
//  - the file is open exactly while its reception runs, and the connection
//    is closed exactly when the session has finished.
// The scratch folder, the fakes, the records and the memory check are in
// fuzz/fast_session_harness.h, shared with fast_sender_fuzzer.cpp.
//
// Input: two bytes of settings, then records until the input ends.
//   settings[0]: bits 0-2 the save dialog or the folder dialog of a set of
//               one file (Dialog), bits 3-4 the policy (Policy), bit 5 the
//               offer's nonce is not one this copy answered, bit 6 another
//               save dialog is shown
//   settings[1]: the admitted limit in units of 256 bytes, and the bytes the
//               partial file of the file offered holds before the offer in
//               units of 16 (up to the file's size)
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
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fast_session_harness.h"
#include "fuzz/fuzz_support.h"
#include "transfer/events.h"
#include "transfer/fast/receive_folder.h"
#include "transfer/fast/receiver.h"
#include "transfer/fast/session.h"
#include "transfer/fast/wire.h"
#include "transfer/window_ops.h"

namespace {

using namespace fuzz::session;

// The address the receiving session's peer connects from.
constexpr const char* kPeerAddress = "10.0.0.1";

// The name of the partial file a file is received into, beside its target,
// from the format's description: the file name of `path` (the relative path
// in a set, the chosen file's name for one file), cut at a character so that
// the rest fits 255 bytes, then 16 hex digits of a SHA-256 over the path,
// the size, the modification time and the sender's address, then ".part".
std::string partialNameOf(const std::string& path, std::int64_t size, std::int64_t modifiedNs) {
    const std::string digest =
        sha256(path + '\0' + std::to_string(size) + '\0' + std::to_string(modifiedNs) + '\0' + kPeerAddress);
    std::string digits;
    for (std::size_t i = 0; i < 8; ++i) {
        const auto byte = static_cast<unsigned char>(digest[i]);
        digits += "0123456789abcdef"[byte >> 4];
        digits += "0123456789abcdef"[byte & 15];
    }
    std::string stem = path.substr(path.rfind('/') + 1);
    std::size_t room = 255 - 1 - digits.size() - 5;
    if (stem.size() > room) {
        while (room > 0 && (static_cast<unsigned char>(stem[room]) & 0xC0) == 0x80) --room;
        stem.resize(room);
    }
    return stem + "." + digits + ".part";
}

// What the save dialog does; the folder dialog of a set of one file does the
// same with the receiving folder (a missing one for MissingFolder), and a
// set of several files is always cancelled. The window's save place is the
// save dialog's choice, which may replace a file (WindowOps' default).
enum class Dialog {
    SuggestedName,
    FixedName,  // "saved.bin", where an older file of that name is
    Cancel,
    MissingFolder,   // a path in a folder that is not there
    FileBeingSent,   // the path of the file this copy is sending
    StopWhileShown,  // the program stops the transfer, then the user saves
    SlowUser,        // the user takes 40 s, then saves
    FailsWhileShown  // a failure while it is shown ends it, as the event pump does
};
enum class Policy { Admit, Decline, Busy, AdmitWithLimit };

// What the receiver was told, read from the start of the stream the plain way.
struct OfferFacts {
    std::uint64_t dataStart = 0;  // the first byte after the offer frame
    std::uint64_t version = 0;
    std::int64_t size = 0;  // its first entry's
    std::uint64_t nonce = 0;
    std::uint64_t count = 0;  // entries
    std::string path;         // its first entry's
    std::int64_t modifiedNs = 0;
    // Several entries, or one in a folder: a set, which goes to a folder.
    bool isSet() const { return count != 1 || path.find('/') != std::string::npos; }
};

OfferFacts readOffer(const Delivered& stream) {
    OfferFacts facts;
    facts.dataStart = fast::kHeaderSize + readBigEndian(stream.copy(1, 4));
    facts.version = readBigEndian(stream.copy(fast::kHeaderSize, 2));
    facts.nonce = readBigEndian(stream.copy(fast::kHeaderSize + 4, 8));
    facts.count = readBigEndian(stream.copy(fast::kHeaderSize + 20, 4));
    const std::uint64_t pathLength = readBigEndian(stream.copy(fast::kHeaderSize + 24, 2));
    facts.path = stream.copy(fast::kHeaderSize + 26, pathLength);
    facts.size = static_cast<std::int64_t>(readBigEndian(stream.copy(fast::kHeaderSize + 26 + pathLength, 8)));
    facts.modifiedNs = static_cast<std::int64_t>(readBigEndian(stream.copy(fast::kHeaderSize + 34 + pathLength, 8)));
    return facts;
}

class ReceiverStream final : public transfer::FastStream {
public:
    void write(std::string_view bytes) override {
        FUZZ_CHECK(!closed, "nothing is written after the connection's close");
        written.append(bytes);
        FUZZ_CHECK(written.size() <= 2048, "a receiver writes only its answer and its verdict");
    }
    std::size_t pending() const override { return 0; }
    std::size_t sendFileRange(int, std::int64_t, std::size_t, const BytesTaken&) override {
        FUZZ_CHECK(false, "a receiver sends no file");
        return 0;
    }
    void close() override { closed = true; }

    std::string written;
    bool closed = false;
};

class ReceiverDrive final : public Drive, transfer::AdmissionPolicy, transfer::ReceptionEvents {
public:
    ReceiverDrive(std::uint8_t settings, std::uint8_t limit, std::string_view records)
        : Drive(records, fast::kHeaderSize + fast::kMaxOfferBody + kMemorySlack),
          dialog_(static_cast<Dialog>(settings & 7)),
          policy_(static_cast<Policy>((settings >> 3) & 3)),
          nonceAnswered_((settings & 0x20) == 0),
          choicePending_((settings & 0x40) != 0),
          limit_(std::int64_t{limit} * 256),
          planted_(std::int64_t{limit} * 16) {
        window_.saveDialog = [this](const std::string& suggestion) { return chooseSaveLocation(suggestion); };
        window_.folderDialog = [this] { return chooseSaveFolder(); };
        transfer::FastReceiver::Settings sessionSettings;
        sessionSettings.probeAnswered = [this](std::uint64_t nonce) {
            FUZZ_CHECK(!nonceAsked_, "the nonce is asked about once");
            nonceAsked_ = nonce;
            return nonceAnswered_;
        };
        sessionSettings.choicePending = [this] { return choicePending_; };
        sessionSettings.hashWorker = inlineWorker;
        sessionSettings.fileBeingSent = [] {
            struct stat info {};
            FUZZ_CHECK(::stat(scratch().beingSent().c_str(), &info) == 0, "the file being sent is there");
            return std::optional<transfer::FileIdentity>({info.st_dev, info.st_ino});
        };
        receiver_.emplace(window_, stream_, static_cast<transfer::AdmissionPolicy&>(*this),
                          static_cast<transfer::ReceptionEvents&>(*this), clock_, kPeer, std::move(sessionSettings));
    }

private:
    inline static const transfer::Source kPeer{kPeerAddress, 40000};

    transfer::FastSession& session() override { return *receiver_; }
    void start() override {}
    void room(std::optional<std::size_t>) override {}

    void deliver(std::string_view bytes) override {
        try {
            Drive::deliver(bytes);
        } catch (const transfer::Exception& error) {
            failed_ = true;
            FUZZ_CHECK((chosen_ || dialog_ == Dialog::FailsWhileShown) && !saving_,
                       "only the dialog or making the chosen file fails, and leaves the session");
            FUZZ_CHECK(receiver_->finished(), "a failure ends the transfer");
            const auto* inOut = dynamic_cast<const transfer::InOutError*>(&error);
            if (chosen_ == scratch().beingSent())
                FUZZ_CHECK(inOut && inOut->code() == transfer::io_code::AccessDenied,
                           "the path of the file being sent is refused as access denied");
            if (chosen_ && !offer_->isSet() && !fs::exists(chosen_->parent_path()))
                FUZZ_CHECK(inOut != nullptr, "a path in a missing folder fails as a file error");
        }
    }

    void finish() override {
        receiver_.reset();  // as when the program ends, with the transfer maybe still open
        if (saving_ && unnamed_ && !ended_) {
            // A partial with no name then takes its name, when it holds bytes.
            ended_ = true;
            partialKept_ = verified_ > 0;
        }
        FUZZ_CHECK(openDescriptorsIn(scratch().receiveFolder()) == 0, "an ended session leaves no file open");
        checkPlaces();
        verifyFile();
        FUZZ_CHECK(readFile(scratch().beingSent()) == Scratch::beingSentBytes(), "the file being sent stays as it is");
    }

    // The policy: the window's rule first, then what the input says.
    transfer::Admission admit(const transfer::OfferQuery& query) override {
        FUZZ_CHECK(query.choicePending == choicePending_, "the policy hears of a dialog shown for another offer");
        if (query.choicePending) return transfer::Admission::decline(transfer::Refusal::Busy, "another choice");
        switch (policy_) {
            case Policy::Admit:
                return transfer::Admission::admit();
            case Policy::Decline:
                return transfer::Admission::decline(transfer::Refusal::TooLarge, "too large");
            case Policy::Busy:
                return transfer::Admission::decline(transfer::Refusal::Busy, "busy");
            case Policy::AdmitWithLimit:
                return transfer::Admission::admit(limit_);
        }
        return {};
    }

    std::optional<fs::path> chooseSaveLocation(const std::string& suggestion) {
        FUZZ_CHECK(offer_ && !chosen_, "one save dialog, for an offer");
        FUZZ_CHECK(suggestion != "." && suggestion != "..", "a suggested name names a file");
        FUZZ_CHECK(suggestion.find('/') == std::string::npos && suggestion.find('\0') == std::string::npos,
                   "a suggested name stays in the folder");
        FUZZ_CHECK(fuzz::isValidUtf8(suggestion), "a suggested name is valid UTF-8");
        const fs::path folder = scratch().receiveFolder();
        switch (dialog_) {
            case Dialog::Cancel:
                return std::nullopt;
            case Dialog::MissingFolder:
                return chosen_ = folder / "missing" / "saved.bin";  // nothing is left there: the folder stays missing
            case Dialog::FileBeingSent:
                chosen_ = scratch().beingSent();
                break;
            case Dialog::StopWhileShown:
                receiver_->stop();
                chosen_ = folder / "saved.bin";
                break;
            case Dialog::SlowUser:
                clock_.advance(40s);
                chosen_ = folder / "saved.bin";
                break;
            case Dialog::FixedName:
                chosen_ = folder / "saved.bin";
                writeFile(*chosen_, pattern(300, 55));
                break;
            case Dialog::FailsWhileShown:
                throw transfer::UDPSockError("Null Remote Address");
            case Dialog::SuggestedName:
                chosen_ = folder / (suggestion.empty() ? "saved.bin" : suggestion);
                break;
        }
        partial_ =
            chosen_->parent_path() / partialNameOf(chosen_->filename().string(), offer_->size, offer_->modifiedNs);
        plant();
        if (dialog_ != Dialog::StopWhileShown && dialog_ != Dialog::FileBeingSent) foreseeHoldings();
        return chosen_;
    }

    // The folder dialog: a set of one file goes into the receiving folder,
    // where a partial file of it may hold its first bytes already; a set of
    // several files is cancelled.
    std::optional<fs::path> chooseSaveFolder() {
        FUZZ_CHECK(offer_ && offer_->isSet() && !chosen_, "one folder dialog, for a set");
        if (offer_->count != 1) return std::nullopt;
        fs::path folder = scratch().receiveFolder();
        switch (dialog_) {
            case Dialog::Cancel:
                return std::nullopt;
            case Dialog::FailsWhileShown:
                throw transfer::UDPSockError("Null Remote Address");
            case Dialog::MissingFolder:
                folder /= "missing";
                break;
            case Dialog::StopWhileShown:
                receiver_->stop();
                break;
            case Dialog::SlowUser:
                clock_.advance(40s);
                break;
            default:
                break;
        }
        chosen_ = folder / offer_->path;
        partial_ = chosen_->parent_path() / partialNameOf(offer_->path, offer_->size, offer_->modifiedNs);
        plant();
        if (dialog_ != Dialog::StopWhileShown) foreseeHoldings();
        return folder;
    }

    // Leaves what an earlier transfer could have left beside the chosen path
    // while the dialog was shown: up to planted_ first bytes in the partial
    // file, as a transfer broken off would (they are not the stream's), a
    // partial of another version of the file (another size), which goes once
    // the file is whole, and names that only look like partials of it, which
    // stay. What the chosen path holds then stays until the file is whole.
    void plant() {
        if (dialog_ == Dialog::MissingFolder) return;  // the folder stays missing
        std::error_code error;
        const std::int64_t count = std::min(planted_, offer_->size);
        if (count > 0) {
            fs::create_directories(partial_->parent_path(), error);
            const std::string bytes = pattern(static_cast<std::size_t>(count), 77);
            if (!error) writeFile(*partial_, bytes);  // unless a folder of the path is taken by a file
            if (fs::file_size(*partial_, error) == bytes.size()) held_ = bytes;
        }
        if (fs::is_regular_file(*chosen_, error)) previous_ = readFile(*chosen_);
        if (!fs::is_directory(partial_->parent_path(), error)) return;  // a folder of the path is missing or a file
        const std::string name = partial_->filename().string();
        const std::string stem = name.substr(0, name.size() - 22);  // without ".<16 hex>.part"
        const std::string chosenPath = offer_->isSet() ? offer_->path : chosen_->filename().string();
        const auto beside = [&](const std::string& besideName, bool stale, bool folder) {
            const fs::path path = partial_->parent_path() / besideName;
            if (folder)
                fs::create_directory(path, error);
            else
                writeFile(path, besideName);
            if (fs::exists(path, error)) besides_.push_back({path, stale, folder});
        };
        beside(partialNameOf(chosenPath, offer_->size ^ 1, offer_->modifiedNs), true, false);
        // Not a partial's digits, not a file, another name's.
        beside(stem + ".0123456789ABCDEF.part", false, false);
        beside(partialNameOf(chosenPath, offer_->size ^ 2, offer_->modifiedNs), false, true);
        beside("_" + name, false, false);
    }

    // What a receiver of version 3 names before it answers, once the user
    // chose: a file of this user's own at the chosen path of the offered
    // size (the only one there is the older file the dialog left), else the
    // partial's bytes. Empty files need no word.
    void foreseeHoldings() {
        if (offer_->version < 3) return;
        if (previous_ && std::ssize(*previous_) == offer_->size && offer_->size > 0)
            toldWhole_ = true;
        else if (held_.empty())
            return;
        const std::string& bytes = toldWhole_ ? *previous_ : held_;
        told_ = bigEndian(bytes.size(), 8) + sha256(bytes);
    }
    std::string holdingsFrame() const { return frame(7, bigEndian(1, 4) + bigEndian(0, 4) + *told_); }
    // The sender's word on the holding, from the stream: nothing while it is
    // not there (or bytes that are no match came in its place).
    std::optional<bool> matched() const {
        const std::string match = frame(8, bigEndian(1, 4) + std::string(1, '\0'));
        if (delivered().holds(offer_->dataStart, match)) return false;
        if (delivered().holds(offer_->dataStart, match.substr(0, match.size() - 1) + '\1')) return true;
        return std::nullopt;
    }
    // The file at the chosen path is the sender's: it is kept as it is.
    bool keptWhole() const { return told_ && toldWhole_ && matched() == true; }
    // The bytes the reception starts from: those held, unless a sender of
    // version 3 said they are not its own; all of a file kept whole.
    std::string resumed() const {
        if (keptWhole()) return *previous_;
        if (!told_) return held_;
        return !toldWhole_ && matched() == true ? held_ : std::string();
    }

    // Where the file's bytes start in the stream and in the file; nothing
    // while a sender of version 2 has not said whose the held bytes are, or
    // one of version 3 has not answered the holdings.
    struct Layout {
        std::uint64_t streamStart = 0;
        std::uint64_t fileStart = 0;
        bool restarted = false;
    };
    std::optional<Layout> layout() const {
        const std::uint64_t start = offer_->dataStart;
        if (told_) {
            if (!matched()) return std::nullopt;
            return Layout{start + 10, resumed().size(), false};
        }
        if (held_.empty() || offer_->version < 2 || offer_->version >= 3) return Layout{start, held_.size(), false};
        if (delivered().holds(start, frame(6, bigEndian(0, 4)))) return Layout{start + 9, held_.size(), false};
        if (delivered().holds(start, frame(5, bigEndian(0, 4)))) return Layout{start + 9, 0, true};
        return std::nullopt;
    }

    // --- The events, checked as they come ---

    void offerArrived(const transfer::OfferArrival& offer) override {
        FUZZ_CHECK(!offer_, "one offer per connection");
        offer_ = readOffer(delivered());
        FUZZ_CHECK(nonceAsked_ == offer_->nonce, "the nonce asked about is the offer's");
        FUZZ_CHECK(nonceAnswered_, "an offer with a nonce this copy never answered goes no further");
        FUZZ_CHECK(offer_->version >= 1 && offer_->version <= fast::kVersion,
                   "only offers of the versions this copy speaks are taken");
        FUZZ_CHECK(offer.source == kPeer && offer.fileCount == offer_->count &&
                       (offer_->isSet() || offer.name == offer_->path),
                   "the offer is told as it came");
    }
    void offerDeclined(const transfer::OfferArrival&, transfer::DeclineReason reason,
                       const transfer::Admission& why) override {
        FUZZ_CHECK(offer_ && !saving_ && !declined_, "an offer is declined once, instead of taken");
        if (reason == transfer::DeclineReason::SenderLeft) {
            FUZZ_CHECK(why.reason == transfer::Refusal::SenderLeft && (peerClosed_ || !onlyBytesSoFar_),
                       "an offer ends for its sender's leaving only when it closed or its wait passed");
            declined_ = "left";
            return;
        }
        declined_ = why.admitted ? "user" : why.reason == transfer::Refusal::Busy ? "busy" : "other";
    }
    void brokenFrames(const transfer::Source&, const std::string&) override { broken_ = true; }
    void savingTo(const transfer::Reception& reception) override {
        FUZZ_CHECK(offer_ && chosen_ && !saving_ && !declined_, "a reception opens once, for the chosen path");
        FUZZ_CHECK(!told_ || matched().has_value(), "with version 3 the reception opens only after the match");
        FUZZ_CHECK(reception.path == *chosen_ && reception.received == std::ssize(resumed()),
                   "the reception starts at that path, with the bytes held of it");
        FUZZ_CHECK(
            policy_ != Policy::Decline && policy_ != Policy::Busy && !choicePending_ && dialog_ != Dialog::Cancel,
            "only an admitted offer the user saved is taken");
        FUZZ_CHECK(*chosen_ != scratch().beingSent(), "no reception opens for the path of the file being sent");
        saving_ = true;
        kept_ = keptWhole();
        unnamed_ = !kept_ && resumed().empty() && offer_->size <= transfer::kMostUnnamedBytes;
        verified_ = resumed().size();
        written_.update(resumed());
    }
    void blockReceived(const transfer::Reception& reception) override {
        FUZZ_CHECK(saving_ && !ended_, "bytes are written only during the reception");
        const std::optional<fs::path> file = receivingFile();
        FUZZ_CHECK(file && reception.received == static_cast<std::int64_t>(fs::file_size(*file)),
                   "the count told is the bytes written");
    }
    void completed(const transfer::Reception& reception) override {
        FUZZ_CHECK(saving_ && !ended_, "a reception ends once");
        FUZZ_CHECK(reception.received == offer_->size, "a completed reception has the announced size");
        ended_ = true;
        deliveredAtEnd_ = delivered().size();
        completed_ = true;
    }
    // The partial stays when it holds bytes, for a later offer to resume,
    // and the reception names it; not after a digest that differed, nor when
    // a sender of version 1 left before any byte after held bytes (they are
    // others' bytes: the next offer starts over).
    void unfinished(const transfer::Reception& reception, transfer::UnfinishedReason why) override {
        using Reason = transfer::UnfinishedReason;
        FUZZ_CHECK(saving_ && !ended_, "a reception ends once");
        ended_ = true;
        deliveredAtEnd_ = delivered().size();
        unfinished_ = why;
        const bool leftHeldBytes = why == Reason::ConnectionLost && offer_->version < 2 && !held_.empty() &&
                                   reception.received == std::ssize(held_);
        if (kept_) {
            // Nothing was opened: a partial that was there stays as it was.
            FUZZ_CHECK(!reception.partial, "a file kept as it is names no partial file");
            partialKept_ = !held_.empty();
            FUZZ_CHECK(fs::exists(*partial_) == partialKept_, "a file kept as it is leaves its partial as it was");
            return;
        }
        partialKept_ = why != Reason::ContentDiffers && !leftHeldBytes && reception.received > 0;
        FUZZ_CHECK(fs::exists(*partial_) == partialKept_,
                   "an unfinished reception keeps its partial file exactly when it holds bytes of use");
        FUZZ_CHECK(reception.partial == (partialKept_ ? partial_ : std::nullopt),
                   "an unfinished reception names the partial file it kept");
        if (partialKept_)
            FUZZ_CHECK(fs::file_size(*partial_) == static_cast<std::uint64_t>(reception.received),
                       "the partial file kept holds the bytes counted");
    }

    // --- The model, after every step ---

    void check(bool files) override {
        if (files) {
            scratch().checkRoot();
            checkFolder();
            checkPlaces();
            verifyFile();
            const bool open = saving_ && !ended_ && !kept_;  // a file kept as it is is never opened
            // While it runs, the hashing worker may read what was written
            // through a descriptor of its own.
            const int descriptors = openDescriptorsIn(scratch().receiveFolder());
            FUZZ_CHECK(open ? descriptors == 1 || descriptors == 2 : descriptors == 0,
                       "the file is open exactly while the reception runs");
        }
        checkCompletion();
        checkFrames();
        FUZZ_CHECK(stream_.closed == receiver_->finished(), "the connection is closed exactly when the session ends");
        FUZZ_CHECK(!peerClosed_ || receiver_->finished(), "the peer's close ends the session");
        // The other way: an offer told, neither declined nor taken, whose
        // sender closed ends as declined for its leaving (unless it broke
        // the format, or the program stopped or failed the transfer).
        if (peerClosed_ && offer_ && !saving_ && !broken_ && !failed_ && dialog_ != Dialog::StopWhileShown)
            FUZZ_CHECK(declined_.has_value(), "an offer whose sender left ends as declined");
    }

    // Nothing in the folder but the file being sent, whole (its bytes are
    // compared at the end), what was left there before the offer, the chosen
    // file and its partial, or a set's top folder once it was chosen
    // (checkPlaces tells when each may be there).
    void checkFolder() const {
        const fs::path folder = scratch().receiveFolder();
        forEachEntry(folder, [&](std::string_view name) {
            const fs::path path = folder / name;
            const bool chosen = path == chosen_ || path == partial_ ||
                                std::any_of(besides_.begin(), besides_.end(),
                                            [&](const Beside& beside) { return beside.path == path; });
            const bool setFolder =
                offer_ && offer_->isSet() && chosen_ && name == offer_->path.substr(0, offer_->path.find('/'));
            FUZZ_CHECK(name == "sending.bin" || chosen || setFolder, "files appear only at the chosen path");
        });
        struct stat info {};
        FUZZ_CHECK(::stat(scratch().beingSent().c_str(), &info) == 0 &&
                       static_cast<std::size_t>(info.st_size) == Scratch::beingSentBytes().size(),
                   "the file being sent stays as it is");
    }

    // Where the file is: its partial file beside the chosen path while it
    // comes (as planted until the reception opens; for a small file started
    // afresh, a file with no name), under the chosen name
    // once it is whole, and the partial gone then. Until then the chosen
    // path holds what it held before, and the partial files of other
    // versions of the file stay; what only looks like a partial of it stays
    // always.
    void checkPlaces() const {
        if (!chosen_ || !partial_) return;
        std::error_code error;
        if (kept_) {
            FUZZ_CHECK(readFile(*chosen_) == *previous_, "a file kept as it is stays as it is");
            // Its partial is of no further use once the set is whole.
            if (held_.empty() || completed_)
                FUZZ_CHECK(!fs::exists(fs::symlink_status(*partial_, error)), "a file kept whole leaves no partial");
            else
                FUZZ_CHECK(readFile(*partial_) == held_, "a file kept as it is leaves its partial as it was");
        } else if (completed_) {
            FUZZ_CHECK(!fs::exists(fs::symlink_status(*partial_, error)), "the partial file takes the chosen name");
        } else if (previous_) {
            FUZZ_CHECK(fs::is_regular_file(fs::symlink_status(*chosen_, error)) && readFile(*chosen_) == *previous_,
                       "the file the chosen path held stays as it was until the new one is whole");
        } else {
            FUZZ_CHECK(!fs::exists(fs::symlink_status(*chosen_, error)),
                       "the chosen path gets a file only once it is whole");
        }
        if (!saving_) {
            if (held_.empty())
                FUZZ_CHECK(!fs::exists(fs::symlink_status(*partial_, error)),
                           "no partial file is made before the reception opens");
            else
                FUZZ_CHECK(readFile(*partial_) == held_, "a partial file stays as it was until the reception opens");
        } else if (kept_) {
        } else if (!ended_) {
            if (unnamed_)
                FUZZ_CHECK(!fs::exists(fs::symlink_status(*partial_, error)),
                           "a small file's partial has no name while it comes");
            else
                FUZZ_CHECK(fs::is_regular_file(fs::symlink_status(*partial_, error)),
                           "the bytes go into the partial file beside the chosen path");
        } else if (!completed_) {
            FUZZ_CHECK(fs::exists(fs::symlink_status(*partial_, error)) == partialKept_,
                       "a partial file removed at the end stays removed, one kept stays");
        }
        for (const Beside& beside : besides_) {
            const fs::file_status status = fs::symlink_status(beside.path, error);
            if (beside.stale && completed_)
                FUZZ_CHECK(!fs::exists(status), "a partial file of another version goes once the file is whole");
            else if (beside.folder)
                FUZZ_CHECK(fs::is_directory(status), "a folder that only looks like a partial file stays");
            else
                FUZZ_CHECK(fs::is_regular_file(status) && readFile(beside.path) == beside.path.filename().string(),
                           "what else is beside the chosen path stays as it is");
        }
    }

    // The file holds exactly the bytes held and those that followed the
    // offer (and the word on the held bytes), or after a Restart only those
    // that followed it, within the announced size and the limit; read as it
    // grows, and hashed.
    void verifyFile() {
        if (!saving_ || kept_) return;  // a file kept as it is gets no byte (checkPlaces)
        const std::optional<Layout> layout = this->layout();
        // A Restart delivered after the reception ended (for no progress,
        // say) was never read.
        if (layout && layout->restarted && !restarted_ && (!ended_ || layout->streamStart <= deliveredAtEnd_)) {
            restarted_ = true;
            verified_ = 0;
            written_ = Hash();
        }
        if (ended_ && !completed_ && !partialKept_) return;  // removed at the end
        const std::optional<fs::path> file = receivingFile();
        FUZZ_CHECK(file && fs::is_regular_file(*file), "the file received is there");
        const std::uint64_t size = fs::file_size(*file);
        FUZZ_CHECK(size >= verified_, "the file never shrinks but at a Restart");
        FUZZ_CHECK(size <= static_cast<std::uint64_t>(offer_->size), "never more than the offer announced");
        FUZZ_CHECK(policy_ != Policy::AdmitWithLimit || size <= static_cast<std::uint64_t>(limit_),
                   "never more than the admitted limit");
        if (size == verified_) return;
        FUZZ_CHECK(layout.has_value(), "no byte is written before the sender said whose the held bytes are");
        const std::string added = readFile(*file, verified_, size - verified_);
        FUZZ_CHECK(delivered().holds(layout->streamStart + verified_ - layout->fileStart, added),
                   "the file holds the bytes sent, in order");
        written_.update(added);
        verified_ = size;
    }

    // Where the bytes received are read: the chosen path once the file is
    // whole, else its partial, or the file with no name while one comes.
    std::optional<fs::path> receivingFile() const {
        if (completed_) return chosen_;
        if (unnamed_ && !ended_) return unnamedFileIn(scratch().receiveFolder());
        return partial_;
    }

    // The digest frame the sender owes after the file, for these bytes.
    static std::string digestFrame(std::string_view digest) { return frame(3, bigEndian(0, 4) + std::string(digest)); }

    void checkCompletion() {
        const auto size = static_cast<std::uint64_t>(offer_ ? offer_->size : 0);
        const std::optional<Layout> layout = saving_ ? this->layout() : std::nullopt;
        if (completed_) {
            FUZZ_CHECK(verified_ == size, "a completed file has the announced size");
            FUZZ_CHECK(layout && delivered().holds(layout->streamStart + size - layout->fileStart,
                                                   digestFrame(written_.digest())),
                       "a completed file hashes to the digest the sender sent");
            FUZZ_CHECK(window_.last == "接收完成!", "a completed reception shows 接收完成!");
            if (!wholeChecked_) {
                wholeChecked_ = true;
                FUZZ_CHECK(sha256(readFile(*chosen_)) == written_.digest(),
                           "the chosen path holds the whole file received");
            }
        }
        if (unfinished_ && *unfinished_ != transfer::UnfinishedReason::Stopped)
            FUZZ_CHECK(window_.last.starts_with("接收失敗!"), "a reception that fails shows 接收失敗!");
        // The other way: the whole file and its right digest complete the
        // reception, unless it ended first for a sender that sent nothing
        // for the progress limit (the bytes after that are dropped).
        if (unfinished_ == transfer::UnfinishedReason::NoProgress) return;
        if (!saving_ || !layout || completed_ || peerClosed_ || rightDigestSent_) return;
        if (policy_ == Policy::AdmitWithLimit && limit_ < offer_->size) return;
        const std::uint64_t end = layout->streamStart + size - layout->fileStart;
        if (delivered().size() < end + fast::kHeaderSize + 36) return;
        // After a Restart the file is only what followed it.
        Hash sent;
        sent.update(std::string_view(resumed()).substr(0, layout->fileStart));
        delivered().visit(layout->streamStart, size - layout->fileStart,
                          [&](std::string_view part) { sent.update(part); });
        rightDigestSent_ = delivered().holds(end, digestFrame(sent.digest()));
        FUZZ_CHECK(!*rightDigestSent_, "the whole file and its right digest complete the reception");
    }

    // The receiver's frames say what it reported: an answer to an offer it
    // took or declined, a verdict for a reception that ended other than by
    // the connection's end or a stop.
    void checkFrames() const {
        std::string expected;
        if (declined_ && *declined_ != "left")
            expected += frame(2, std::string(1, static_cast<char>(*declined_ == "busy" ? 3 : 2)) + bigEndian(0, 4));
        // The holdings go once the dialog returned, unless that failed.
        if (told_ && !failed_) expected += holdingsFrame();
        if (saving_) {
            const std::string bytes = resumed();
            const std::string heldDigest = bytes.empty() ? std::string(32, '\0') : sha256(bytes);
            expected += frame(2, "\x01" + bigEndian(1, 4) + bigEndian(bytes.size(), 8) + heldDigest);
        }
        std::string_view rest = stream_.written;
        FUZZ_CHECK(rest.starts_with(expected), "the answer says whether the offer was taken");
        rest.remove_prefix(expected.size());
        std::optional<fast::VerdictCode> verdict;
        if (completed_) verdict = fast::VerdictCode::Ok;
        if (unfinished_ == transfer::UnfinishedReason::ContentDiffers) verdict = fast::VerdictCode::DigestMismatch;
        if (unfinished_ == transfer::UnfinishedReason::OverLimit) verdict = fast::VerdictCode::Other;
        if (unfinished_ == transfer::UnfinishedReason::WriteFailed) verdict = fast::VerdictCode::WriteError;
        if (!verdict) {
            FUZZ_CHECK(rest.empty(), "no verdict without a reception that ended so");
            return;
        }
        FUZZ_CHECK(rest.size() >= 6 && rest[0] == 4 && readBigEndian(rest.substr(1, 4)) == rest.size() - 5 &&
                       rest[5] == static_cast<char>(*verdict),
                   "one verdict, that tells how the reception ended");
    }

    const Dialog dialog_;
    const Policy policy_;
    const bool nonceAnswered_;
    const bool choicePending_;
    const std::int64_t limit_;
    const std::int64_t planted_;  // the most the partial file holds before the offer
    ReceiverStream stream_;
    std::optional<transfer::FastReceiver> receiver_;

    // A file or folder left beside the chosen path before the offer (its
    // name is a file's bytes).
    struct Beside {
        fs::path path;
        bool stale = false;   // a partial of another version of the file
        bool folder = false;  // a folder, not a file
    };

    std::optional<std::uint64_t> nonceAsked_;
    std::optional<OfferFacts> offer_;
    std::optional<fs::path> chosen_;
    std::optional<fs::path> partial_;      // the partial file for chosen_
    std::optional<std::string> previous_;  // what chosen_ held before the offer
    std::vector<Beside> besides_;
    std::string held_;                     // the bytes the partial held before the offer
    std::optional<std::string> told_;      // version 3: the holding named, offset(8) digest(32)
    bool toldWhole_ = false;               // it is the file at the chosen path
    bool kept_ = false;                    // that file was kept as it is
    bool unnamed_ = false;                 // its partial has no name until it is whole or kept
    bool broken_ = false;                  // the sender's bytes broke the format
    bool failed_ = false;                  // the dialog or making the file failed
    bool partialKept_ = false;             // an unfinished reception kept the partial
    bool wholeChecked_ = false;            // the completed file was read back whole
    bool restarted_ = false;               // the sender said Restart
    std::optional<std::string> declined_;  // the policy's reason, or "user"
    bool saving_ = false;
    bool ended_ = false;
    std::uint64_t deliveredAtEnd_ = 0;  // of the stream, when the reception ended
    bool completed_ = false;
    std::optional<transfer::UnfinishedReason> unfinished_;
    std::uint64_t verified_ = 0;           // bytes of the file compared with the stream
    Hash written_;                         // and their digest
    std::optional<bool> rightDigestSent_;  // the stream holds the file and its right digest
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::string_view records(reinterpret_cast<const char*>(data) + 2, size - 2);
    scratch().prepareReception();
    ReceiverDrive(data[0], data[1], records).run();
    return 0;
}
