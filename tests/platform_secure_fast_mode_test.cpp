// Two running copies on 127.0.0.1, each with a key of its own, sending over
// the fast mode's TLS: who is asked about whom, what is pinned, and what a
// relay in the middle with a key of its own (it ends TLS on both sides and
// passes the bytes between them) gets to see. The users' answers are
// scripted; everything else is real: sockets, files, handshakes.
#include "platform/network_copy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/event_pump.h"
#include "platform/tls/peer_trust.h"
#include "platform/tls/texts.h"
#include "tests/socket_support.h"
#include "tests/test_support.h"
#include "tests/transfer_fakes.h"
#include "transfer/fast/receive_folder.h"
#include "transfer/fast/wire.h"
#include "transfer/texts.h"
#include "transfer/unique_fd.h"

namespace {

using namespace std::chrono_literals;
using namespace transfer;
using platform::tls::Fingerprint;
using platform::tls::Pin;
using platform::tls::PlainReason;
using test_support::readFile;
using test_support::ScratchFolder;
using test_support::writeFile;

// The users, as scripted: what each answers, and what each was shown.
class ScriptedTrust final : public platform::tls::PeerTrust {
public:
    bool confirmNewPeer(const std::string& code, const Fingerprint&, const std::string&) override {
        codes.push_back(code);
        return trustNew;
    }
    bool allowUnencrypted(const std::string&, const Pin&, PlainReason why) override {
        plainQuestions.push_back(why);
        return allowPlain;
    }

    bool trustNew = true;
    bool allowPlain = false;
    std::vector<std::string> codes;
    std::vector<PlainReason> plainQuestions;
};

// Sends `file` to 127.0.0.1, saves every offer into `folder`.
class TestWindow final : public WindowOps {
public:
    TestWindow(EventPump& pump, std::filesystem::path folder) : pump_(pump), folder_(std::move(folder)) {}
    void setStatusText(const std::string&) override {}
    std::string ipText() const override { return "127.0.0.1"; }
    std::optional<std::filesystem::path> chooseFileToSend(const std::string&) override { return file; }
    std::optional<std::filesystem::path> chooseSaveLocation(const std::string&, const std::string& name) override {
        return folder_ / name;
    }
    void waitForEvents(std::chrono::nanoseconds maxWait) override { pump_.waitForEvents(maxWait); }

    std::optional<std::filesystem::path> file;

private:
    EventPump& pump_;
    std::filesystem::path folder_;
};

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

int portOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// Someone in the middle: it answers the sender's probes in the receiver's
// name with a TCP port of its own, and runs a TLS session with each side
// under its own key, passing the bytes between them unchanged. It runs in a
// thread of its own, one connection at a time.
class MiddleRelay {
public:
    MiddleRelay(int receiverUdpPort, int receiverTcpPort, const std::filesystem::path& keyFolder)
        : receiverUdpPort_(receiverUdpPort),
          receiverTcpPort_(receiverTcpPort),
          identity_(platform::tls::Identity::loadOrCreate(keyFolder)),
          context_(identity_),
          udp_(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)),
          listener_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
        const sockaddr_in any = loopback(0);
        if (::bind(udp_.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
            ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
            ::listen(listener_.get(), 4) != 0)
            throw std::runtime_error("the relay cannot bind");
        thread_ = std::thread([this] { run(); });
    }
    ~MiddleRelay() {
        stop_ = true;
        thread_.join();
    }
    MiddleRelay(const MiddleRelay&) = delete;
    MiddleRelay& operator=(const MiddleRelay&) = delete;

    int udpPort() const { return portOf(udp_.get()); }
    const Fingerprint& fingerprint() const { return identity_.fingerprint(); }

private:
    void run() {
        while (!stop_) {
            pollfd polled[2] = {{udp_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
            ::poll(polled, 2, 20);
            relayDatagram();
            UniqueFd accepted(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (accepted) relayConnection(std::move(accepted));
        }
    }

    // The receiver's answers go to the sender with the relay's TCP port.
    void relayDatagram() {
        char buffer[2048];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t got =
            ::recvfrom(udp_.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (got <= 0) return;
        std::string datagram(buffer, static_cast<std::size_t>(got));
        sockaddr_in to = loopback(receiverUdpPort_);
        if (ntohs(from.sin_port) == receiverUdpPort_) {
            to = sender_;
            if (auto answer = fast::decodeProbeAnswer(datagram)) {
                answer->tcpPort = static_cast<std::uint16_t>(portOf(listener_.get()));
                datagram = fast::encodeProbeAnswer(*answer);
            }
        } else {
            sender_ = from;
        }
        ::sendto(udp_.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    void relayConnection(UniqueFd fromSender) {
        UniqueFd toReceiver(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_in receiver = loopback(receiverTcpPort_);
        if (::connect(toReceiver.get(), reinterpret_cast<const sockaddr*>(&receiver), sizeof receiver) != 0) return;
        ::fcntl(toReceiver.get(), F_SETFL, O_NONBLOCK);
        platform::tls::TlsSession senderSide(context_, fromSender.get(), platform::tls::TlsRole::Accepting);
        platform::tls::TlsSession receiverSide(context_, toReceiver.get(), platform::tls::TlsRole::Connecting);
        std::string toReceiverBytes, toSenderBytes;
        std::vector<char> buffer(64 * 1024);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        try {
            while (!stop_ && std::chrono::steady_clock::now() < deadline) {
                pollfd polled[2] = {{fromSender.get(), POLLIN, 0}, {toReceiver.get(), POLLIN, 0}};
                ::poll(polled, 2, 5);
                if (!senderSide.established()) senderSide.handshake();
                if (!receiverSide.established()) receiverSide.handshake();
                if (!senderSide.established() || !receiverSide.established()) continue;
                if (!pass(senderSide, receiverSide, toReceiverBytes, buffer) ||
                    !pass(receiverSide, senderSide, toSenderBytes, buffer))
                    return;
            }
        } catch (const platform::tls::TlsError&) {
            // A side that refused the relay's key: the connection ends here.
        }
    }

    // Moves what `from` decrypted to `to`; false once either end closed.
    static bool pass(platform::tls::TlsSession& from, platform::tls::TlsSession& to, std::string& held,
                     std::vector<char>& buffer) {
        const auto read = from.read(buffer);
        held.append(buffer.data(), read.bytes);
        if (!held.empty()) {
            const auto wrote = to.write(held);
            held.erase(0, wrote.bytes);
            if (wrote.closed) return false;
        }
        return !read.closed;
    }

    const int receiverUdpPort_;
    const int receiverTcpPort_;
    const platform::tls::Identity identity_;
    const platform::tls::TlsContext context_;
    UniqueFd udp_;
    UniqueFd listener_;
    sockaddr_in sender_{};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class SecureCopies : public test_support::ScratchFolderTest {
protected:
    SecureCopies() {
        writeFile(source_, std::string(300000, 'x') + "the end");
        startReceiver(true);
    }

    void startReceiver(bool fastMode) {
        receiver_.reset();
        NetworkCopy::Settings settings;
        settings.localPort = 0;
        settings.remotePort = senderPort_;  // where the classic replies go
        settings.fastMode = fastMode;
        settings.identityFolder = receiverKeys_.path();
        settings.trust = &receiverTrust_;
        receiver_ = std::make_unique<NetworkCopy>(pump_, receiverWindow_, settings,
                                                  RunningCopy::Receiving{policy_, events_, true});
    }

    // A sender whose datagrams go to `udpPort` of 127.0.0.1: the receiver's
    // unless told another.
    void startSender(std::optional<int> udpPort = std::nullopt, std::optional<std::filesystem::path> keys = {}) {
        sender_.reset();
        NetworkCopy::Settings settings;
        settings.localPort = senderPort_;
        settings.remotePort = udpPort.value_or(receiver_->endpoint().boundPort());
        settings.identityFolder = keys.value_or(senderKeys_.path());
        settings.trust = &senderTrust_;
        sender_ = std::make_unique<NetworkCopy>(pump_, senderWindow_, settings, std::nullopt);
    }

    SendOutcome send() {
        if (!sender_) startSender();
        senderWindow_.file = source_;
        return sender_->core().send();
    }

    const Fingerprint& senderKey() { return sender_->securePeers()->own(); }
    const Fingerprint& receiverKey() { return receiver_->securePeers()->own(); }
    bool senderPinned(const Fingerprint& key) { return sender_->securePeers()->pins().lookup(key).has_value(); }
    bool receiverPinned(const Fingerprint& key) { return receiver_->securePeers()->pins().lookup(key).has_value(); }
    bool received() const { return std::filesystem::exists(saved_) && readFile(saved_) == readFile(source_); }
    // Nothing of the file reached the receiver's folder, not even a partial.
    bool nothingWritten() const { return nothingWrittenBut({}); }
    bool nothingWrittenBut(const std::filesystem::path& kept) const {
        for (const auto& item : std::filesystem::directory_iterator(savedFolder_))
            if (item.path() != kept) return false;
        return true;
    }

    const int senderPort_ = test_support::freeUdpPort();
    ScratchFolder senderKeys_, receiverKeys_, middleKeys_, saveScratch_;
    const std::filesystem::path source_ = folder_ / "report.bin";
    const std::filesystem::path savedFolder_ = saveScratch_.path();
    const std::filesystem::path saved_ = savedFolder_ / "report.bin";
    EventPump pump_{[](const std::string& text) { ADD_FAILURE() << text; }};
    TestWindow senderWindow_{pump_, folder_};
    TestWindow receiverWindow_{pump_, savedFolder_};
    ScriptedTrust senderTrust_, receiverTrust_;
    OneChoiceAtATime policy_;
    fakes::RecordedEvents events_;
    std::unique_ptr<NetworkCopy> receiver_;
    std::unique_ptr<NetworkCopy> sender_;
};

TEST_F(SecureCopies, OnFirstContactBothUsersSeeOneCodeAndEachPinsTheOther) {
    const SendOutcome first = send();
    ASSERT_TRUE(first.completed()) << first.errorText();
    EXPECT_EQ(first.mode, TransferMode::Fast);
    EXPECT_TRUE(received());
    ASSERT_EQ(senderTrust_.codes.size(), 1u);
    ASSERT_EQ(receiverTrust_.codes.size(), 1u);
    EXPECT_EQ(senderTrust_.codes[0], receiverTrust_.codes[0]);
    EXPECT_EQ(senderTrust_.codes[0].size(), 6u);
    EXPECT_TRUE(senderPinned(receiverKey()));
    EXPECT_TRUE(receiverPinned(senderKey()));

    std::filesystem::remove(saved_);
    const SendOutcome again = send();
    EXPECT_TRUE(again.completed()) << again.errorText();
    EXPECT_TRUE(received());
    EXPECT_EQ(senderTrust_.codes.size(), 1u) << "a pinned peer is not asked about again";
    EXPECT_EQ(receiverTrust_.codes.size(), 1u);
}

// The sender's user is asked before any byte of the file leaves, the
// receiver's before any is written; a no pins nothing on that side.
TEST_F(SecureCopies, ANoOnEitherSideSendsNothingAndPinsNothingThere) {
    senderTrust_.trustNew = false;
    const SendOutcome senderSaidNo = send();
    EXPECT_EQ(senderSaidNo.result, SendOutcome::Result::Failed);
    EXPECT_EQ(senderSaidNo.errorText(), platform::tls::texts::kNewPeerDeclined);
    EXPECT_TRUE(receiverTrust_.codes.empty()) << "no offer reached the receiving user";
    EXPECT_TRUE(nothingWritten());
    EXPECT_FALSE(senderPinned(receiverKey()));

    senderTrust_.trustNew = true;
    receiverTrust_.trustNew = false;
    const SendOutcome receiverSaidNo = send();
    EXPECT_EQ(receiverSaidNo.result, SendOutcome::Result::Refused);
    EXPECT_EQ(receiverSaidNo.fastFailure, FastFailure::Declined);
    EXPECT_EQ(receiverTrust_.codes.size(), 1u);
    EXPECT_TRUE(nothingWritten());
    EXPECT_TRUE(senderPinned(receiverKey()));
    EXPECT_FALSE(receiverPinned(senderKey()));
}

TEST_F(SecureCopies, AManInTheMiddleShowsTheTwoUsersDifferentCodes) {
    const MiddleRelay middle(receiver_->endpoint().boundPort(), receiver_->fastPort(), middleKeys_.path());
    startSender(middle.udpPort());
    send();  // users who do not compare the codes say yes
    ASSERT_EQ(senderTrust_.codes.size(), 1u);
    ASSERT_EQ(receiverTrust_.codes.size(), 1u);
    EXPECT_NE(senderTrust_.codes[0], receiverTrust_.codes[0]);
    EXPECT_TRUE(senderPinned(middle.fingerprint())) << "the sender pinned the key it was shown, the middle's";
}

TEST_F(SecureCopies, OncePinnedTheManInTheMiddleIsRefusedWithTheFingerprintsThatDiffer) {
    ASSERT_TRUE(send().completed());
    std::filesystem::remove(saved_);
    const MiddleRelay middle(receiver_->endpoint().boundPort(), receiver_->fastPort(), middleKeys_.path());
    const std::vector<Pin> pinsBefore = sender_->securePeers()->pins().all();
    startSender(middle.udpPort());

    const SendOutcome outcome = send();
    EXPECT_EQ(outcome.result, SendOutcome::Result::Failed);
    const std::string warning = outcome.errorText();
    EXPECT_NE(warning.find(toHex(receiverKey())), std::string::npos) << warning;
    EXPECT_NE(warning.find(toHex(middle.fingerprint())), std::string::npos) << warning;
    EXPECT_EQ(senderTrust_.codes.size(), 1u) << "no question: the handshake refused the key";
    EXPECT_EQ(receiverTrust_.codes.size(), 1u);
    EXPECT_TRUE(nothingWritten());
    EXPECT_EQ(sender_->securePeers()->pins().all(), pinsBefore) << "nothing re-pinned";
}

// A pinned peer that can only be reached unencrypted: an older copy (its
// answer lacks the TLS bit) or the classic protocol (no answer at all).
TEST_F(SecureCopies, AnUnencryptedSendToAPinnedPeerNeedsTheUsersYes) {
    struct Case {
        const char* name;
        bool classic;
        bool pinned;
        bool allow;
    };
    for (const Case c : {Case{"older, pinned, no", false, true, false}, Case{"older, pinned, yes", false, true, true},
                         Case{"classic, pinned, no", true, true, false}, Case{"classic, pinned, yes", true, true, true},
                         Case{"older, not pinned", false, false, false}}) {
        SCOPED_TRACE(c.name);
        startReceiver(!c.classic);
        if (!c.classic) receiver_->core().probes().offerTls(false);
        startSender();
        std::filesystem::remove_all(savedFolder_);
        std::filesystem::create_directory(savedFolder_);
        senderTrust_.plainQuestions.clear();
        senderTrust_.allowPlain = c.allow;
        if (c.pinned)
            sender_->securePeers()->pins().pin(Pin{Fingerprint{1}, "", "127.0.0.1", {}});
        else
            sender_->securePeers()->pins().forget(Fingerprint{1});

        const SendOutcome outcome = send();
        const auto asked = c.classic ? PlainReason::NoFastMode : PlainReason::OlderCopy;
        EXPECT_EQ(senderTrust_.plainQuestions, c.pinned ? std::vector{asked} : std::vector<PlainReason>{});
        if (c.pinned && !c.allow) {
            EXPECT_EQ(outcome.result, SendOutcome::Result::Failed);
            EXPECT_TRUE(nothingWritten());
        } else {
            EXPECT_TRUE(outcome.completed()) << outcome.errorText();
            EXPECT_EQ(outcome.mode, c.classic ? TransferMode::Classic : TransferMode::Fast);
            EXPECT_TRUE(received());
        }
    }
}

// The bytes a partial holds are told (and resumed) only to the key whose
// transfer made it: another key's partial of the same file is not offered,
// and another copy at the same address is refused by the receiver, whose
// user hears what changed.
TEST_F(SecureCopies, APartialIsResumedOnlyByTheKeyWhoseTransferMadeIt) {
    startSender();
    struct stat info {};
    ASSERT_EQ(::stat(source_.c_str(), &info), 0);
    const fast::Entry entry{"report.bin", info.st_size, info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec};
    const auto partialOf = [&](const Fingerprint& key) { return savedFolder_ / partialName(entry, toHex(key)); };
    ScratchFolder otherKeys;
    const Fingerprint other = platform::tls::Identity::loadOrCreate(otherKeys.path()).fingerprint();
    const Fingerprint own = senderKey();
    const std::string source = readFile(source_);
    writeFile(partialOf(own), source.substr(0, 100000));
    writeFile(partialOf(other), source.substr(0, 200000));

    const SendOutcome outcome = send();
    ASSERT_TRUE(outcome.completed()) << outcome.errorText();
    EXPECT_EQ(outcome.bytesResumed, 100000) << "its own partial, not the other key's";
    EXPECT_TRUE(received());

    std::filesystem::remove(saved_);
    writeFile(partialOf(own), source.substr(0, 100000));
    std::vector<std::string> receiverFailures;
    receiver_->setFailureHandler([&](std::exception_ptr failure) { receiverFailures.push_back(errorText(failure)); });
    startSender(std::nullopt, otherKeys.path());  // another installation at the same address
    const SendOutcome stranger = send();
    EXPECT_EQ(stranger.result, SendOutcome::Result::Failed);
    EXPECT_EQ(stranger.bytesResumed, 0);
    EXPECT_TRUE(nothingWrittenBut(partialOf(own)));
    EXPECT_EQ(readFile(partialOf(own)), source.substr(0, 100000)) << "the first key's partial is left alone";
    ASSERT_EQ(receiverFailures.size(), 1u);
    EXPECT_NE(receiverFailures[0].find(toHex(own)), std::string::npos) << receiverFailures[0];
    EXPECT_NE(receiverFailures[0].find(toHex(other)), std::string::npos) << receiverFailures[0];
}

// Processor time this process has used.
std::chrono::duration<double> processorTime() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return std::chrono::duration<double>(seconds(usage.ru_utime) + seconds(usage.ru_stime));
}

// A peer that finishes the handshake and then sends half a record and
// nothing more: the receiver waits for the rest without spinning on what it
// holds, and lets the connection go at its deadline.
TEST_F(SecureCopies, HalfARecordAfterTheHandshakeBurnsNoProcessorTime) {
    const platform::tls::Identity stranger = platform::tls::Identity::loadOrCreate(middleKeys_.path());
    const platform::tls::TlsContext context(stranger);
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const sockaddr_in to = loopback(receiver_->fastPort());
    ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
    platform::tls::TlsSession session(context, socket.get(), platform::tls::TlsRole::Connecting);
    ASSERT_TRUE(test_support::processEventsUntil([&] {
        try {
            return session.handshake() == platform::tls::TlsWait::None;
        } catch (const platform::tls::TlsError&) {
            return false;
        }
    }));
    const std::string halfRecord = std::string("\x17\x03\x03\x01\x00", 5) + std::string(40, 'x');
    ASSERT_EQ(::send(socket.get(), halfRecord.data(), halfRecord.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(halfRecord.size()));

    const auto before = processorTime();
    const auto wall = std::chrono::steady_clock::now();
    test_support::processEventsUntil([] { return false; }, 1000);
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - wall;
    EXPECT_LT((processorTime() - before).count(), waited.count() / 3) << "the wait spun";
    char byte = 0;
    EXPECT_TRUE(test_support::processEventsUntil([&] { return ::recv(socket.get(), &byte, 1, MSG_DONTWAIT) == 0; }))
        << "the connection ends at its deadline";
}

// A damaged key file is kept and named; the copy runs without the fast mode.
TEST_F(SecureCopies, ARefusedKeyFileTurnsTheFastModeOffAndIsKept) {
    const std::filesystem::path keyFile = receiverKeys_.path() / "udp" / platform::tls::Identity::kFileName;
    std::filesystem::create_directory(keyFile.parent_path());
    std::filesystem::permissions(keyFile.parent_path(), std::filesystem::perms::owner_all);
    writeFile(keyFile, "not a key");
    std::filesystem::permissions(keyFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    NetworkCopy::Settings settings;
    settings.localPort = 0;
    settings.identityFolder = keyFile.parent_path();
    const NetworkCopy copy(pump_, receiverWindow_, settings, RunningCopy::Receiving{policy_, events_, true});
    EXPECT_NE(copy.secureError().find(keyFile.string()), std::string::npos) << copy.secureError();
    EXPECT_EQ(copy.fastPort(), 0);
    EXPECT_EQ(readFile(keyFile), "not a key");
}

}  // namespace
