// Fuzz target for the receiving side: arbitrary sequences of datagrams from a
// few sources reach transfer::ReceivingSide, whose save dialog accepts offers
// into a scratch folder or declines them as the input says. A model of the
// protocol kept here predicts every reply, the reception state and the bytes
// of every file; any difference stops the run:
//  - no reply to a datagram the protocol ignores (short, unknown tag, "AK"
//    and "NK", "DA"/"CL" with no reception open or from anyone but the
//    source of the accepted offer, a "DA" longer than the buffer, a probe
//    while an offer from the host the answer would go to awaits its save
//    dialog, a probe during a reception whose answer would go to the
//    reception's peer and that does not come from that peer itself), exactly
//    one to every other;
//  - "AK"/"NK" count only from the address this copy last sent to;
//  - files appear only for accepted offers and hold exactly the peer's "DA"
//    payloads, in order; nothing appears outside the scratch folder, and the
//    suggested names stay inside it;
//  - one save dialog at a time: an offer while one is shown is answered
//    "NK" at once and changes nothing;
//  - at most one receive file is open, and only during a reception;
//  - the completion title tells when the bytes received differ from the
//    size the offer announced (a duplicated block, say).
//
// Input: records until the input ends, each
//   control   one byte
//     bits 0-1  the source: kSources[bits]
//     bits 2-3  before the datagram arrives, the address this copy last sent
//               to becomes kDestinations[bits] (0 leaves it as it is)
//     bit 4     a save dialog this datagram opens is cancelled
//     bit 5     an accepted save dialog is answered with a fixed name
//               (kFixedNames[bit 6]) instead of the suggested one
//     bit 7     the next record arrives while this datagram's save dialog is
//               shown, as a nested event
//   length    two bytes, little-endian: bits 0-14 the datagram's size, cut
//             to what is left of the input; bit 15 set: the datagram arrives
//             twice, as a network that duplicates it delivers it; 0xFFFF
//             means the read fails
//   datagram  the bytes
// fuzz/make_corpus.py writes inputs in this form.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "transfer/errors.h"
#include "transfer/window_ops.h"
#include "transfer/clock.h"
#include "transfer/endpoint_ops.h"
#include "transfer/running_copy.h"
#include "transfer/wire.h"

namespace {

namespace fs = std::filesystem;

struct Source {
    const char* ip;
    int port;
};
// Two ports on one host, and two other hosts.
constexpr Source kSources[] = {{"10.0.0.1", 6668}, {"10.0.0.1", 40000}, {"10.0.0.2", 6668}, {"10.0.0.3", 6668}};
constexpr const char* kDestinations[] = {nullptr, "10.0.0.1", "10.0.0.2", "10.0.0.3"};
constexpr const char* kFixedNames[] = {"saved-a", "saved-b"};
// Where this copy's answers go: the host in its IP box.
constexpr const char* kRemoteAddress = "10.0.0.1";
// Nested dialogs deeper than this get no nested event; it bounds the stack.
constexpr int kMaxNesting = 4;
// The longest file name Linux file systems take (NAME_MAX).
constexpr std::size_t kLongestFileName = 255;

struct Record {
    unsigned control = 0;
    std::optional<std::string> datagram;  // nothing: the read fails
    bool duplicated = false;

    const Source& source() const { return kSources[control & 3]; }
    const char* destination() const { return kDestinations[(control >> 2) & 3]; }
    bool cancelsDialog() const { return (control & 0x10) != 0; }
    const char* fixedName() const { return (control & 0x20) != 0 ? kFixedNames[(control >> 6) & 1] : nullptr; }
    bool nestsNext() const { return (control & 0x80) != 0; }
};

class Records {
public:
    explicit Records(std::span<const std::uint8_t> bytes) : rest_(bytes) {}

    std::optional<Record> next() {
        if (rest_.size() < 3) return std::nullopt;
        Record record;
        record.control = rest_[0];
        std::size_t length = rest_[1] | (static_cast<std::size_t>(rest_[2]) << 8);
        rest_ = rest_.subspan(3);
        if (length != 0xFFFF) {
            record.duplicated = (length & 0x8000) != 0;
            length = std::min(length & 0x7FFF, rest_.size());
            record.datagram.emplace(reinterpret_cast<const char*>(rest_.data()), length);
            rest_ = rest_.subspan(length);
        }
        return record;
    }

private:
    std::span<const std::uint8_t> rest_;
};

// What the protocol does with a datagram, by its first two bytes; written
// here apart from wire::classify so that the two are compared.
enum class Kind { Ignored, Reply, Probe, Offer, Data, Close };

Kind kindOf(const std::optional<std::string>& datagram) {
    if (!datagram || datagram->size() < 2) return Kind::Ignored;
    const std::string tag = datagram->substr(0, 2);
    if (tag == "AK" || tag == "NK") return Kind::Reply;
    if (tag == "OK") return Kind::Probe;
    if (tag == "OP") return Kind::Offer;
    if (tag == "DA") return Kind::Data;
    if (tag == "CL") return Kind::Close;
    return Kind::Ignored;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A folder "scratch" inside a private root folder; the root must never hold
// anything else. Made once per process, emptied before every input.
class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern = (fs::temp_directory_path() / "receiving_side_fuzz.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        root_ = fs::canonical(pattern);
        folder_ = root_ / "scratch";
        fs::create_directory(folder_);
    }
    ~ScratchFolder() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const fs::path& path() const { return folder_; }

    void empty() const {
        for (const auto& entry : fs::directory_iterator(root_)) {
            if (entry.path() != folder_) fs::remove_all(entry.path());
        }
        for (const auto& entry : fs::directory_iterator(folder_)) fs::remove_all(entry.path());
    }

    // Every file in the folder with its bytes.
    std::map<std::string, std::string> contents() const {
        for (const auto& entry : fs::directory_iterator(root_))
            FUZZ_CHECK(entry.path() == folder_, "nothing is written outside the scratch folder");
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::directory_iterator(folder_)) {
            FUZZ_CHECK(entry.is_regular_file(), "the scratch folder holds plain files only");
            files[entry.path().filename().string()] = readFile(entry.path());
        }
        return files;
    }

    // Descriptors of this process open on files in the folder. Read with
    // plain system calls: it runs after every datagram.
    int openDescriptors() const {
        const std::unique_ptr<DIR, int (*)(DIR*)> descriptors(::opendir("/proc/self/fd"), ::closedir);
        FUZZ_CHECK(descriptors != nullptr, "/proc/self/fd can be read");
        const std::string prefix = folder_.string() + "/";
        std::array<char, PATH_MAX> target;
        int count = 0;
        while (const dirent* entry = ::readdir(descriptors.get())) {
            const ssize_t n = ::readlinkat(::dirfd(descriptors.get()), entry->d_name, target.data(), target.size());
            if (n > 0 && std::string_view(target.data(), static_cast<std::size_t>(n)).starts_with(prefix)) ++count;
        }
        return count;
    }

private:
    fs::path root_;
    fs::path folder_;
};

class Harness;

class Window final : public transfer::WindowOps {
public:
    explicit Window(Harness& harness) : harness_(harness) {}

    void setStatusText(const std::string& text) override {
        FUZZ_CHECK(fuzz::isValidUtf8(text), "the window title is valid UTF-8");
        title = text;
    }
    std::string ipText() const override { return "10.0.0.1"; }
    std::optional<fs::path> chooseFileToSend(const std::string&) override {
        FUZZ_CHECK(false, "the receiving side never shows the open dialog");
        return std::nullopt;
    }
    std::optional<fs::path> chooseSaveLocation(const std::string& title, const std::string& suggestion) override;
    void waitForEvents(std::chrono::nanoseconds) override {
        FUZZ_CHECK(false, "the receiving side never waits for events");
    }

    std::string title;

private:
    Harness& harness_;
};

class Endpoint final : public transfer::EndpointOps {
public:
    void setRemoteHost(const std::string&) override {
        FUZZ_CHECK(false, "the receiving side leaves the remote host alone");
    }
    void setRemotePort(int) override { FUZZ_CHECK(false, "the receiving side leaves the remote port alone"); }
    void send(std::string_view message) override { sent.emplace_back(message); }
    void sendTo(const std::string&, int, std::string_view) override {
        FUZZ_CHECK(false, "the receiving side answers through RemoteHost");
    }
    int read(std::span<char> buffer) override {
        if (!datagram) return -1;
        const std::size_t n = std::min(buffer.size(), datagram->size());
        std::copy_n(datagram->data(), n, buffer.data());
        return static_cast<int>(n);
    }
    std::optional<std::string> lastDestination() const override { return destination; }
    std::optional<std::string> remoteAddress() const override { return kRemoteAddress; }
    void handleWaitingDatagrams() override {
        FUZZ_CHECK(false, "the receiving side leaves waiting datagrams to the endpoint");
    }

    std::vector<std::string> sent;
    std::optional<std::string> datagram;  // the one read last
    std::optional<std::string> destination;
};

// Keeps the last completion the receiving side reported.
class Events final : public transfer::ReceptionEvents {
public:
    void completed(const transfer::Reception& reception) override { lastCompleted = reception; }
    std::optional<transfer::Reception> lastCompleted;
};

class Harness {
public:
    Harness(const ScratchFolder& scratch, std::span<const std::uint8_t> input) : scratch_(scratch), records_(input) {}

    void run() {
        while (std::optional<Record> record = records_.next()) deliverAsOften(*record, 0);
        FUZZ_CHECK(scratch_.contents() == expectedFiles_,
                   "files exist only for accepted offers and hold exactly the peer's blocks, in order");
    }

    std::optional<fs::path> saveDialog(const std::string& suggestion);

private:
    // An offer being handled; dialogs nest, the innermost is last.
    struct Offer {
        const Record* record;
        int depth;
        bool dialogShown = false;
        std::optional<std::string> acceptedName;
        bool mayFail = false;        // its file cannot be made, or a nested handler failed
        bool refusedAtOnce = false;  // it came while a save dialog was shown
    };

    std::exception_ptr deliverAsOften(const Record& record, int depth);
    std::exception_ptr deliver(const Record& record, int depth);
    bool probeWouldReachAWaitingOfferer() const;
    bool probeWouldReachThePeer(const Source& source) const;
    void finishOffer(const Source& source, bool failed);
    void checkState() const;

    const ScratchFolder& scratch_;
    Records records_;
    Window window_{*this};
    Endpoint endpoint_;
    transfer::OneChoiceAtATime policy_;
    Events events_;
    transfer::RunningCopy side_{
        window_, endpoint_, transfer::steadyClock(), {}, transfer::RunningCopy::Receiving{policy_, events_}};
    std::vector<Offer> offers_;

    // What the receiving side must have done so far.
    std::vector<std::string> expectedSent_;
    bool receiving_ = false;
    const Source* peer_ = nullptr;
    std::string receiveName_;
    std::int64_t receiveCount_ = 0;  // bytes written since the accepted offer
    std::map<std::string, std::string> expectedFiles_;
};

std::optional<fs::path> Window::chooseSaveLocation(const std::string& title, const std::string& suggestion) {
    FUZZ_CHECK(!title.empty(), "the save dialog has a title");
    return harness_.saveDialog(suggestion);
}

// A duplicated datagram arrives twice in a row, the copy right behind it
// (from inside a save dialog the first opened, when it opens one).
std::exception_ptr Harness::deliverAsOften(const Record& record, int depth) {
    std::exception_ptr failure = deliver(record, depth);
    if (record.duplicated && !failure) failure = deliver(record, depth);
    return failure;
}

bool Harness::probeWouldReachAWaitingOfferer() const {
    return std::any_of(offers_.begin(), offers_.end(), [](const Offer& offer) {
        return offer.dialogShown && std::string_view(offer.record->source().ip) == kRemoteAddress;
    });
}

// During a reception, only the peer's own probe may be answered to the peer.
bool Harness::probeWouldReachThePeer(const Source& source) const {
    return receiving_ && peer_ != &source && std::string_view(peer_->ip) == kRemoteAddress;
}

// Hands one record to the receiving side as the endpoint's data-received
// event, then checks the outcome against the model. Like the event pump, it
// returns an exception that left the handler instead of letting it go on.
std::exception_ptr Harness::deliver(const Record& record, int depth) {
    if (const char* destination = record.destination()) endpoint_.destination = destination;
    endpoint_.datagram = record.datagram;
    const Source& source = record.source();
    const Kind kind = kindOf(record.datagram);
    const bool fromPeer = receiving_ && peer_ == &source;
    if (kind == Kind::Offer) {
        const bool dialogShown =
            std::any_of(offers_.begin(), offers_.end(), [](const Offer& offer) { return offer.dialogShown; });
        offers_.push_back({.record = &record, .depth = depth, .refusedAtOnce = dialogShown});
    }

    events_.lastCompleted.reset();
    std::exception_ptr failure;
    try {
        side_.dataReceived(record.datagram ? static_cast<int>(record.datagram->size()) : -1, source.ip, source.port);
    } catch (const transfer::InOutError&) {
        failure = std::current_exception();
    }
    FUZZ_CHECK(kind == Kind::Offer || !failure, "only an accepted offer can fail");

    // The receiving side holds the datagram in a buffer of fixed size.
    const std::string held = record.datagram.value_or("").substr(0, transfer::wire::kReceiveBufferSize);
    switch (kind) {
        case Kind::Ignored:
            break;
        case Kind::Reply:
            break;
        case Kind::Probe:
            if (!probeWouldReachAWaitingOfferer() && !probeWouldReachThePeer(source)) expectedSent_.push_back("AK");
            break;
        case Kind::Data:
            // A block longer than the buffer is dropped whole, never cut.
            if (fromPeer && record.datagram->size() <= transfer::wire::kReceiveBufferSize) {
                expectedFiles_[receiveName_] += held.substr(2);
                receiveCount_ += static_cast<std::int64_t>(held.size() - 2);
                expectedSent_.push_back("AK");
            }
            break;
        case Kind::Close:
            if (fromPeer) {
                receiving_ = false;
                expectedSent_.push_back("AK");
                FUZZ_CHECK(events_.lastCompleted && events_.lastCompleted->received == receiveCount_,
                           "the completion counts exactly the peer's bytes");
                const std::int32_t announced = events_.lastCompleted->announcedSize;
                const bool sizesAgree = announced == INT32_MAX || receiveCount_ == announced;
                FUZZ_CHECK(sizesAgree == (window_.title == "接收完成!"),
                           "the completion title tells exactly when the bytes differ from the announced size");
                FUZZ_CHECK(window_.title.starts_with("接收完成!"), "a close shows the completion");
            }
            break;
        case Kind::Offer:
            finishOffer(source, failure != nullptr);
            break;
    }
    checkState();
    return failure;
}

void Harness::finishOffer(const Source& source, bool failed) {
    const Offer offer = offers_.back();
    offers_.pop_back();
    if (offer.refusedAtOnce) {
        FUZZ_CHECK(!offer.dialogShown && !failed, "an offer while a save dialog is shown is refused at once");
        expectedSent_.push_back("NK");
        return;
    }
    FUZZ_CHECK(offer.dialogShown, "every other offer shows the save dialog");
    if (failed) {
        FUZZ_CHECK(offer.mayFail, "an offer fails only when its file cannot be made");
        return;  // no reply after a failed operation
    }
    if (!offer.acceptedName) {
        expectedSent_.push_back("NK");
        return;
    }
    receiving_ = true;
    peer_ = &source;
    receiveName_ = *offer.acceptedName;
    receiveCount_ = 0;
    expectedFiles_[receiveName_].clear();  // made anew, or emptied
    expectedSent_.push_back("AK");
}

// The save dialog: first the nested event the input asks for, then the answer.
std::optional<fs::path> Harness::saveDialog(const std::string& suggestion) {
    FUZZ_CHECK(suggestion.find('/') == std::string::npos, "a suggested name has no \"/\"");
    FUZZ_CHECK(suggestion.find('\0') == std::string::npos, "a suggested name has no zero byte");
    FUZZ_CHECK(suggestion != "." && suggestion != "..", "a suggested name is never \".\" or \"..\"");
    FUZZ_CHECK(fuzz::isValidUtf8(suggestion), "a suggested name is valid UTF-8");
    FUZZ_CHECK(!offers_.empty() && !offers_.back().dialogShown, "one save dialog per offer");

    const std::size_t index = offers_.size() - 1;  // offers_ grows with nested offers
    offers_[index].dialogShown = true;
    // An unfinished reception has ended before the dialog shows.
    receiving_ = false;
    checkState();

    const Record& record = *offers_[index].record;
    if (record.nestsNext() && offers_[index].depth < kMaxNesting) {
        if (std::optional<Record> nested = records_.next()) {
            if (std::exception_ptr failure = deliverAsOften(*nested, offers_[index].depth + 1)) {
                // The event pump ends the dialog and the failure leaves from it.
                offers_[index].mayFail = true;
                std::rethrow_exception(failure);
            }
        }
    }
    if (record.cancelsDialog()) return std::nullopt;
    std::string name = record.fixedName() != nullptr ? record.fixedName() : suggestion;
    if (name.empty()) name = kFixedNames[0];
    offers_[index].acceptedName = name;
    offers_[index].mayFail = name.size() > kLongestFileName;
    return scratch_.path() / name;
}

void Harness::checkState() const {
    FUZZ_CHECK(endpoint_.sent == expectedSent_, "exactly the replies the protocol asks for, in order");
    FUZZ_CHECK(side_.receiving() == receiving_, "a reception is open exactly after an accepted offer");
    FUZZ_CHECK(scratch_.openDescriptors() == (receiving_ ? 1 : 0),
               "one receive file is open during a reception, none otherwise");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ScratchFolder scratch;
    scratch.empty();
    Harness(scratch, {data, size}).run();
    return 0;
}
