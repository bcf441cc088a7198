// udpfiletransfer-cli receive --dir DIR: the receiving side of the window,
// which accepts every admitted offer into DIR instead of asking where to save.
#include <unistd.h>

#include <QCoreApplication>
#include <QJsonObject>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>

#include "cli/byte_text.h"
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
#include "transfer/texts.h"
#include "transfer/wire.h"

namespace cli {

namespace {

using transfer::wire::Kind;
using Clock = std::chrono::steady_clock;

// One sender at a time: while the running reception's sender has sent a
// block (or had its offer accepted) this recently, an offer from anyone else
// is declined as busy. A reception quiet for longer has most likely lost its
// sender, and the next offer may replace it.
constexpr std::chrono::seconds kMovingReception{5};

// What an offer announces for a file of 2 GiB and more
// (transfer::wire::announcedSize): its size is not known.
constexpr std::int32_t kSizeUnknown = std::numeric_limits<std::int32_t>::max();

QString qText(const std::string& text) { return QString::fromStdString(text); }

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Checks the folder before anything is received; the text of what is wrong.
std::optional<std::string> problemWithDir(const std::filesystem::path& dir) {
    std::error_code error;
    if (!std::filesystem::is_directory(dir, error)) return "找不到存檔的資料夾:" + shownPath(dir);
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
        return "無法寫入存檔的資料夾 " + shownPath(dir) + "(" + std::strerror(errno) + ")";
    return std::nullopt;
}

class ReceiveSession {
public:
    ReceiveSession(const ReceiveOptions& options, Console& console, EventPump& pump, TNMUDP& endpoint,
                   const SaveFolder& folder)
        : options_(options), console_(console), endpoint_(endpoint), folder_(folder), window_(console, pump) {
        window_.setSaveChooser([this](const std::string& suggestedName) { return chooseTarget(suggestedName); });
        receiver_ = newReceiver();
        endpoint_.setOnDataReceived([this](int numberBytes, const std::string& fromIP, int port) {
            datagramArrived(numberBytes, fromIP, port);
        });
    }

    // Ends the session after a signal: an open file is closed with what it
    // has received and marked unfinished, or removed when it has received
    // nothing.
    void stop(int signal) {
        if (!receiver_) return;  // already finished
        if (receiver_->receiving() && current_) {
            const std::int64_t received = receiver_->receivedBytes();
            const Reception reception = *std::exchange(current_, std::nullopt);
            receiver_.reset();  // closes the file
            const SetAside setAside = putAside(reception, received);
            if (received == 0) {
                reportUnfinished(reception, received, setAside);
            } else {
                QJsonObject fields;
                const std::string text = "已中斷,檔案未接收完整:" + ended(reception, received, setAside, fields);
                console_.event("incomplete", text, fields);
            }
        }
        finish(exitCodeForSignal(signal));
    }

private:
    struct Reception {
        std::filesystem::path path;
        std::string name;  // in the folder
        transfer::FileIdentity identity;
        std::string fromIP;
        int port = 0;
        std::int32_t size = 0;
        Clock::time_point start;
        Clock::time_point lastActivity;  // the acceptance, then the sender's last block
    };
    struct Offer {
        std::string fromIP;
        int port = 0;
        transfer::wire::Offer offer;
    };
    // What became of a file whose reception ended without its close.
    struct SetAside {
        bool removed = false;                          // it was empty
        std::optional<std::filesystem::path> renamed;  // its new name
    };

    std::unique_ptr<transfer::ReceivingSide> newReceiver() {
        return std::make_unique<transfer::ReceivingSide>(window_, endpoint_, replies_);
    }

    bool fromCurrentSender(const std::string& fromIP, int port) const {
        return current_ && receiver_->receiving() && current_->fromIP == fromIP && current_->port == port;
    }

    void datagramArrived(int numberBytes, const std::string& fromIP, int port) {
        if (!receiver_) return;  // finished; the event loop has yet to return
        std::array<char, transfer::wire::kReceiveBufferSize> buffer{};
        const int length = endpoint_.read(buffer);
        const std::string_view datagram(buffer.data(), static_cast<std::size_t>(std::max(length, 0)));
        const Kind kind = transfer::wire::classify(datagram);
        // Each sender is answered at its own address, unless the replies go
        // to one peer.
        if (!options_.peer) endpoint_.RemoteHost = fromIP;

        if (kind == Kind::Offer) {
            offer_ = Offer{fromIP, port, transfer::wire::decodeOffer(datagram)};
            reportOffer(*offer_);
            if (!admit(*offer_)) {
                // Its sender has left the file it was sending for this one.
                if (fromCurrentSender(fromIP, port)) {
                    const std::int64_t received = receiver_->receivedBytes();
                    const Reception reception = *current_;
                    reportUnfinished(reception, received, abandonCurrent());
                }
                return;
            }
            if (receiver_->receiving() && current_) unfinished_ = {*current_, receiver_->receivedBytes()};
        }
        if (kind == Kind::Data && fromCurrentSender(fromIP, port)) {
            if (beyondMaxSize(datagram)) {
                cutAtMaxSize();
                return;
            }
            current_->lastActivity = Clock::now();
        }

        const bool wasReceiving = receiver_->receiving();
        try {
            receiver_->dataReceived(numberBytes, fromIP, port);
        } catch (const std::exception& error) {
            receptionFailed(kind, error);
            return;
        }
        if (kind == Kind::Close && wasReceiving && !receiver_->receiving()) completed();
    }

    void reportOffer(const Offer& offer) {
        const std::string name = transfer::names::big5ToUtf8(offer.offer.name);
        console_.event("offer",
                       "收到檔案:" + name + "(" + std::to_string(offer.offer.size) + " 位元組),來自 " + offer.fromIP,
                       {{"name", qText(name)}, {"size", offer.offer.size}, {"from", qText(offer.fromIP)}});
    }

    // Offers from hosts not listed with --from, larger ones than --max-size
    // and those from another sender while a reception moves are declined
    // here: they do not end a running reception.
    bool admit(const Offer& offer) {
        const auto& allowed = options_.allowedSenders;
        if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), offer.fromIP) == allowed.end())
            return decline(offer, "not-allowed", "來源 " + offer.fromIP + " 不在 --from 列出的主機中");
        if (options_.maxSize && (offer.offer.size < 0 || offer.offer.size > *options_.maxSize))
            return decline(offer, "too-large", "大於 --max-size 的 " + std::to_string(*options_.maxSize) + " 位元組");
        if (busyWithAnother(offer))
            return decline(offer, "busy", "正在接收 " + current_->fromIP + " 傳來的檔案,一次只接收一個傳送端");
        return true;
    }

    bool busyWithAnother(const Offer& offer) const {
        return current_ && receiver_->receiving() && !fromCurrentSender(offer.fromIP, offer.port) &&
               Clock::now() - current_->lastActivity < kMovingReception;
    }

    bool decline(const Offer& offer, const char* key, const std::string& why) {
        endpoint_.send(transfer::wire::encodeRefusal());
        console_.event("declined", "已拒絕:" + why,
                       {{"name", qText(transfer::names::big5ToUtf8(offer.offer.name))},
                        {"from", qText(offer.fromIP)},
                        {"reason", key}});
        return false;
    }

    // True for the sender's block that would take the file past --max-size.
    bool beyondMaxSize(std::string_view datagram) const {
        if (!options_.maxSize) return false;
        const auto block = static_cast<std::int64_t>(transfer::wire::dataPayload(datagram).size());
        return receiver_->receivedBytes() + block > *options_.maxSize;
    }

    // A sender that sends more than --max-size gets no acknowledgement for
    // the block that passes it, nor for anything after it: its send fails,
    // and the file keeps what came, marked unfinished.
    void cutAtMaxSize() {
        const std::int64_t received = receiver_->receivedBytes();
        const Reception reception = *current_;
        QJsonObject fields;
        const std::string text =
            "對方傳來的資料超過 --max-size,不再接收:" + ended(reception, received, abandonCurrent(), fields);
        console_.event("too-large", text, fields);
    }

    // Ends the running reception without its close: nothing more of it is
    // answered, and its file is put aside.
    SetAside abandonCurrent() {
        const std::int64_t received = receiver_->receivedBytes();
        const Reception reception = *std::exchange(current_, std::nullopt);
        receiver_ = newReceiver();  // closes the file
        return putAside(reception, received);
    }

    // A file whose reception ended without its close is removed when it
    // holds nothing, and otherwise renamed so that it cannot pass for a
    // finished one.
    SetAside putAside(const Reception& reception, std::int64_t received) {
        if (received == 0) return {folder_.remove(reception.name, reception.identity), std::nullopt};
        try {
            return {false, folder_.markUnfinished(reception.name, reception.identity)};
        } catch (const transfer::Exception& error) {
            console_.failure(
                "error", "無法把未完成的 " + shownPath(reception.path) + " 改名(" + error.what() + ")",
                {{"reason", "rename-failed"}, {"file", jsonPath(reception.path)}, {"message", jsonText(error.what())}});
            return {};
        }
    }

    // "PATH(已收 N / M 位元組)" and what became of the file, for the
    // message about a reception that ended without its close; the same in
    // `fields`.
    static std::string ended(const Reception& reception, std::int64_t received, const SetAside& setAside,
                             QJsonObject& fields) {
        fields.insert(QStringLiteral("file"), jsonPath(reception.path));
        fields.insert(QStringLiteral("received"), static_cast<qint64>(received));
        fields.insert(QStringLiteral("size"), reception.size);
        fields.insert(QStringLiteral("removed"), setAside.removed);
        std::string text = shownPath(reception.path) + "(已收 " + std::to_string(received) + " / " +
                           std::to_string(reception.size) + " 位元組)";
        if (setAside.removed) return text + ",空檔案已刪除";
        if (!setAside.renamed) return text;
        fields.insert(QStringLiteral("renamedTo"), jsonPath(*setAside.renamed));
        return text + ",改名為 " + shownPath(*setAside.renamed);
    }

    // Called by the receiving side for an admitted offer, once it has closed
    // the reception the offer ends.
    std::optional<SaveTarget> chooseTarget(const std::string& suggestedName) {
        if (unfinished_) {
            const auto [reception, received] = *std::exchange(unfinished_, std::nullopt);
            reportUnfinished(reception, received, putAside(reception, received));
        }
        current_.reset();
        std::optional<SaveTarget> target;
        try {
            target = folder_.create(suggestedName, options_.overwrite);
        } catch (const transfer::Exception& error) {
            console_.failure("error",
                             "無法在 " + shownPath(folder_.path()) + " 建立檔案(" + error.what() + "),已拒絕此檔案",
                             {{"reason", "create-failed"},
                              {"name", qText(suggestedName)},
                              {"from", qText(offer_->fromIP)},
                              {"dir", jsonPath(folder_.path())},
                              {"message", jsonText(error.what())}});
            return std::nullopt;
        }
        const auto now = Clock::now();
        current_ = Reception{
            target->path, target->name, target->identity, offer_->fromIP, offer_->port, offer_->offer.size, now, now};
        console_.event("accepted", "接受,存為 " + shownPath(target->path), {{"file", jsonPath(target->path)}});
        return target;
    }

    void reportUnfinished(const Reception& reception, std::int64_t received, const SetAside& setAside) {
        QJsonObject fields;
        const std::string text = "未完成的接收:" + ended(reception, received, setAside, fields);
        console_.event("unfinished", text, fields);
    }

    // A failure of the receiving side. One that leaves the file incomplete
    // (a block or the close that could not be written) ends the reception,
    // which then answers nothing more, so that its sender fails too.
    void receptionFailed(Kind kind, const std::exception& error) {
        const bool fileError =
            dynamic_cast<const transfer::InOutError*>(&error) && (kind == Kind::Data || kind == Kind::Close);
        const char* reason = "failed";
        if (fileError)
            reason = kind == Kind::Data ? "write-failed" : "close-failed";
        else if (dynamic_cast<const transfer::UDPSockError*>(&error))
            reason = "reply-failed";
        QJsonObject fields{{"reason", reason}, {"message", jsonText(error.what())}};
        std::string text = std::string("接收失敗(") + error.what() + ")";
        if (fileError && current_) {
            const std::int64_t received = receiver_->receivedBytes();
            const Reception reception = *current_;
            text += ",接收中止:" + ended(reception, received, abandonCurrent(), fields);
        } else if (kind == Kind::Offer && current_ && !receiver_->receiving()) {
            // A file made for an offer that then failed to open holds nothing.
            folder_.remove(current_->name, current_->identity);
            current_.reset();
        }
        console_.failure("error", text, fields);
    }

    // The bytes received differ from the announced size, as the window's
    // title says after 接收完成!, unless the size was not known.
    void completed() {
        if (!current_) return;
        const std::int64_t received = receiver_->receivedBytes();
        const std::int32_t announced = current_->size;
        const bool sizeKnown = announced != kSizeUnknown;
        const bool differs = sizeKnown && received != announced;
        const double seconds = secondsSince(current_->start);
        std::string text = "接收完成:" + shownPath(current_->path) + "," + std::to_string(received) + " 位元組,用時 " +
                           secondsText(seconds) + " 秒";
        if (differs)
            text += transfer::texts::kButReceived + std::to_string(received) + transfer::texts::kPeerAnnounced +
                    std::to_string(announced) + transfer::texts::kBytes;
        console_.event("completed", text,
                       {{"file", jsonPath(current_->path)},
                        {"size", static_cast<qint64>(received)},
                        {"received", static_cast<qint64>(received)},
                        {"announced", sizeKnown ? QJsonValue(announced) : QJsonValue()},
                        {"sizeDiffers", differs},
                        {"seconds", seconds}});
        current_.reset();
        if (options_.once) finish(differs ? kExitSizeDiffers : kExitDone);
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
    const SaveFolder& folder_;
    TerminalWindow window_;
    transfer::Replies replies_;
    std::unique_ptr<transfer::ReceivingSide> receiver_;
    std::optional<Offer> offer_;                                    // the offer being handled
    std::optional<Reception> current_;                              // the file being received
    std::optional<std::pair<Reception, std::int64_t>> unfinished_;  // ended by the offer being handled
};

}  // namespace

int runReceive(const ReceiveOptions& options) {
    Console console(options.common.json, ::isatty(STDOUT_FILENO) == 1);
    if (const auto problem = problemWithDir(options.dir)) return usageError(console, *problem);
    std::optional<SaveFolder> folder;
    try {
        folder.emplace(options.dir);
    } catch (const transfer::Exception& error) {
        return usageError(console, "無法開啟存檔的資料夾 " + shownPath(options.dir) + "(" + error.what() + ")");
    }
    CommandEndpoint network(console, options.common);
    if (!network.bound()) return kExitPortInUse;
    if (options.peer) network.endpoint.RemoteHost = *options.peer;

    ReceiveSession session(options, console, network.pump, network.endpoint, *folder);
    const StopSignals stopSignals(network.pump, [&](int signal) { session.stop(signal); });
    console.event("listening",
                  "等待接收,UDP 連接埠 " + std::to_string(options.common.port) + ",存到 " + shownPath(options.dir),
                  {{"port", options.common.port}, {"dir", jsonPath(options.dir)}});
    return QCoreApplication::exec();
}

}  // namespace cli
