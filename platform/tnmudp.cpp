#include "platform/tnmudp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "platform/event_pump.h"
#include "transfer/errors.h"

using transfer::UDPSockError;

namespace {

// Whether this process may run on more than one processor.
bool mayRunOnSeveralProcessors() {
    cpu_set_t processors;
    CPU_ZERO(&processors);
    if (::sched_getaffinity(0, sizeof processors, &processors) != 0) return true;
    return CPU_COUNT(&processors) > 1;
}

// "a.b.c.d" for an IPv4 address in network byte order.
std::string formatIPv4(in_addr address) {
    const auto* b = reinterpret_cast<const unsigned char*>(&address.s_addr);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

}  // namespace

TNMUDP::TNMUDP(EventPump& pump, int localPort, HostNameLookups::Resolver resolver)
    : pump_(pump),
      localPort_(localPort),
      severalProcessors_(mayRunOnSeveralProcessors()),
      lookups_(std::move(resolver)) {
    // A blocking socket with a short receive timeout: a wait for the next
    // datagram of a transfer, once its brief poll has found nothing, blocks
    // in one receive call rather than in poll() and a receive (see
    // EventPump). Every other read and every send says MSG_DONTWAIT.
    socket_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket_) throw UDPSockError("Unknown Error No. " + std::to_string(errno));
    const timeval receiveTimeout = kDirectReceiveTimeout;
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &receiveTimeout, sizeof receiveTimeout);
    // The system stamps each datagram when it reaches the socket, which tells
    // the sending side whether a reply came before its request left (see
    // SendingSide::replyArrived). Without stamps, a reply counts from when it
    // is handled.
    const int on = 1;
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<std::uint16_t>(localPort));
    if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) bindError_ = errno;

    for (std::size_t i = 0; i < kBatch; ++i) {
        parts_[i] = {buffers_[i].data(), buffers_[i].size()};
        headers_[i].msg_hdr.msg_iov = &parts_[i];
        headers_[i].msg_hdr.msg_iovlen = 1;
        headers_[i].msg_hdr.msg_name = &sources_[i];
    }
    leftOver_.setSingleShot(true);
    leftOver_.setInterval(0);
    QObject::connect(&leftOver_, &QTimer::timeout, &leftOver_, [this] {
        pump_.dispatch([this] { handleWaitingDatagrams(); });
        // Skipped while an exception is on its way out: tried again after it.
        if (next_ < taken_) leftOver_.start();
    });
    notifier_ = std::make_unique<QSocketNotifier>(socket_.get(), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { onReadable(); });
    pump_.setDirectSource([this] { return receiveDirectly(); });
}

TNMUDP::~TNMUDP() { pump_.setDirectSource({}); }

// The socket has a datagram: the datagrams waiting are read and handled as
// their own event. At the main loop, the datagrams that follow them closely
// (the next blocks of a transfer) are then received directly for up to a frame.
void TNMUDP::onReadable() {
    if (receivingSuspended_ > 0) return;
    pump_.dispatch([this] { receiveDatagrams(MSG_DONTWAIT); });
    pump_.receiveFollowingDatagrams();
}

// Waits up to the socket's short receive timeout for a datagram and handles
// it with any that came with it; false when none came.
bool TNMUDP::receiveDirectly() {
    if (receivingSuspended_ > 0) return false;
    bool received = false;
    pump_.dispatch([&] {
        received = pollBriefly() || (pump_.watchedStreams().empty() ? receiveDatagrams(0) : receiveUnlessStreamReady());
    });
    return received;
}

// With TCP streams open (the fast mode's listener, its connections), the
// receive waits on them too, so that a connection made or an offer's bytes
// are handed on by the event loop at once rather than after the timeout.
// One poll and a receive that does not wait, where the streams' absence
// needs only the receive.
bool TNMUDP::receiveUnlessStreamReady() {
    if (next_ < taken_) return receiveDatagrams(MSG_DONTWAIT);
    waitedOn_.assign(1, pollfd{socket_.get(), POLLIN, 0});
    for (const int fd : pump_.watchedStreams()) waitedOn_.push_back(pollfd{fd, POLLIN, 0});
    const timespec timeout{kDirectReceiveTimeout.tv_sec, kDirectReceiveTimeout.tv_usec * 1000};
    if (::ppoll(waitedOn_.data(), waitedOn_.size(), &timeout, nullptr) <= 0) return false;
    if ((waitedOn_.front().revents & (POLLIN | POLLERR)) == 0) return false;
    return receiveDatagrams(MSG_DONTWAIT);
}

// Looks at the socket again and again for a few microseconds before the wait
// sleeps. A peer on this same processor runs only when this copy hands the
// processor over (sched_yield), which it does after its first look and then
// after every few: each hand-over is a system call that delays the look after
// it, which costs most when the peer answers from another processor.
bool TNMUDP::pollBriefly() {
    if (!pollBeforeSleep_.shouldPoll()) return false;
    if (next_ == taken_ && !takeFromSocket(MSG_DONTWAIT)) {
        using Clock = std::chrono::steady_clock;
        auto now = Clock::now();
        const auto end = now + PollBeforeSleep::kPollTime;
        bool found = false;
        bool handedOver = false;
        for (int look = 0; !found && now < end; ++look) {
            if (look % PollBeforeSleep::kLooksPerYield == 0) {
                ::sched_yield();
                const auto after = Clock::now();
                handedOver = handedOver || after - now > PollBeforeSleep::kHandOverThatRan;
                now = after;
            }
            found = takeFromSocket(MSG_DONTWAIT);
            if (!found) now = Clock::now();
        }
        // A datagram there at the first look would have been taken as fast
        // without the poll: that look counts neither way. On a single
        // processor, one that came while another task ran here (the peer)
        // would have come as fast to a sleep, which hands the processor over
        // for less. With more processors, such a poll counts as one that
        // helped: both sides stay runnable, and the scheduler soon moves one
        // to a processor of its own, where the poll finds each datagram
        // without handing over.
        pollBeforeSleep_.polled(found && (severalProcessors_ || !handedOver));
        if (!found) return false;
    }
    handleTaken();
    return true;
}

int TNMUDP::boundPort() const {
    if (bindError_ != 0) return 0;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
    return ntohs(local.sin_port);
}

// Takes every datagram waiting and raises the data-received event for each,
// in order; false when there was none. Datagrams left from an earlier receive
// go first, so that the order stays that of their arrival.
bool TNMUDP::receiveDatagrams(int flags) {
    if (next_ == taken_ && !takeFromSocket(flags)) return false;
    handleTaken();
    return true;
}

// One system call takes the first datagram (waiting for it unless flags say
// MSG_DONTWAIT) and every one already queued behind it (MSG_WAITFORONE), so
// that a reply and a copy of it that came with it are handled together and
// the copy cannot pass for the reply to a later request.
bool TNMUDP::takeFromSocket(int flags) {
    // The call writes each source's and receive time's length; they must hold
    // the room given.
    for (std::size_t i = 0; i < kBatch; ++i) {
        headers_[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        headers_[i].msg_hdr.msg_control = controls_[i].bytes.data();
        headers_[i].msg_hdr.msg_controllen = controls_[i].bytes.size();
    }
    // MSG_TRUNC makes each length the datagram's real one, so that an
    // over-long datagram is recognised instead of silently cut.
    const int n = ::recvmmsg(socket_.get(), headers_.data(), kBatch, MSG_TRUNC | MSG_WAITFORONE | flags, nullptr);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
    next_ = 0;
    if (n <= 0) {
        // The system reported an error for the datagram: a failed read.
        taken_ = 1;
        lengths_[0] = -1;
        return true;
    }
    taken_ = static_cast<std::size_t>(n);
    for (std::size_t i = 0; i < taken_; ++i) {
        const bool fits = headers_[i].msg_len <= kBufferSize && (headers_[i].msg_hdr.msg_flags & MSG_TRUNC) == 0;
        lengths_[i] = fits ? static_cast<int>(headers_[i].msg_len) : -1;
    }
    takeArrivalTimes();
    return true;
}

// Turns the receive times of the datagrams just taken into steady times. The
// system stamps them on its wall clock, which may be set or slewed: when the
// difference between the two clocks moved by more than a slew could since
// the last receive, the wall clock was set meanwhile, maybe between a stamp
// and now, and this batch has no times. A time is never later than now.
void TNMUDP::takeArrivalTimes() {
    timespec wall{};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    const auto now = std::chrono::steady_clock::now();
    const auto offset =
        now.time_since_epoch() - (std::chrono::seconds(wall.tv_sec) + std::chrono::nanoseconds(wall.tv_nsec));
    constexpr std::chrono::nanoseconds kMostSlew = std::chrono::milliseconds(1);
    const bool steadyWall = clockOffset_ && *clockOffset_ - offset < kMostSlew && offset - *clockOffset_ < kMostSlew;
    clockOffset_ = offset;
    for (std::size_t i = 0; i < taken_; ++i) {
        arrivals_[i].reset();
        if (!steadyWall) continue;
        msghdr& header = headers_[i].msg_hdr;
        for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            const auto at =
                std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec) + offset));
            arrivals_[i] = std::min(at, now);
        }
    }
}

// A handler that fails, or runs a dialog, leaves the rest of the datagrams
// taken with its own: a timer set before it runs has them handled from
// whatever event loop runs next, a dialog's among them.
void TNMUDP::handleTaken() {
    while (next_ < taken_) {
        if (next_ + 1 < taken_) leftOver_.start();
        handleNext();
    }
    if (leftOver_.isActive()) leftOver_.stop();
}

void TNMUDP::handleWaitingDatagrams() {
    if (next_ < taken_) handleTaken();
}

void TNMUDP::handleNext() {
    current_ = next_++;
    // A copy of its own for this handler: a nested handler (one run inside a
    // dialog) may change the kept text.
    std::string fromIP;
    int port = 0;
    if (lengths_[current_] >= 0) {
        const sockaddr_in& from = sources_[current_];
        if (lastSourceText_.empty() || from.sin_addr.s_addr != lastSource_.s_addr) {
            lastSource_ = from.sin_addr;
            lastSourceText_ = formatIPv4(from.sin_addr);
        }
        fromIP = lastSourceText_;
        port = ntohs(from.sin_port);
    }
    if (onDataReceived_) onDataReceived_(lengths_[current_], fromIP, port);
}

int TNMUDP::read(std::span<char> buffer) {
    const int length = lengths_[current_];
    if (length < 0) return -1;
    const std::size_t count = std::min(static_cast<std::size_t>(length), buffer.size());
    std::memcpy(buffer.data(), buffers_[current_].data(), count);
    return static_cast<int>(count);
}

void TNMUDP::send(std::string_view message) {
    if (message.empty()) throw transfer::Exception("Invalid stream");
    const in_addr address = resolveRemoteHost();
    if (address.s_addr == htonl(INADDR_ANY)) throw UDPSockError("Null Remote Address");
    if (!lastDestination_ || lastDestination_->s_addr != address.s_addr) {
        lastDestination_ = address;
        lastDestinationText_ = formatIPv4(address);
    }

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = address;
    to.sin_port = htons(static_cast<std::uint16_t>(RemotePort & 0xFFFF));
    // A datagram the system cannot send is lost without notice, like one lost
    // on the way; the sending side's wait for the reply notices either. Why
    // it could not be sent is kept for lastSendError().
    const bool sent = ::sendto(socket_.get(), message.data(), message.size(), MSG_DONTWAIT,
                               reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0;
    lastSendError_ = sent ? 0 : errno;
}

void TNMUDP::sendTo(const std::string& ip, int port, std::string_view message) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    if (message.empty() || ::inet_aton(ip.c_str(), &to.sin_addr) == 0) return;
    to.sin_port = htons(static_cast<std::uint16_t>(port & 0xFFFF));
    ::sendto(socket_.get(), message.data(), message.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
}

void TNMUDP::broadcastTo(const std::string& ip, int port, std::string_view message) {
    int on = 1;
    if (::setsockopt(socket_.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return;
    sendTo(ip, port, message);
    int off = 0;
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_BROADCAST, &off, sizeof off);
}

// A full buffer or a passing lack of memory may be gone by the next send:
// such a datagram counts as lost on the way.
int TNMUDP::lastSendRefusal() const {
    const int error = lastSendError_;
    const bool passing = error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS || error == ENOMEM;
    return passing ? 0 : error;
}

std::optional<transfer::Clock::time_point> TNMUDP::arrivalTime() const {
    if (lengths_[current_] < 0) return std::nullopt;
    return arrivals_[current_];
}

std::optional<std::string> TNMUDP::lastDestination() const {
    if (!lastDestination_) return std::nullopt;
    return lastDestinationText_;
}

std::optional<std::string> TNMUDP::remoteAddress() const {
    in_addr address{};
    if (::inet_aton(RemoteHost.c_str(), &address) == 0) return std::nullopt;
    return formatIPv4(address);
}

// Numeric forms first, the way inet_addr reads them ("127.1", octal, hex),
// then a host-name lookup. A name's answer is kept for a few seconds only, so
// that a change of its address is followed; a numeric form always reads the
// same, so the last one read is kept.
in_addr TNMUDP::resolveRemoteHost() {
    if (!numericHost_.empty() && RemoteHost == numericHost_) return numericAddress_;
    in_addr address{};
    if (::inet_aton(RemoteHost.c_str(), &address) != 0) {
        numericHost_ = RemoteHost;
        numericAddress_ = address;
        return address;
    }
    return lookUpHostName(RemoteHost);
}

class TNMUDP::ReceivingSuspended {
public:
    explicit ReceivingSuspended(TNMUDP& endpoint) : endpoint_(endpoint) {
        if (endpoint_.receivingSuspended_++ == 0) endpoint_.notifier_->setEnabled(false);
    }
    ~ReceivingSuspended() {
        if (--endpoint_.receivingSuspended_ == 0) endpoint_.notifier_->setEnabled(true);
    }
    ReceivingSuspended(const ReceivingSuspended&) = delete;
    ReceivingSuspended& operator=(const ReceivingSuspended&) = delete;

private:
    TNMUDP& endpoint_;
};

// The lookup runs on a thread of its own while this thread handles window
// events; datagrams wait in the socket until it ends. A wait given up (an
// exception from a handler of a window event) leaves the lookup running, and
// the next message to the name takes its answer.
in_addr TNMUDP::lookUpHostName(const std::string& host) {
    const std::string name = host;  // the IP box may change meanwhile
    auto answer = lookups_.answer(name);
    if (!answer) {
        const ReceivingSuspended suspended(*this);
        while (!(answer = lookups_.answer(name))) pump_.waitForEvents(kLookupPoll);
    }
    if (!answer->address) throw UDPSockError("Host Lookup Canceled");
    return *answer->address;
}
