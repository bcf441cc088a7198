#include "platform/fast/fast_mode.h"

#include <QThread>

#include <algorithm>

#include "platform/event_pump.h"
#include "platform/fast/worker_wake_up.h"

TcpFastLink::TcpFastLink(EventPump& pump, transfer::WindowOps& window, transfer::Clock& clock,
                         std::string decimalSeparator, transfer::FastLimits limits)
    : pump_(pump), window_(window), clock_(clock), decimalSeparator_(std::move(decimalSeparator)), limits_(limits) {}

std::optional<transfer::SendOutcome> TcpFastLink::send(const transfer::FastPeer& peer, const transfer::FileSet& files) {
    // The session outlives its connection: it is declared first.
    std::optional<transfer::FastSender> sender;
    std::unique_ptr<TcpConnection> connection;
    // The connection's events end every wait as soon as they come.
    const EventPump::DirectReceivesPaused streamWaits(pump_);
    try {
        connection = TcpConnection::connectTo(pump_, peer.ip, peer.tcpPort);
    } catch (const TcpError&) {
        return std::nullopt;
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

// The receiver outlives its connection: it is declared first.
struct FastReceptions::Session {
    std::unique_ptr<transfer::FastReceiver> receiver;
    std::unique_ptr<Reporting> reporting;
    std::unique_ptr<TcpConnection> connection;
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
    return window_->choosing() || std::any_of(sessions_.begin(), sessions_.end(),
                                              [](const auto& session) { return session->receiver->awaitingMatch(); });
}

const transfer::FastReceiver* FastReceptions::openReceiver() const {
    for (const auto& session : sessions_)
        if (session->receiver->reception()) return session->receiver.get();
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
    for (const auto& session : sessions_) session->receiver->stop();
}

void FastReceptions::giveWay() {
    for (const auto& session : sessions_)
        if (session->receiver->reception()) session->receiver->giveWay();
}

// A fast offer as the policy sees it: with a save dialog of either mode as a
// pending choice, and with the reception open in either mode. The offer
// asking has none of its own yet, so an admitted one ends the other.
void FastReceptions::accepted(std::unique_ptr<TcpConnection> connection) {
    removeFinished();
    if (!hasPlaceFor(connection->peer().ip)) return;  // the connection closes as it goes
    transfer::FastReceiver::Settings settings;
    settings.probeAnswered = shared_.probeAnswered;
    settings.fileBeingSent = shared_.fileBeingSent;
    settings.limits = shared_.limits;
    auto session = std::make_unique<Session>();
    session->wakeUp = std::make_unique<WorkerWakeUp>([connection = connection.get()] { connection->lookAtClock(); });
    settings.hashWorker = session->wakeUp->factory();
    session->receiver = std::make_unique<transfer::FastReceiver>(
        *window_, *connection, shared_.policy, shared_.events, shared_.clock, connection->peer(), std::move(settings));
    session->reporting = std::make_unique<Reporting>(*session->receiver, shared_.failed);
    session->connection = std::move(connection);
    session->loopLevel = QThread::currentThread()->loopLevel();
    session->connection->attach(*session->reporting);
    sessions_.push_back(std::move(session));
    sweeper_.start();
}

bool FastReceptions::hasPlaceFor(const std::string& from) {
    const bool addressFull = connectionsFrom(from) >= kMaxConnectionsPerAddress;
    if (!addressFull && sessions_.size() < kMaxConnections) return true;
    // A session that has shown no nonce waits for its offer's first bytes and
    // has never called out of itself: it can go at once. One from the same
    // address goes when that address has no place left (a stranger on the
    // sender's own computer).
    const auto stranger = std::find_if(sessions_.begin(), sessions_.end(), [&](const auto& session) {
        return !session->receiver->finished() && !session->receiver->nonceShown() &&
               (!addressFull || session->connection->peer().ip == from);
    });
    if (stranger == sessions_.end() || !shared_.takeJustAnswered || !shared_.takeJustAnswered(from)) return false;
    sessions_.erase(stranger);
    return true;
}

std::size_t FastReceptions::connectionsFrom(const std::string& from) const {
    return std::count_if(sessions_.begin(), sessions_.end(), [&](const auto& session) {
        return !session->receiver->finished() && session->connection->peer().ip == from;
    });
}

// From the event loop's timer: a finished session's calls have all returned,
// unless one waits in a nested loop (a save dialog, an error box), during
// which its session is not removed.
void FastReceptions::removeFinished() {
    if (window_->choosing()) return;
    const int level = QThread::currentThread()->loopLevel();
    std::erase_if(sessions_, [level](const auto& session) {
        return session->receiver->finished() && level <= session->loopLevel;
    });
    if (sessions_.empty()) sweeper_.stop();
}
