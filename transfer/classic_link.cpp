#include "transfer/classic_link.h"

#include <cstring>
#include <utility>

#include "transfer/errors.h"
#include "transfer/names.h"
#include "transfer/scoped_value.h"
#include "transfer/texts.h"

namespace transfer {

namespace {

// The time taken for a block whose reply came within the clock's resolution:
// a rate needs a duration above zero, and this one (10 µs) gives the very
// large rate such a block really had, where zero would divide by zero.
constexpr double kShortestBlockSeconds = 0.00001;

// The file's blocks in order, each as a "DA" message, up to the file's current
// end, so that a file that grows or shrinks meanwhile is followed. The size is
// asked anew only when the read position reaches the size seen last, or when
// a read comes back short: a file that shrank below the position shows as a
// read of nothing, and is then asked about before nothing is sent. That saves
// a system call for every block and sends what asking before every block
// would.
class BlockReader {
public:
    explicit BlockReader(BinaryFile& file) : file_(file) {}

    // The next block into `message`; false at the file's end.
    bool next(std::string& message) {
        if (file_.position() >= knownSize_) {
            knownSize_ = file_.size();
            if (file_.position() >= knownSize_) return false;
        }
        const std::size_t k = file_.read(block_);
        if (k < block_.size()) {
            knownSize_ = file_.position();
            if (k == 0 && file_.atEnd()) return false;
        }
        wire::encodeData(message, {block_.data(), k});
        return true;
    }

private:
    BinaryFile& file_;
    std::array<char, wire::kBlockSize> block_{};
    std::int64_t knownSize_ = 0;
};

// The numbered titles of one file of several, for as long as it is sent; a
// single file keeps the window's own titles.
class NumberedScope {
public:
    NumberedScope(std::optional<NumberedTitles>& slot, WindowOps& window, std::size_t number, std::size_t count)
        : slot_(slot) {
        if (count > 1) slot_.emplace(window, number, count);
    }
    ~NumberedScope() { slot_.reset(); }
    NumberedScope(const NumberedScope&) = delete;
    NumberedScope& operator=(const NumberedScope&) = delete;

private:
    std::optional<NumberedTitles>& slot_;
};

}  // namespace

void handDatagram(EndpointOps& endpoint, std::string_view message, bool failWhenRefused) {
    endpoint.send(message);
    if (!failWhenRefused) return;
    if (const int error = endpoint.lastSendRefusal()) throw SendRefused(std::strerror(error));
}

void addFileOutcome(SendOutcome& set, const SendOutcome& file, std::int64_t foundSize) {
    set.result = file.result;
    set.mode = file.mode;
    set.step = file.step;
    set.block = file.block;
    set.error = file.error;
    set.file = file.file;
    set.size += file.size - foundSize;
    set.bytesSent += file.bytesSent;
    set.elapsed += file.elapsed;
}

ClassicLink::ClassicLink(WindowOps& window, EndpointOps& endpoint, Clock& clock, Settings settings,
                         std::optional<FileIdentity>& beingSent)
    : window_(window), endpoint_(endpoint), clock_(clock), settings_(std::move(settings)), beingSent_(beingSent) {}

std::optional<OpenedFile> ClassicLink::open(const SetEntry& entry, const std::string& host, Clock& clock,
                                            SendOutcome& outcome) {
    outcome.file = entry.source;
    outcome.host = host;
    OpenedFile opened;
    try {
        opened.file = BinaryFile::openForReading(entry.source);
        outcome.size = opened.file.size();
    } catch (const Exception&) {
        // Nothing of it was sent: its title stays as it is.
        outcome.result = SendOutcome::Result::Failed;
        outcome.error = std::current_exception();
        return std::nullopt;
    }
    opened.outcome = outcome;
    opened.start = clock.now();
    return opened;
}

void ClassicLink::send(const FileSet& files, OpenedFile first, SendOutcome& set, SendEvents* events) {
    const std::size_t count = files.files.size();
    for (std::size_t index = 0; index < count; ++index) {
        const SetEntry& entry = files.files[index];
        SendOutcome one;
        {
            const NumberedScope numbered(numbered_, window_, index + 1, count);
            if (index == 0) {
                // The unnumbered 尋找對方! of the fast probe already stands
                // for a single file; a set numbers it.
                one = sendOpened(first, entry, count == 1);
            } else {
                if (events) events->fileStarted(entry, index, count);
                if (auto opened = open(entry, set.host, clock_, one)) one = sendOpened(*opened, entry, false);
            }
        }
        addFileOutcome(set, one, entry.size);
        if (events) events->fileEnded(entry, index, one);
        if (!one.completed()) break;
        ++set.filesSent;
    }
}

// From here on, every way out closes the file and ends the send of it.
SendOutcome ClassicLink::sendOpened(OpenedFile& opened, const SetEntry& entry, bool titled) {
    SendOutcome outcome = std::move(opened.outcome);
    const ScopedValue<FileIdentity> source(beingSent_, opened.file.identity());
    try {
        transferFile(opened.file, names::wireNameForPath(entry.source), outcome, titled);
    } catch (const Exception&) {
        outcome.result = SendOutcome::Result::Failed;
        outcome.error = std::current_exception();
    } catch (...) {
        window_.setStatusText(texts::kSendFailed);
        throw;  // the file closes as it goes out of scope
    }
    opened.file = BinaryFile{};
    outcome.elapsed = clock_.now() - opened.start;
    return outcome;
}

void ClassicLink::transferFile(BinaryFile& file, const std::string& wireName, SendOutcome& outcome, bool titled) {
    if (!titled) titles().setStatusText(texts::kLookingForPeer);
    outcome.step = SendStep::Probe;
    if (!request(wire::encodeProbe(), settings_.limits.probe, outcome)) return;

    titles().setStatusText(texts::kSendingFile + outcome.file.filename().string());
    outcome.step = SendStep::Offer;
    if (!request(wire::encodeOffer(wire::announcedSize(outcome.size), wireName), settings_.limits.offer, outcome,
                 false))
        return;

    if (!sendBlocks(file, outcome)) return;
    outcome.step = SendStep::Close;
    if (!request(wire::encodeClose(wireName), settings_.limits.close, outcome)) return;
    outcome.step = SendStep::None;
    outcome.result = SendOutcome::Result::Completed;
}

// Each block after the first is read while the one before it travels and is
// acknowledged: the read then costs nothing between an "AK" and the next
// block. An end found that way is asked about again after the "AK", so that
// the file's end is still the one it has when the last block was answered.
bool ClassicLink::sendBlocks(BinaryFile& file, SendOutcome& outcome) {
    BlockReader blocks(file);
    std::string message;
    std::string following;
    message.reserve(wire::kTagSize + wire::kBlockSize);
    following.reserve(wire::kTagSize + wire::kBlockSize);
    outcome.step = SendStep::Block;
    bool more = blocks.next(message);
    while (more) {
        const std::size_t k = message.size() - wire::kTagSize;
        ++outcome.block;
        endpoint_.handleWaitingDatagrams();
        ReplyCode = Reply::None;
        handRequest(message, true);
        more = blocks.next(following);
        awaitReply(settings_.limits.block);

        // The rate of this block alone, from hand-over to the end of its wait.
        double seconds = std::chrono::duration<double>(clock_.now() - requestSent_).count();
        if (seconds == 0) seconds = kShortestBlockSeconds;
        const double rate = static_cast<double>(k) / (seconds * 1024);
        if (ReplyCode != Reply::Accepted) {
            noteUnaccepted(outcome);
            return false;
        }
        outcome.bytesSent += static_cast<std::int64_t>(k);
        showProgress(outcome.bytesSent, outcome.size, rate);
        if (!more) more = blocks.next(following);
        std::swap(message, following);
    }
    outcome.block = 0;
    return true;
}

// Replies carry no reference to their request, so only a reply that comes
// after the request counts: the datagrams that came before it (a duplicated
// "AK" of the previous request, say) are handled first, then the reply is
// reset. Reset before the hand-over: a reply recorded while the endpoint
// itself handles events (a host-name lookup) counts.
bool ClassicLink::request(std::string_view message, std::chrono::milliseconds limit, SendOutcome& outcome,
                          bool roundTrip) {
    endpoint_.handleWaitingDatagrams();
    ReplyCode = Reply::None;
    handRequest(message, roundTrip);
    awaitReply(limit);
    if (ReplyCode == Reply::Accepted) return true;
    noteUnaccepted(outcome);
    return false;
}

void ClassicLink::handRequest(std::string_view message, bool roundTrip) {
    roundTripRequest_ = roundTrip;
    requestSent_ = clock_.now();
    handDatagram(endpoint_, message, settings_.failWhenRefused);
}

// A reply's time is when it reached the socket, as the system stamped it,
// or else now, which can only be later. Its request left at requestSent_, so
// a reply that came before cannot be its answer: a copy of the last answer
// that came right behind it, say, taken only after the request went out.
// Nor can one that comes much sooner than the path allows: the shortest
// round trip of this send so far is an upper bound of the path's, and a
// reply in less than a quarter of it is taken for a copy. That is judged
// only after kRoundTripsToJudge round trips: the first ones are often much
// longer (a first contact resolves the address, a peer just out of its save
// dialog or a busy machine is slow to answer), and a real answer must never
// be ignored, as nothing would answer that block again. Measured over veth,
// loopback and a loaded machine, no round trip after the eighth was shorter
// than 1/1.4 of the shortest before it; after the third, 1/2.3. But a window
// just started under sanitizers beside a dozen busy processes can answer its
// probe and first several blocks more than four times slower than the next
// (a send stopped that way after eight blocks): the judgement waits for a
// path warmed up by many more blocks.
void ClassicLink::replyArrived(Reply reply) noexcept {
    const auto stamped = endpoint_.arrivalTime();
    const auto at = stamped ? *stamped : clock_.now();
    if (at < requestSent_) return;
    const auto took = at - requestSent_;
    if (roundTrips_ >= kRoundTripsToJudge && took * kTooSoonFactor < shortestRoundTrip_) return;
    ReplyCode = reply;
    replyTime_ = at;
}

void ClassicLink::noteUnaccepted(SendOutcome& outcome) const {
    outcome.result = ReplyCode == Reply::Refused ? SendOutcome::Result::Refused : SendOutcome::Result::Unanswered;
}

// Waits until a reply is handed over or the limit has passed (waitUntil).
void ClassicLink::awaitReply(std::chrono::milliseconds limit) {
    waitUntil(window_, clock_, clock_.now() + limit, [this] { return ReplyCode != Reply::None; });
    if (ReplyCode != Reply::Accepted || !roundTripRequest_) return;
    ++roundTrips_;
    shortestRoundTrip_ = std::min(shortestRoundTrip_, std::chrono::nanoseconds(replyTime_ - requestSent_));
}

void ClassicLink::showProgress(std::int64_t sent, std::int64_t size, double rate) {
    // A file that was empty when opened and grew has no percentage to show.
    if (size == 0) return;
    titles().setProgress(Progress::sending(sent, size, rate, settings_.decimalSeparator));
}

}  // namespace transfer
