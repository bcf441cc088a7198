#include "platform/fast/fast_mode.h"

#include <QThread>

#include <openssl/rand.h>

#include <algorithm>
#include <new>

#include "platform/event_pump.h"
#include "platform/tls/texts.h"
#include "transfer/texts.h"

namespace {

using platform::tls::PlainReason;

// A send that ended before its offer, for a reason of this copy's: the
// user did not trust the peer, or its key is not the one pinned.
transfer::SendOutcome notSent(const std::string& why) {
    transfer::SendOutcome outcome;
    outcome.result = transfer::SendOutcome::Result::Failed;
    outcome.mode = transfer::TransferMode::Fast;
    outcome.step = transfer::SendStep::Offer;
    outcome.error = std::make_exception_ptr(platform::tls::TlsError(why));
    return outcome;
}

}  // namespace

transfer::fast::CodeNonce newCodeNonce() {
    transfer::fast::CodeNonce nonce{};
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) throw std::bad_alloc();
    return nonce;
}

transfer::fast::CodeBinding codeBinding(const TcpConnection& connection, const platform::tls::Fingerprint& own) {
    const auto& material = connection.keyingMaterial();
    return {{material.begin(), material.end()}, own, connection.peerFingerprint()};
}
#include "platform/fast/worker_wake_up.h"

TcpFastLink::TcpFastLink(EventPump& pump, transfer::WindowOps& window, transfer::Clock& clock,
                         std::string decimalSeparator, transfer::FastLimits limits)
    : pump_(pump), window_(window), clock_(clock), decimalSeparator_(std::move(decimalSeparator)), limits_(limits) {}

std::optional<transfer::SendOutcome> TcpFastLink::send(const transfer::FastPeer& peer, const transfer::FileSet& files) {
    if (secure_ && !peer.tls && !secure_->mayGoPlain(peer.ip, PlainReason::OlderCopy))
        return notSent(platform::tls::texts::kPlainDeclined);
    // The sessions outlive their connection: they are declared first.
    std::optional<transfer::CodeOpening> opening;
    std::optional<transfer::FastSender> sender;
    std::unique_ptr<TcpConnection> connection;
    // The connection's events end every wait as soon as they come.
    const EventPump::DirectReceivesPaused streamWaits(pump_);
    try {
        connection = TcpConnection::connectTo(pump_, peer.ip, peer.tcpPort);
    } catch (const TcpError&) {
        return std::nullopt;
    }
    if (secure_ && peer.tls) {
        if (auto refused = openSecurely(*connection, peer.ip, opening)) return refused;
    }
    transfer::FastSender::Settings settings;
    settings.nonce = peer.nonce;
    settings.version = peer.version;
    settings.decimalSeparator = decimalSeparator_;
    settings.limits = limits_;
    // Goes before the connection, which it calls.
    const WorkerWakeUp wakeUp([&connection] { connection->lookAtClock(); });
    settings.hashWorker = wakeUp.factory();
    sender.emplace(window_, *connection, clock_, files, std::move(settings));
    connection->attach(*sender);
    sender->start();
    while (!sender->finished()) window_.waitForEvents(TcpConnection::kTick);
    if (sender->offerUnheard()) return std::nullopt;
    return sender->outcome();
}

// The handshake expects the key pinned for the address, so that someone else
// there fails it before any byte of ours; then the short code, and the user's
// word for a key that is neither this installation's nor pinned.
std::optional<transfer::SendOutcome> TcpFastLink::openSecurely(TcpConnection& connection, const std::string& ip,
                                                               std::optional<transfer::CodeOpening>& opening) {
    const std::optional<platform::tls::Pin> pinned = secure_->pinnedAt(ip);
    connection.startTls(secure_->context(), platform::tls::TlsRole::Connecting,
                        pinned ? std::optional(pinned->fingerprint) : std::nullopt, limits_.nonce);
    while (connection.security() == TcpConnection::Security::Pending) window_.waitForEvents(TcpConnection::kTick);
    if (connection.security() != TcpConnection::Security::Secure)
        return notSent(connection.refusedPeer() ? secure_->keyChanged(ip, connection.presentedPeer())
                                                : connection.tlsFailure());
    opening.emplace(connection, clock_,
                    transfer::CodeOpening::Settings{.role = transfer::CodeOpening::Role::Connecting,
                                                    .binding = codeBinding(connection, secure_->own()),
                                                    .nonce = newCodeNonce(),
                                                    .deadline = clock_.now() + limits_.nonce});
    connection.attach(*opening);
    opening->start();
    while (!opening->finished()) window_.waitForEvents(TcpConnection::kTick);
    if (!opening->succeeded()) return notSent(transfer::texts::kCodeExchangeBroken);
    const platform::tls::Fingerprint& peer = connection.peerFingerprint();
    if (!secure_->trusted(peer) && !secure_->confirmNewPeer(opening->code(), peer, ip))
        return notSent(platform::tls::texts::kNewPeerDeclined);
    return std::nullopt;
}

// The window as the fast receivers see it: the same, except that it counts
// the save dialogs they show, so that no offer gets a second one and no
// finished session is destroyed while a call of its own waits in a dialog.
class FastReceptions::ChoosingWindow final : public transfer::ForwardingWindow {
public:
    using ForwardingWindow::ForwardingWindow;

    std::optional<std::filesystem::path> chooseSaveLocation(const std::string& title,
                                                            const std::string& suggestedName) override {
        const Choosing choosing(choosing_);
        return window_.chooseSaveLocation(title, suggestedName);
    }
    std::optional<transfer::SavePlace> chooseSavePlace(const std::string& title,
                                                       const std::string& suggestedName) override {
        const Choosing choosing(choosing_);
        return window_.chooseSavePlace(title, suggestedName);
    }
    std::optional<std::filesystem::path> chooseSaveFolder(const std::string& title,
                                                          const std::string& summary) override {
        const Choosing choosing(choosing_);
        return window_.chooseSaveFolder(title, summary);
    }
    bool confirmReplace(const std::vector<std::string>& existing) override {
        const Choosing choosing(choosing_);
        return window_.confirmReplace(existing);
    }

    // A question of the fast mode's own (trusting a new peer), counted as a
    // dialog too.
    template <class Question>
    bool ask(Question&& question) {
        const Choosing choosing(choosing_);
        return question();
    }

    bool choosing() const { return choosing_ > 0; }

private:
    // Counts a dialog while it is shown.
    struct Choosing {
        explicit Choosing(int& count) : count_(count) { ++count_; }
        ~Choosing() { --count_; }
        Choosing(const Choosing&) = delete;
        Choosing& operator=(const Choosing&) = delete;
        int& count_;
    };

    int choosing_ = 0;
};

// The receiver as its connection calls it: a failure goes to the copy's
// failure handler, when it has one, instead of out of the connection's event.
class FastReceptions::Reporting final : public transfer::FastSession {
public:
    Reporting(transfer::FastSession& session, const std::function<void(std::exception_ptr)>& failed)
        : session_(session), failed_(failed) {}

    void bytesArrived(std::string_view& bytes) override {
        reported([&] { session_.bytesArrived(bytes); });
    }
    void writable() override {
        reported([&] { session_.writable(); });
    }
    void connectionClosed() override {
        reported([&] { session_.connectionClosed(); });
    }
    void hungUpDuringCall() override {
        reported([&] { session_.hungUpDuringCall(); });
    }
    void checkDeadline() override {
        reported([&] { session_.checkDeadline(); });
    }
    bool finished() const override { return session_.finished(); }

private:
    template <class Call>
    void reported(Call&& call) {
        if (!failed_) return call();
        try {
            call();
        } catch (...) {
            failed_(std::current_exception());
        }
    }

    transfer::FastSession& session_;
    const std::function<void(std::exception_ptr)>& failed_;
};

// The sessions outlive their connection: they are declared first. Until the
// receiver is attached (a TLS connection's handshake and short code, and the
// user's trust), the session has none.
struct FastReceptions::Session {
    std::unique_ptr<transfer::CodeOpening> opening;
    std::unique_ptr<transfer::FastReceiver> receiver;
    std::unique_ptr<Reporting> reporting;
    std::unique_ptr<TcpConnection> connection;
    bool finished() const {
        if (receiver) return receiver->finished();
        return !connection->isOpen() || (opening && opening->finished() && !opening->succeeded());
    }
    bool nonceShown() const { return receiver && receiver->nonceShown(); }
    // The opening has called out of itself (the user may be asked about the
    // peer): the session may not go until that call returned.
    bool calledOut() const { return opening && opening->finished(); }
    // Calls the connection: goes before it.
    std::unique_ptr<WorkerWakeUp> wakeUp;
    // The depth of Qt's event loops when the connection came. A deeper loop
    // (a save dialog, the error box after a session's failure) may run from
    // inside one of the connection's own calls, which must return before it
    // is destroyed.
    int loopLevel = 0;
};

FastReceptions::FastReceptions(EventPump& pump, int port, Shared shared)
    : shared_(std::move(shared)),
      window_(std::make_unique<ChoosingWindow>(shared_.window)),
      listener_(pump, port, [this](std::unique_ptr<TcpConnection> connection) { accepted(std::move(connection)); }) {
    sweeper_.setInterval(TcpConnection::kTick);
    QObject::connect(&sweeper_, &QTimer::timeout, [this] { removeFinished(); });
}

FastReceptions::~FastReceptions() = default;

// An offer waiting for its sender's match is about to show its dialog or
// open its reception: it is pending as much as one whose dialog is shown.
bool FastReceptions::choosing() const {
    return window_->choosing() || std::any_of(sessions_.begin(), sessions_.end(), [](const auto& session) {
               return session->receiver && session->receiver->awaitingMatch();
           });
}

const transfer::FastReceiver* FastReceptions::openReceiver() const {
    for (const auto& session : sessions_)
        if (session->receiver && session->receiver->reception()) return session->receiver.get();
    return nullptr;
}

const transfer::Reception* FastReceptions::reception() const {
    const auto* open = openReceiver();
    return open ? open->reception() : nullptr;
}

std::chrono::nanoseconds FastReceptions::quietFor() const {
    const auto* open = openReceiver();
    return open ? shared_.clock.now() - open->lastDataAt() : std::chrono::nanoseconds{};
}

void FastReceptions::stop() {
    for (const auto& session : sessions_)
        if (session->receiver) session->receiver->stop();
}

void FastReceptions::giveWay() {
    for (const auto& session : sessions_)
        if (session->receiver && session->receiver->reception()) session->receiver->giveWay();
}

// A fast offer as the policy sees it: with a save dialog of either mode as a
// pending choice, and with the reception open in either mode. The offer
// asking has none of its own yet, so an admitted one ends the other.
void FastReceptions::accepted(std::unique_ptr<TcpConnection> connection) {
    removeFinished();
    if (!hasPlaceFor(connection->peer().ip)) return;  // the connection closes as it goes
    auto owned = std::make_unique<Session>();
    Session& session = *owned;
    session.connection = std::move(connection);
    session.loopLevel = QThread::currentThread()->loopLevel();
    sessions_.push_back(std::move(owned));
    sweeper_.start();
    if (!shared_.secure) return attachReceiver(session, false);
    // A stranger at a pinned address fails the handshake; the first-bytes
    // deadline bounds it, so that a silent one holds no place for long.
    const std::string ip = session.connection->peer().ip;
    const auto pinned = shared_.secure->pinnedAt(ip);
    session.connection->startTls(shared_.secure->context(), platform::tls::TlsRole::Accepting,
                                 pinned ? std::optional(pinned->fingerprint) : std::nullopt, shared_.limits.nonce,
                                 [this, &session] { opened(session); });
}

// A plain connection is an older copy's (or one that did not ask for TLS);
// a secure one trades the short code next.
void FastReceptions::opened(Session& session) {
    TcpConnection& connection = *session.connection;
    switch (connection.security()) {
        case TcpConnection::Security::Plain:
            return attachReceiver(session, false);
        case TcpConnection::Security::Failed:
            if (connection.refusedPeer())
                report(platform::tls::TlsError(
                    shared_.secure->keyChanged(connection.peer().ip, connection.presentedPeer())));
            return;
        default:
            break;
    }
    session.opening = std::make_unique<transfer::CodeOpening>(
        connection, shared_.clock,
        transfer::CodeOpening::Settings{.role = transfer::CodeOpening::Role::Accepting,
                                        .binding = codeBinding(connection, shared_.secure->own()),
                                        .nonce = newCodeNonce(),
                                        .deadline = shared_.clock.now() + shared_.limits.nonce,
                                        .offerWait = shared_.limits.answer},
        [this, &session] { codeTraded(session); });
    connection.attach(*session.opening);
}

// From inside the opening's last call, with the Offer read: the receiver
// takes over and reads it as the connection's first bytes.
void FastReceptions::codeTraded(Session& session) {
    if (!session.opening->succeeded()) return;
    if (!peerTrusted(session)) return;
    attachReceiver(session, true);
    const std::string following = session.opening->takeFollowing();
    std::string_view bytes(following);
    session.reporting->bytesArrived(bytes);
}

// Only an offer that names a probe this copy answered gets a question, and
// only while no other dialog is shown: a stranger cannot stack them.
bool FastReceptions::peerTrusted(Session& session) {
    const auto nonce = session.opening->offerNonce();
    if (!nonce || !shared_.probeAnswered || !shared_.probeAnswered(*nonce, true)) {
        session.connection->close();
        return false;
    }
    platform::tls::SecurePeers& secure = *shared_.secure;
    const platform::tls::Fingerprint& peer = session.connection->peerFingerprint();
    if (secure.trusted(peer)) return true;
    if (window_->choosing()) {
        refuse(session, transfer::fast::AnswerStatus::Busy);
        return false;
    }
    const std::string& code = session.opening->code();
    const std::string ip = session.connection->peer().ip;
    if (window_->ask([&] { return secure.confirmNewPeer(code, peer, ip); })) return true;
    refuse(session, transfer::fast::AnswerStatus::Declined);
    return false;
}

void FastReceptions::refuse(Session& session, transfer::fast::AnswerStatus status) {
    if (!session.connection->isOpen()) return;
    session.connection->write(transfer::fast::encodeFrame(transfer::fast::Answer{status, {}}));
    session.connection->close();
}

void FastReceptions::attachReceiver(Session& session, bool authenticated) {
    transfer::FastReceiver::Settings settings;
    if (shared_.probeAnswered)
        settings.probeAnswered = [answered = shared_.probeAnswered, authenticated](std::uint64_t nonce) {
            return answered(nonce, authenticated);
        };
    settings.fileBeingSent = shared_.fileBeingSent;
    settings.limits = shared_.limits;
    TcpConnection& connection = *session.connection;
    session.wakeUp = std::make_unique<WorkerWakeUp>([&connection] { connection.lookAtClock(); });
    settings.hashWorker = session.wakeUp->factory();
    // What the folder holds, and its digests, are told only to a peer that
    // proved its key, and its partials are that key's: a stranger at the
    // same address neither learns of them nor resumes them.
    if (authenticated) settings.senderKey = transfer::toHex(connection.peerFingerprint());
    settings.tellHeldBytes = authenticated;
    session.receiver = std::make_unique<transfer::FastReceiver>(*window_, connection, shared_.policy, shared_.events,
                                                                shared_.clock, connection.peer(), std::move(settings));
    session.reporting = std::make_unique<Reporting>(*session.receiver, shared_.failed);
    connection.attach(*session.reporting);
}

void FastReceptions::report(const platform::tls::TlsError& failure) {
    if (!shared_.failed) throw failure;
    shared_.failed(std::make_exception_ptr(failure));
}

bool FastReceptions::hasPlaceFor(const std::string& from) {
    const bool addressFull = connectionsFrom(from) >= kMaxConnectionsPerAddress;
    if (!addressFull && sessions_.size() < kMaxConnections) return true;
    // A session that has shown no nonce waits for its offer's first bytes and
    // has never called out of itself: it can go at once. One from the same
    // address goes when that address has no place left (a stranger on the
    // sender's own computer).
    const auto stranger = std::find_if(sessions_.begin(), sessions_.end(), [&](const auto& session) {
        return !session->finished() && !session->nonceShown() && !session->calledOut() &&
               (!addressFull || session->connection->peer().ip == from);
    });
    if (stranger == sessions_.end() || !shared_.takeJustAnswered || !shared_.takeJustAnswered(from)) return false;
    sessions_.erase(stranger);
    return true;
}

std::size_t FastReceptions::connectionsFrom(const std::string& from) const {
    return std::count_if(sessions_.begin(), sessions_.end(), [&](const auto& session) {
        return !session->finished() && session->connection->peer().ip == from;
    });
}

// From the event loop's timer: a finished session's calls have all returned,
// unless one waits in a nested loop (a save dialog, an error box), during
// which its session is not removed.
void FastReceptions::removeFinished() {
    if (window_->choosing()) return;
    const int level = QThread::currentThread()->loopLevel();
    std::erase_if(sessions_,
                  [level](const auto& session) { return session->finished() && level <= session->loopLevel; });
    if (sessions_.empty()) sweeper_.stop();
}
