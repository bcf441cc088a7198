// A running copy's fast-mode receptions on 127.0.0.1, met by raw sockets as
// another copy or a stranger would: probes and their answers, which offers
// it takes, and what it closes.
#include "platform/network_copy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/event_pump.h"
#include "platform/tls/tls_session.h"
#include "transfer/fast/short_code.h"
#include "transfer/unique_fd.h"
#include "tests/socket_support.h"
#include "tests/test_support.h"
#include "tests/transfer_fakes.h"
#include "transfer/fast/receive_folder.h"
#include "transfer/fast/wire.h"
#include "transfer/texts.h"

namespace {

using namespace std::chrono_literals;
using namespace transfer;
using test_support::PeerSocket;
using test_support::processEventsUntil;

// The window as a copy that saves every offer in one folder.
class SavingWindow : public WindowOps {
public:
    SavingWindow(EventPump& pump, std::filesystem::path folder) : pump_(pump), folder_(std::move(folder)) {}
    void setStatusText(const std::string&) override {}
    std::string ipText() const override { return "127.0.0.1"; }
    std::optional<std::filesystem::path> chooseFileToSend(const std::string&) override { return std::nullopt; }
    std::optional<std::filesystem::path> chooseSaveLocation(const std::string&, const std::string& name) override {
        return folder_ / name;
    }
    void waitForEvents(std::chrono::nanoseconds maxWait) override { pump_.waitForEvents(maxWait); }

private:
    EventPump& pump_;
    std::filesystem::path folder_;
};

// A TCP connection of a test to the copy, read without blocking.
class TcpPeer {
public:
    // Connects from `from`, an address of the loopback network.
    explicit TcpPeer(int port, const char* from = "127.0.0.1") : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (::inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
            ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
            throw std::runtime_error("cannot bind");
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
            throw std::runtime_error("cannot connect");
    }
    void send(const std::string& bytes) const { ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    int fd() const { return fd_.get(); }
    // What the copy sent within the guard time, "" once it closed the
    // connection; nothing when it sent nothing and kept it open.
    std::optional<std::string> receive(int guardMs) const {
        std::optional<std::string> got;
        processEventsUntil(
            [&] {
                char buffer[4096];
                const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
                if (n >= 0) got = std::string(buffer, static_cast<std::size_t>(n));
                return got.has_value();
            },
            guardMs);
        return got;
    }

private:
    UniqueFd fd_;
};

// A copy of this version on the same installation: TLS with the receiving
// copy's own key (so that no one is asked about it), then the short code's
// three frames, then whatever the test sends, inside TLS.
class SecureTcpPeer {
public:
    SecureTcpPeer(int port, const std::filesystem::path& keyFolder)
        : plain_(port), identity_(platform::tls::Identity::loadOrCreate(keyFolder)), context_(identity_) {
        ::fcntl(plain_.fd(), F_SETFL, ::fcntl(plain_.fd(), F_GETFL) | O_NONBLOCK);
        session_.emplace(context_, plain_.fd(), platform::tls::TlsRole::Connecting);
        if (!processEventsUntil([&] { return session_->handshake() == platform::tls::TlsWait::None; }))
            throw std::runtime_error("no handshake");
        fast::CodeNonce nonce{};
        nonce.fill(3);
        fast::ConnectingCode code({}, nonce);
        send(fast::encodeCodeFrame(fast::CodeFrameType::Commitment, code.commitment()));
        std::string answer;
        while (answer.size() < fast::kCodeFrameSize) {
            const auto more = receive(3000);
            if (!more || more->empty()) throw std::runtime_error("no code nonce");
            answer += *more;
        }
        send(fast::encodeCodeFrame(fast::CodeFrameType::Reveal, code.reveal(answer.substr(fast::kHeaderSize))));
    }
    void send(const std::string& bytes) {
        std::string_view left(bytes);
        processEventsUntil([&] {
            left.remove_prefix(session_->write(left).bytes);
            return left.empty();
        });
    }
    // As TcpPeer::receive.
    std::optional<std::string> receive(int guardMs) {
        std::optional<std::string> got;
        std::vector<char> buffer(64 * 1024);
        processEventsUntil(
            [&] {
                const auto read = session_->read(buffer);
                if (read.bytes > 0)
                    got = std::string(buffer.data(), read.bytes);
                else if (read.closed)
                    got = std::string();
                return got.has_value();
            },
            guardMs);
        return got;
    }

private:
    TcpPeer plain_;
    platform::tls::Identity identity_;
    platform::tls::TlsContext context_;
    std::optional<platform::tls::TlsSession> session_;
};

std::string offerFrame(std::uint64_t nonce) {
    return fast::encodeFrame(fast::Offer{fast::kVersion, 0, nonce, 3, {{"a.bin", 3, 0}}});
}

// The status of the Answer frame that begins `bytes`.
std::optional<fast::AnswerStatus> answerStatus(const std::optional<std::string>& bytes) {
    if (!bytes || bytes->size() < fast::kHeaderSize + 1 || (*bytes)[0] != 2) return std::nullopt;
    return static_cast<fast::AnswerStatus>((*bytes)[fast::kHeaderSize]);
}

// Admits every offer, and records the mode of the reception open when each
// came (nothing when none was).
class RecordingPolicy : public AdmissionPolicy {
public:
    Admission admit(const OfferQuery& query) override {
        open.push_back(query.current ? std::optional(query.current->mode) : std::nullopt);
        return Admission::admit();
    }
    std::vector<std::optional<TransferMode>> open;
};

// Whether a TCP socket can be bound to `port` on every address.
bool tcpPortIsFree(int port) {
    const UniqueFd socket(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

class FastReceptionsTest : public test_support::ScratchFolderTest {
protected:
    FastReceptionsTest() { start(policy_); }

    // A copy that asks `policy` about its offers.
    void start(AdmissionPolicy& policy, const FastLimits& limits = {}) {
        copy_.reset();
        NetworkCopy::Settings settings;
        settings.localPort = 0;
        settings.remotePort = peer_.port();  // where the classic replies go
        settings.fastLimits = limits;
        settings.identityFolder = keys_.path();
        copy_ = std::make_unique<NetworkCopy>(pump_, window_, settings, RunningCopy::Receiving{policy, events_, true});
    }

    bool logged(const std::string& line) const {
        return std::find(events_.log.begin(), events_.log.end(), line) != events_.log.end();
    }

    int udpPort() { return copy_->endpoint().boundPort(); }

    // Sends a probe and returns the answer, if one comes.
    std::optional<fast::ProbeAnswer> probe(std::uint64_t nonce) {
        peer_.sendTo(udpPort(), fast::encodeProbe({fast::kVersion, nonce}));
        const auto answer = peer_.receive(1000);
        return answer ? fast::decodeProbeAnswer(*answer) : std::nullopt;
    }

    EventPump pump_{[](const std::string& text) { ADD_FAILURE() << text; }};
    SavingWindow window_{pump_, folder_};
    OneChoiceAtATime policy_;
    fakes::RecordedEvents events_;
    PeerSocket peer_;
    test_support::ScratchFolder keys_;
    std::unique_ptr<NetworkCopy> copy_;
};

TEST_F(FastReceptionsTest, AProbeIsAnsweredAtItsSourceAndOnlyItsNonceOpensAConnection) {
    ASSERT_NE(copy_->fastPort(), 0);
    // The TCP port is the UDP port's number, unless another TCP socket holds
    // that number (the copy's UDP port is one the system chose).
    if (copy_->fastPort() != udpPort()) {
        EXPECT_FALSE(tcpPortIsFree(udpPort())) << "the TCP port is the UDP port's number";
    }
    EXPECT_EQ(probe(42), (fast::ProbeAnswer{fast::kVersion, 42, static_cast<std::uint16_t>(copy_->fastPort()), true}))
        << "the answer says the copy runs TLS";

    peer_.sendTo(udpPort(), fast::encodeProbe({fast::kVersion, 7}) + "x");
    EXPECT_FALSE(peer_.receive(300)) << "a probe of another length is no probe";

    const TcpPeer stranger(copy_->fastPort());
    stranger.send(offerFrame(43));
    EXPECT_EQ(stranger.receive(3000), std::optional<std::string>("")) << "closed without an answer";
    EXPECT_TRUE(events_.log.empty());

    const TcpPeer sender(copy_->fastPort());
    sender.send(offerFrame(42));
    EXPECT_EQ(answerStatus(sender.receive(3000)), fast::AnswerStatus::Accepted);
}

// A probe that asked for TLS agreed on it: a plain connection with its nonce
// is one stripped of TLS on the way, and gets no answer. A probe of a copy
// that runs none (an older one) still gets its plain transfer.
TEST_F(FastReceptionsTest, APlainConnectionMayNotCarryTheNonceOfAProbeThatAgreedOnTls) {
    peer_.sendTo(udpPort(), fast::encodeProbe({fast::kVersion, 51, true}));
    ASSERT_TRUE(peer_.receive(1000));
    const TcpPeer stripped(copy_->fastPort());
    stripped.send(offerFrame(51));
    EXPECT_EQ(stripped.receive(3000), std::optional<std::string>("")) << "closed without an answer";

    ASSERT_TRUE(probe(52));
    const TcpPeer older(copy_->fastPort());
    older.send(offerFrame(52));
    EXPECT_EQ(answerStatus(older.receive(3000)), fast::AnswerStatus::Accepted);
}

// A plain connection proves no key: it hears nothing of what the folder
// holds for its address (no held length, no digest), and the file starts
// over instead of resuming bytes it may not have sent.
TEST_F(FastReceptionsTest, AConnectionWithoutAProvenKeyHearsNothingOfTheHeldBytes) {
    const fast::Entry entry{"a.bin", 3, 0};
    test_support::writeFile(folder_ / partialName(entry, "127.0.0.1"), "ab");
    ASSERT_TRUE(probe(61));
    const TcpPeer stranger(copy_->fastPort());
    stranger.send(offerFrame(61));
    const auto answer = stranger.receive(3000);
    ASSERT_EQ(answerStatus(answer), fast::AnswerStatus::Accepted);
    std::string_view bytes(*answer);
    auto decoded = fast::FrameDecoder::fromReceiver().feed(bytes);
    ASSERT_TRUE(decoded);
    const auto& resumes = std::get<fast::Answer>(*decoded).resumes;
    ASSERT_EQ(resumes.size(), 1u);
    EXPECT_EQ(resumes[0], fast::Resume{}) << "nothing held, no digest";
}

// One reception at a time across both modes.
TEST_F(FastReceptionsTest, AFastOfferDuringAClassicReceptionIsBusyAndTheOtherWayRound) {
    ASSERT_TRUE(probe(1));
    peer_.sendTo(udpPort(), std::string("OP") + "       100" + "classic.bin");
    ASSERT_EQ(peer_.receive(3000), std::optional<std::string>("AK"));
    ASSERT_TRUE(copy_->core().receiving());

    const TcpPeer during(copy_->fastPort());
    during.send(offerFrame(1));
    EXPECT_EQ(answerStatus(during.receive(3000)), fast::AnswerStatus::Busy);
    copy_->stopReception();

    const TcpPeer fast(copy_->fastPort());
    fast.send(offerFrame(1));
    ASSERT_EQ(answerStatus(fast.receive(3000)), fast::AnswerStatus::Accepted);
    peer_.sendTo(udpPort(), std::string("OP") + "       100" + "other.bin");
    EXPECT_EQ(peer_.receive(3000), std::optional<std::string>("NK"));
    EXPECT_EQ(events_.lastDeclineText, texts::kReceivingAnother);
}

// An offer of version 3 whose save place holds a file waits for its sender's
// word on it before any dialog or reception: meanwhile it is as pending as
// a shown dialog, so another sender's fast or classic offer is busy, and
// only one reception opens. Once the match comes, offers are taken again.
TEST_F(FastReceptionsTest, AnOfferAwaitingItsMatchKeepsOtherOffersOut) {
    test_support::writeFile(folder_ / "a.bin", "abc");
    ASSERT_TRUE(probe(1));
    // Holdings go only to a peer that proved its key.
    SecureTcpPeer first(copy_->fastPort(), keys_.path());
    first.send(offerFrame(1));
    const auto holdings = first.receive(3000);
    ASSERT_TRUE(holdings && !holdings->empty() && (*holdings)[0] == static_cast<char>(fast::FrameType::Holdings));

    const TcpPeer second(copy_->fastPort(), "127.0.0.2");
    second.send(offerFrame(1));
    EXPECT_EQ(answerStatus(second.receive(3000)), fast::AnswerStatus::Busy);
    peer_.sendTo(udpPort(), std::string("OP") + "       100" + "classic.bin");
    EXPECT_EQ(peer_.receive(3000), std::optional<std::string>("NK"));
    EXPECT_EQ(events_.lastDeclineText, texts::kChoicePending);

    first.send(fast::encodeFrame(fast::HoldingsMatch{{false}}));
    EXPECT_EQ(answerStatus(first.receive(3000)), fast::AnswerStatus::Accepted);
    const TcpPeer third(copy_->fastPort(), "127.0.0.3");
    third.send(offerFrame(1));
    EXPECT_EQ(answerStatus(third.receive(3000)), fast::AnswerStatus::Busy) << "a reception is open now";
    EXPECT_EQ(events_.lastDeclineText, texts::kReceivingAnother);
}

// A stranger's accepted offer that sends a few bytes and then nothing, its
// connection kept open, holds the one reception only for the progress limit:
// then it ends, its partial kept, and classic sends are taken again.
TEST_F(FastReceptionsTest, AFastReceptionThatMakesNoProgressGivesWayAfterTheLimit) {
    FastLimits limits;
    limits.progress = 1s;
    start(policy_, limits);
    ASSERT_TRUE(probe(1));
    const TcpPeer stranger(copy_->fastPort());
    stranger.send(fast::encodeFrame(fast::Offer{fast::kVersion, 0, 1, 100, {{"a.bin", 100, 0}}}) +
                  std::string(10, 'x'));
    ASSERT_EQ(answerStatus(stranger.receive(3000)), fast::AnswerStatus::Accepted);

    EXPECT_TRUE(processEventsUntil([&] { return logged("unfinished 10 no progress"); }))
        << testing::PrintToString(events_.log);
    EXPECT_EQ(stranger.receive(3000), std::optional<std::string>("")) << "the copy closed the connection";
    ASSERT_TRUE(events_.lastPartial);
    EXPECT_EQ(test_support::readFile(*events_.lastPartial), std::string(10, 'x'));
    peer_.sendTo(udpPort(), std::string("OP") + "       100" + "classic.bin");
    EXPECT_EQ(peer_.receive(3000), std::optional<std::string>("AK"));
}

// A policy that admits an offer while the other mode's reception is open is
// told of that reception, and the offer ends it as replaced: a classic file
// stays as far as it came, a fast one keeps its partial for a later offer.
TEST_F(FastReceptionsTest, AnOfferAdmittedDuringTheOtherModesReceptionEndsIt) {
    RecordingPolicy policy;
    start(policy);
    ASSERT_TRUE(probe(1));
    peer_.sendTo(udpPort(), std::string("OP") + "       100" + "c.bin");
    ASSERT_EQ(peer_.receive(3000), std::optional<std::string>("AK"));
    peer_.sendTo(udpPort(), "DA" + std::string(20, 'c'));
    ASSERT_EQ(peer_.receive(3000), std::optional<std::string>("AK"));

    const TcpPeer fast(copy_->fastPort());
    fast.send(offerFrame(1) + "f");
    EXPECT_EQ(answerStatus(fast.receive(3000)), fast::AnswerStatus::Accepted);
    EXPECT_TRUE(logged("unfinished 20 replaced")) << testing::PrintToString(events_.log);
    EXPECT_FALSE(copy_->core().receiving());
    ASSERT_TRUE(processEventsUntil([&] { return events_.lastCount == 1; }));

    peer_.sendTo(udpPort(), std::string("OP") + "       100" + "d.bin");
    EXPECT_EQ(peer_.receive(3000), std::optional<std::string>("AK"));
    EXPECT_TRUE(logged("unfinished 1 replaced")) << testing::PrintToString(events_.log);
    ASSERT_TRUE(events_.lastPartial);
    EXPECT_EQ(test_support::readFile(*events_.lastPartial), "f");
    EXPECT_EQ(fast.receive(3000), std::optional<std::string>("")) << "the copy closed the connection";
    EXPECT_EQ(policy.open,
              (std::vector<std::optional<TransferMode>>{std::nullopt, TransferMode::Classic, TransferMode::Fast}));
}

// Strangers' idle connections cannot hold the port: at most two from one
// address and four in all, each closed unless it shows the nonce of a probe
// answered within 2 s; and the sender whose probe was just answered takes the
// place of the oldest connection that has shown none, one from its own
// address when a stranger on its computer holds that address's places. Each
// answer lets in one connection: the stranger's next one gets no place.
TEST_F(FastReceptionsTest, StrangersConnectionsCannotHoldThePort) {
    std::vector<std::unique_ptr<TcpPeer>> idle;
    for (const char* from : {"127.0.0.2", "127.0.0.2", "127.0.0.5", "127.0.0.5"})
        idle.push_back(std::make_unique<TcpPeer>(copy_->fastPort(), from));
    const TcpPeer third(copy_->fastPort(), "127.0.0.2");
    EXPECT_EQ(third.receive(3000), std::optional<std::string>("")) << "a third from one address";
    const TcpPeer fifth(copy_->fastPort(), "127.0.0.4");
    EXPECT_EQ(fifth.receive(3000), std::optional<std::string>("")) << "a fifth in all";
    EXPECT_FALSE(idle[0]->receive(300)) << "the first four stay open until their nonce is late";

    PeerSocket asking(0, "127.0.0.5");
    asking.sendTo(udpPort(), fast::encodeProbe({fast::kVersion, 77}));
    ASSERT_TRUE(asking.receive(3000));
    const TcpPeer sender(copy_->fastPort(), "127.0.0.5");
    sender.send(offerFrame(77));
    EXPECT_EQ(answerStatus(sender.receive(3000)), fast::AnswerStatus::Accepted);
    EXPECT_EQ(idle[2]->receive(3000), std::optional<std::string>("")) << "the stranger beside it gave way";
    const TcpPeer again(copy_->fastPort(), "127.0.0.5");
    EXPECT_EQ(again.receive(3000), std::optional<std::string>("")) << "the answer let one connection in";

    const FastLimits limits;
    for (const std::size_t i : {0, 1, 3})
        EXPECT_EQ(idle[i]->receive(static_cast<int>(limits.nonce.count()) + 5000), std::optional<std::string>(""));
}

// A server on a TCP port that is not a copy of ours: it takes one connection
// and does `answer` with it.
class OtherServer {
public:
    explicit OtherServer(std::function<void(int)> answer) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_.get(), 1) != 0 ||
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, answer = std::move(answer)] {
            const UniqueFd connection(::accept(fd_.get(), nullptr, nullptr));
            if (connection) answer(connection.get());
        });
    }
    ~OtherServer() { thread_.join(); }
    int port() const { return port_; }

private:
    UniqueFd fd_;
    int port_ = 0;
    std::thread thread_;
};

// A probe answer that names a port where something else listens, or where a
// copy of ours has no place for the connection, leaves the send to the
// classic protocol: the fast link reports that no copy took the offer. A
// copy that answered did take it.
TEST_F(FastReceptionsTest, ALinkToSomethingElseLeavesTheSendToTheClassicProtocol) {
    const auto file = folder_ / "a.bin";
    test_support::writeFile(file, "abc");
    const struct {
        const char* name;
        std::string reply;  // then the server closes
        bool unheard;
    } cases[] = {
        {"closed at once", "", true},
        {"another program's greeting", "SSH-2.0-OpenSSH_9.2\r\n", true},
        {"a copy that declines", fast::encodeFrame(fast::Answer{fast::AnswerStatus::Declined, {}}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OtherServer server([&](int connection) {
            char offer[fast::kOfferOpeningSize];
            [[maybe_unused]] const auto got = ::recv(connection, offer, sizeof offer, MSG_WAITALL);
            ::send(connection, c.reply.data(), c.reply.size(), MSG_NOSIGNAL);
        });
        SteadyClock clock;
        TcpFastLink link(pump_, window_, clock, ".");
        const auto outcome = link.send({"127.0.0.1", server.port(), 1, fast::kVersion}, transfer::singleFile(file));
        EXPECT_EQ(!outcome.has_value(), c.unheard);
    }
}

}  // namespace
