// The program's UDP endpoint: one IPv4 socket bound on all local addresses,
// which raises a data-received event for every datagram and sends messages to
// RemoteHost at RemotePort.
//
// The ways a datagram gets in (the socket notifier, runs of direct receives,
// the brief poll and the blocking receive of a wait) and what each buys are
// told in docs/architecture.md.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/time.h>

#include <QSocketNotifier>
#include <QTimer>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/host_name_lookups.h"
#include "platform/poll_before_sleep.h"
#include "transfer/unique_fd.h"
#include "transfer/clock.h"
#include "transfer/endpoint_ops.h"
#include "transfer/wire.h"

class EventPump;

class TNMUDP final : public transfer::EndpointOps {
public:
    // NumberBytes (-1 after a failed read), FromIP ("a.b.c.d"), Port.
    using DataReceived = std::function<void(int numberBytes, const std::string& fromIP, int port)>;

    // Creates the socket and binds it to 0.0.0.0 at localPort (0: any free
    // port). Raises UDPSockError "Unknown Error No. <errno>" when no socket can
    // be created; a failed bind is kept in bindError() and the endpoint works
    // on, unbound. Host names are looked up with `resolver`.
    TNMUDP(EventPump& pump, int localPort, HostNameLookups::Resolver resolver = HostNameLookups::systemResolver);
    ~TNMUDP();
    TNMUDP(const TNMUDP&) = delete;
    TNMUDP& operator=(const TNMUDP&) = delete;

    void setOnDataReceived(DataReceived handler) { onDataReceived_ = std::move(handler); }

    int LocalPort() const noexcept { return localPort_; }
    // The port the socket is bound to, or 0 when the bind failed.
    int boundPort() const;
    // The errno of a failed bind, 0 when the socket is bound.
    int bindError() const noexcept { return bindError_; }

    std::string RemoteHost = "127.0.0.1";
    int RemotePort = transfer::wire::kPort;

    void setRemoteHost(const std::string& host) override { RemoteHost = host; }
    void setRemotePort(int port) override { RemotePort = port; }
    void send(std::string_view message) override;
    // Sends one datagram to ip:port (an address "a.b.c.d"), leaving RemoteHost,
    // RemotePort and the address last sent to as they are: an answer to a
    // datagram's source that is no part of a send. Lost without notice when
    // it cannot go out.
    void sendTo(const std::string& ip, int port, std::string_view message) override;
    // Sends the bytes as one datagram to a broadcast address ("a.b.c.d"), as
    // sendTo does. The socket may broadcast only for this send: a host typed
    // in the IP box that is a broadcast address stays refused, as it always was.
    void broadcastTo(const std::string& ip, int port, std::string_view message);
    int read(std::span<char> buffer) override;
    std::optional<transfer::Clock::time_point> arrivalTime() const override;
    std::optional<std::string> lastDestination() const override;
    std::optional<std::string> remoteAddress() const override;
    void handleWaitingDatagrams() override;

    // The errno of the last datagram the system refused to send (no route to
    // the host, say); 0 once one has gone out since. send() itself takes a
    // refused datagram as one lost on the way, which the sending side's wait
    // notices like any other; a caller that can say why reads it here.
    int lastSendError() const noexcept { return lastSendError_; }
    int lastSendRefusal() const override;

    // The datagram buffer holds this many bytes; a longer datagram is a failed read.
    static constexpr std::size_t kBufferSize = 2048;
    // A receive takes up to this many waiting datagrams in one system call.
    static constexpr std::size_t kBatch = 16;

    // How long a direct receive waits for the next datagram of a transfer
    // before the wait goes back to the event loop.
    static constexpr timeval kDirectReceiveTimeout{0, 2000};

    // How often a wait for a host-name lookup looks whether it has ended.
    static constexpr std::chrono::milliseconds kLookupPoll{10};

private:
    class ReceivingSuspended;

    void onReadable();
    bool receiveDirectly();
    bool pollBriefly();
    bool receiveUnlessStreamReady();
    bool receiveDatagrams(int flags);
    bool takeFromSocket(int flags);
    void takeArrivalTimes();
    void handleTaken();
    void handleNext();
    in_addr resolveRemoteHost();
    in_addr lookUpHostName(const std::string& name);

    EventPump& pump_;
    int localPort_;
    UniqueFd socket_;
    int bindError_ = 0;
    std::unique_ptr<QSocketNotifier> notifier_;
    DataReceived onDataReceived_;
    // The datagrams of the last receive, handled in order: taken_ of them,
    // the first next_ of which have been handled. read() gives current_.
    std::array<std::array<char, kBufferSize>, kBatch> buffers_{};
    std::array<int, kBatch> lengths_{};
    std::array<sockaddr_in, kBatch> sources_{};
    // The receive call's view of them, set up once.
    std::array<iovec, kBatch> parts_{};
    std::array<mmsghdr, kBatch> headers_{};
    // The system's receive time of each (SO_TIMESTAMPNS), and when it reached
    // the socket on the steady clock.
    struct alignas(cmsghdr) Control {
        std::array<char, CMSG_SPACE(sizeof(timespec))> bytes;
    };
    std::array<Control, kBatch> controls_{};
    std::array<std::optional<std::chrono::steady_clock::time_point>, kBatch> arrivals_{};
    // The steady clock's time less the system's (wall) clock at the last
    // receive, which turns a receive time into a steady one.
    std::optional<std::chrono::nanoseconds> clockOffset_;
    std::size_t taken_ = 0;
    std::size_t next_ = 0;
    std::size_t current_ = 0;
    // Handles datagrams left over when a handler failed or runs a dialog.
    QTimer leftOver_;
    PollBeforeSleep pollBeforeSleep_;
    // The UDP socket and the pump's watched streams, for one poll.
    std::vector<pollfd> waitedOn_;
    bool severalProcessors_;  // this process may run on more than one (its affinity when made)
    HostNameLookups lookups_;
    // While a host-name lookup is waited for, no datagram is received: they
    // wait in the socket, so that none can start a lookup of its own inside
    // the wait, and so on ever deeper. Counts the waits.
    int receivingSuspended_ = 0;
    std::optional<in_addr> lastDestination_;
    std::string lastDestinationText_;
    int lastSendError_ = 0;
    // The last numeric RemoteHost and its address: reading the same text
    // gives the same address, so it is read once, not for every datagram.
    std::string numericHost_;
    in_addr numericAddress_{};
    // The last source address and its text: a transfer's datagrams all come
    // from one peer, so the text is made once, not for every datagram.
    in_addr lastSource_{};
    std::string lastSourceText_;
};
