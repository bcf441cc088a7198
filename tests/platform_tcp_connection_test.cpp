// The fast mode's TCP listener and connection on 127.0.0.1, through the
// program's event processing, with both real sessions at their ends.
#include "platform/fast/tcp_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "platform/event_pump.h"
#include "transfer/unique_fd.h"
#include "tests/socket_support.h"
#include "tests/test_support.h"
#include "tests/transfer_fakes.h"
#include "transfer/fast/receiver.h"
#include "transfer/fast/sender.h"

namespace {

using namespace std::chrono_literals;
using test_support::processEventsUntil;
using transfer::FastReceiver;
using transfer::FastSender;
using transfer::SendOutcome;

class AdmitAll : public transfer::AdmissionPolicy {
public:
    transfer::Admission admit(const transfer::OfferQuery&) override { return transfer::Admission::admit(); }
};

// A plain socket of a test, connecting to 127.0.0.1 at `port`: blocking
// until it is connected, or started without waiting.
UniqueFd rawConnection(int port, bool wait = true) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && wait) return {};
    return fd;
}

int portOf(const UniqueFd& fd) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
}

// A socket bound on loopback, listening with this backlog (none when < 0),
// that never accepts.
UniqueFd loopbackSocket(int backlog) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local);
    if (backlog >= 0) ::listen(fd.get(), backlog);
    return fd;
}

class TcpTransfer : public test_support::ScratchFolderTest {
protected:
    std::vector<std::string> reported_;
    EventPump pump_{[this](const std::string& text) { reported_.push_back(text); }};
    transfer::fakes::FakeClock unused_;  // the windows' waits are not used here
    transfer::fakes::ScriptedWindow senderWindow_{unused_};
    transfer::fakes::ScriptedWindow receiverWindow_{unused_};
    transfer::fakes::RecordedEvents events_;
    AdmitAll policy_;
    // The receiving copy keeps its first connection and its session.
    std::unique_ptr<FastReceiver> receiver_;
    std::unique_ptr<TcpConnection> accepted_;
    TcpListener listener_{pump_, 0,
                          [this](std::unique_ptr<TcpConnection> connection) {
                              if (accepted_) return;
                              accepted_ = std::move(connection);
                              receiver_ = std::make_unique<FastReceiver>(receiverWindow_, *accepted_, policy_, events_,
                                                                         transfer::steadyClock(), accepted_->peer(),
                                                                         FastReceiver::Settings{});
                              accepted_->attach(*receiver_);
                          },
                          "127.0.0.1"};
};

TEST_F(TcpTransfer, MovesAFileWholeAndChecked) {
    const std::string bytes = transfer::fakes::pattern(4 * 1024 * 1024 + 3);
    const auto file = folder_ / "source.bin";
    const auto saved = folder_ / "saved.bin";
    test_support::writeFile(file, bytes);
    receiverWindow_.saveAnswers.push_back({saved, {}});

    auto connection = TcpConnection::connectTo(pump_, "127.0.0.1", listener_.port());
    FastSender sender(senderWindow_, *connection, transfer::steadyClock(), transfer::singleFile(file), {});
    connection->attach(sender);
    sender.start();
    ASSERT_TRUE(processEventsUntil([&] { return sender.finished() && receiver_ && receiver_->finished(); }, 30000));

    EXPECT_EQ(sender.outcome().result, SendOutcome::Result::Completed) << sender.outcome().errorText();
    EXPECT_EQ(sender.outcome().bytesSent, std::ssize(bytes));
    EXPECT_TRUE(test_support::readFile(saved) == bytes);
    const std::string size = std::to_string(bytes.size());
    EXPECT_EQ(events_.log, (std::vector<std::string>{"offer source.bin " + size + " from 127.0.0.1",
                                                     "saving " + saved.string(), "completed " + size + "/" + size}));
    EXPECT_EQ(senderWindow_.statusTexts.back(), "傳送完成!");
    EXPECT_EQ(receiverWindow_.statusTexts.back(), "接收完成!");
    EXPECT_FALSE(connection->isOpen());
    EXPECT_FALSE(accepted_->isOpen());
    EXPECT_TRUE(reported_.empty());
}

// A header over its type's cap closes the connection before the body is
// read: the peer's next bytes meet a closed connection, and the program is
// told.
TEST_F(TcpTransfer, AnOversizedFrameClosesTheConnection) {
    const UniqueFd peer = rawConnection(listener_.port());
    ASSERT_TRUE(peer);
    const char header[] = {1, 0, 0x20, 0, 0};  // an offer of 2 MiB
    ASSERT_EQ(::send(peer.get(), header, sizeof header, MSG_NOSIGNAL), 5);
    ASSERT_TRUE(processEventsUntil([&] { return receiver_ && receiver_->finished(); }));
    char byte = 0;
    EXPECT_LE(::recv(peer.get(), &byte, 1, 0), 0);
    EXPECT_TRUE(receiverWindow_.saveCalls.empty());
    EXPECT_EQ(events_.log, std::vector<std::string>{"broken frames from 127.0.0.1"});
    EXPECT_TRUE(reported_.empty());
}

// The port at one end of a connected TCP socket of this process.
int endPort(int fd, bool peer) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const int got = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                         : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return got == 0 && address.sin_family == AF_INET ? ntohs(address.sin_port) : 0;
}

// Both ends send a small frame (a digest after the file's data, a verdict)
// at once instead of holding it for the ACK of what went before.
TEST_F(TcpTransfer, BothEndsSendSmallFramesWithoutWaitingForAnAck) {
    auto connection = TcpConnection::connectTo(pump_, "127.0.0.1", listener_.port());
    ASSERT_TRUE(processEventsUntil([&] { return accepted_ != nullptr; }));
    std::vector<int> ends;  // this process's sockets of the connection, both ends
    for (int fd = 0; fd < 1024; ++fd) {
        int type = 0;
        socklen_t length = sizeof type;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) continue;
        if (endPort(fd, true) == listener_.port() || endPort(fd, false) == listener_.port()) ends.push_back(fd);
    }
    ends.erase(std::remove_if(ends.begin(), ends.end(), [](int fd) { return endPort(fd, true) == 0; }), ends.end());
    ASSERT_EQ(ends.size(), 2U);
    for (const int fd : ends) {
        int noDelay = 0;
        socklen_t length = sizeof noDelay;
        ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
        EXPECT_NE(noDelay, 0) << "socket " << fd;
    }
}

TEST_F(TcpTransfer, ConnectingToAClosedPortFailsAtOnce) {
    int port = 0;
    {
        const UniqueFd unused = loopbackSocket(-1);
        port = portOf(unused);
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(TcpConnection::connectTo(pump_, "127.0.0.1", port), TcpError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, TcpConnection::kConnectTimeout);
}

// A listener whose queue is full drops the handshake: the connect gives up
// at its timeout.
TEST_F(TcpTransfer, AConnectionNotMadeInTimeFailsAtTheTimeout) {
    const UniqueFd full = loopbackSocket(0);
    const int port = portOf(full);
    std::vector<UniqueFd> waiting;
    for (int i = 0; i < 2; ++i) waiting.push_back(rawConnection(port, false));  // the queue is full

    const auto timeout = 500ms;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(TcpConnection::connectTo(pump_, "127.0.0.1", port, timeout), TcpError);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, timeout);
    EXPECT_LT(took, timeout + 5s);
}

}  // namespace
