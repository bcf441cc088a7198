// udpfiletransfer-cli receive --dir DIR: the receiving side of the window,
// which accepts every admitted offer into DIR instead of asking where to save.
#include <unistd.h>

#include <QCoreApplication>
#include <QJsonObject>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "cli/command_start.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/save_target.h"
#include "cli/stop_signals.h"
#include "cli/terminal_window.h"
#include "platform/event_pump.h"
#include "platform/tnmudp.h"
#include "transfer/errors.h"
#include "transfer/names.h"
#include "transfer/receiving_side.h"
#include "transfer/wire.h"

namespace cli {

namespace {

using transfer::wire::Kind;
using Clock = std::chrono::steady_clock;

QString qText(const std::string& text) { return QString::fromStdString(text); }

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Checks the folder before anything is received; the text of what is wrong.
std::optional<std::string> problemWithDir(const std::filesystem::path& dir) {
    std::error_code error;
    if (!std::filesystem::is_directory(dir, error)) return "找不到存檔的資料夾:" + dir.string();
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
        return "無法寫入存檔的資料夾 " + dir.string() + "(" + std::strerror(errno) + ")";
    return std::nullopt;
}

class ReceiveSession {
public:
    ReceiveSession(const ReceiveOptions& options, Console& console, EventPump& pump, TNMUDP& endpoint)
        : options_(options), console_(console), endpoint_(endpoint), window_(console, pump) {
        window_.setSaveChooser([this](const std::string& suggestedName) { return chooseTarget(suggestedName); });
        receiver_ = std::make_unique<transfer::ReceivingSide>(window_, endpoint_, replies_);
        endpoint_.setOnDataReceived([this](int numberBytes, const std::string& fromIP, int port) {
            datagramArrived(numberBytes, fromIP, port);
        });
    }

    // Ends the session after a signal: an open file is closed with what it
    // has received, or removed when it has received nothing.
    void stop(int signal) {
        if (!receiver_) return;  // already finished
        if (receiver_->receiving() && current_) {
            const std::int64_t received = receiver_->receivedBytes();
            receiver_.reset();  // closes the file
            if (received == 0) {
                std::filesystem::remove(current_->path);
                reportUnfinished(*current_, received, true);
            } else {
                console_.event("incomplete",
                               "已中斷,檔案未接收完整:" + current_->path.string() + "(已收 " +
                                   std::to_string(received) + " / " + std::to_string(current_->size) + " 位元組)",
                               {{"file", qText(current_->path.string())},
                                {"received", static_cast<qint64>(received)},
                                {"size", current_->size}});
            }
        }
        finish(exitCodeForSignal(signal));
    }

private:
    struct Reception {
        std::filesystem::path path;
        std::string fromIP;
        int port = 0;
        std::int32_t size = 0;
        Clock::time_point start;
    };
    struct Offer {
        std::string fromIP;
        int port = 0;
        transfer::wire::Offer offer;
    };

    void datagramArrived(int numberBytes, const std::string& fromIP, int port) {
        if (!receiver_) return;  // finished; the event loop has yet to return
        std::array<char, transfer::wire::kReceiveBufferSize> buffer{};
        const int length = endpoint_.read(buffer);
        const std::string_view datagram(buffer.data(), static_cast<std::size_t>(std::max(length, 0)));
        const Kind kind = transfer::wire::classify(datagram);
        // One receiver serves any number of senders: each is answered at its
        // own address, unless the replies go to one peer.
        if (!options_.peer) endpoint_.RemoteHost = fromIP;

        if (kind == Kind::Offer) {
            offer_ = Offer{fromIP, port, transfer::wire::decodeOffer(datagram)};
            reportOffer(*offer_);
            if (!admit(*offer_)) return;
            if (receiver_->receiving() && current_) unfinished_ = {*current_, receiver_->receivedBytes()};
        }
        if (kind == Kind::Data && beyondMaxSize(datagram, fromIP, port)) return;

        const bool wasReceiving = receiver_->receiving();
        try {
            receiver_->dataReceived(numberBytes, fromIP, port);
        } catch (...) {
            // A file made for an offer that then failed to open holds nothing.
            if (kind == Kind::Offer && current_ && !receiver_->receiving()) discardCurrent();
            throw;
        }
        if (kind == Kind::Close && wasReceiving && !receiver_->receiving()) completed();
    }

    void reportOffer(const Offer& offer) {
        const std::string name = transfer::names::big5ToUtf8(offer.offer.name);
        console_.event("offer",
                       "收到檔案:" + name + "(" + std::to_string(offer.offer.size) + " 位元組),來自 " + offer.fromIP,
                       {{"name", qText(name)}, {"size", offer.offer.size}, {"from", qText(offer.fromIP)}});
    }

    // Offers from hosts not listed with --from, and larger ones than
    // --max-size, are declined here: they do not end a running reception.
    bool admit(const Offer& offer) {
        const auto& allowed = options_.allowedSenders;
        if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), offer.fromIP) == allowed.end())
            return decline(offer, "not-allowed", "來源 " + offer.fromIP + " 不在 --from 列出的主機中");
        if (options_.maxSize && (offer.offer.size < 0 || offer.offer.size > *options_.maxSize))
            return decline(offer, "too-large", "大於 --max-size 的 " + std::to_string(*options_.maxSize) + " 位元組");
        return true;
    }

    bool decline(const Offer& offer, const char* key, const std::string& why) {
        endpoint_.send(transfer::wire::encodeRefusal());
        console_.event("declined", "已拒絕:" + why,
                       {{"name", qText(transfer::names::big5ToUtf8(offer.offer.name))},
                        {"from", qText(offer.fromIP)},
                        {"reason", key}});
        return false;
    }

    // A peer that sends more than --max-size gets no acknowledgement for the
    // block that passes it: its send fails, and the file keeps what came.
    bool beyondMaxSize(std::string_view datagram, const std::string& fromIP, int port) {
        if (!options_.maxSize || !current_ || !receiver_->receiving()) return false;
        if (current_->fromIP != fromIP || current_->port != port) return false;
        const auto block = static_cast<std::int64_t>(transfer::wire::dataPayload(datagram).size());
        if (receiver_->receivedBytes() + block <= *options_.maxSize) return false;
        if (!overrunReported_) {
            overrunReported_ = true;
            console_.event("too-large", "對方傳來的資料超過 --max-size,不再接收:" + current_->path.string(),
                           {{"file", qText(current_->path.string())}});
        }
        return true;
    }

    // Called by the receiving side for an admitted offer, once it has closed
    // the reception the offer ends.
    std::optional<std::filesystem::path> chooseTarget(const std::string& suggestedName) {
        if (unfinished_) {
            const auto [reception, received] = *std::exchange(unfinished_, std::nullopt);
            const bool empty = received == 0;
            if (empty) std::filesystem::remove(reception.path);
            reportUnfinished(reception, received, empty);
        }
        current_.reset();
        overrunReported_ = false;
        std::filesystem::path path;
        try {
            path = createSaveTarget(options_.dir, suggestedName, options_.overwrite);
        } catch (const transfer::Exception& e) {
            console_.error("無法在 " + options_.dir.string() + " 建立檔案(" + e.what() + "),已拒絕此檔案");
            return std::nullopt;
        }
        current_ = Reception{path, offer_->fromIP, offer_->port, offer_->offer.size, Clock::now()};
        console_.event("accepted", "接受,存為 " + path.string(), {{"file", qText(path.string())}});
        return path;
    }

    void reportUnfinished(const Reception& reception, std::int64_t received, bool removed) {
        console_.event("unfinished",
                       "未完成的接收:" + reception.path.string() + "(已收 " + std::to_string(received) + " / " +
                           std::to_string(reception.size) + " 位元組)" + (removed ? ",空檔案已刪除" : ""),
                       {{"file", qText(reception.path.string())},
                        {"received", static_cast<qint64>(received)},
                        {"size", reception.size},
                        {"removed", removed}});
    }

    void discardCurrent() {
        std::error_code ignored;
        std::filesystem::remove(current_->path, ignored);
        current_.reset();
    }

    void completed() {
        if (!current_) return;
        const std::int64_t size = receiver_->receivedBytes();
        const double seconds = secondsSince(current_->start);
        console_.event(
            "completed",
            "接收完成:" + current_->path.string() + "," + std::to_string(size) + " 位元組,用時 " +
                secondsText(seconds) + " 秒",
            {{"file", qText(current_->path.string())}, {"size", static_cast<qint64>(size)}, {"seconds", seconds}});
        current_.reset();
        if (options_.once) finish(kExitDone);
    }

    // Takes nothing more in: datagrams already waiting may still be handed
    // over before the event loop returns with the exit code.
    void finish(int exitCode) {
        receiver_.reset();
        QCoreApplication::exit(exitCode);
    }

    const ReceiveOptions& options_;
    Console& console_;
    TNMUDP& endpoint_;
    TerminalWindow window_;
    transfer::Replies replies_;
    std::unique_ptr<transfer::ReceivingSide> receiver_;
    std::optional<Offer> offer_;                                    // the offer being handled
    std::optional<Reception> current_;                              // the file being received
    std::optional<std::pair<Reception, std::int64_t>> unfinished_;  // ended by the offer being handled
    bool overrunReported_ = false;
};

}  // namespace

int runReceive(const ReceiveOptions& options) {
    Console console(options.common.json, ::isatty(STDOUT_FILENO) == 1);
    if (const auto problem = problemWithDir(options.dir)) return usageError(console, *problem);
    CommandEndpoint network(console, options.common);
    if (!network.bound()) return kExitPortInUse;
    if (options.peer) network.endpoint.RemoteHost = *options.peer;

    ReceiveSession session(options, console, network.pump, network.endpoint);
    const StopSignals stopSignals(network.pump, [&](int signal) { session.stop(signal); });
    console.event("listening",
                  "等待接收,UDP 連接埠 " + std::to_string(options.common.port) + ",存到 " + options.dir.string(),
                  {{"port", options.common.port}, {"dir", qText(options.dir.string())}});
    return QCoreApplication::exec();
}

}  // namespace cli
