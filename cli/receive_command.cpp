// udpfiletransfer-cli receive --dir DIR: the receiving side of the window,
// which accepts every admitted offer into DIR instead of asking where to save.
#include <unistd.h>

#include <QCoreApplication>
#include <QJsonObject>

#include <algorithm>
#include <cstring>

#include "cli/byte_text.h"
#include "cli/command_start.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/refusals.h"
#include "cli/save_target.h"
#include "cli/stop_signals.h"
#include "cli/terminal_window.h"
#include "cli/transfer_mode.h"
#include "transfer/errors.h"
#include "transfer/events.h"
#include "transfer/texts.h"

namespace cli {

namespace {

using Clock = std::chrono::steady_clock;

// Before what became of a reception that ended unfinished.
constexpr const char* kUnfinished = "未完成的接收:";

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

// Which offers the command takes: only from the hosts listed with --from,
// none larger than --max-size (and no more bytes than that), and one sender
// at a time while its reception moves, across both modes: the reception
// asked about is the open one, classic or fast, and one that gives way ends
// as its mode ends an unfinished one (classic: set aside as NAME.part; fast:
// its partial file kept for a later offer to resume).
class ReceivePolicy final : public transfer::AdmissionPolicy {
public:
    explicit ReceivePolicy(const ReceiveOptions& options) : options_(options) {}

    transfer::Admission admit(const transfer::OfferQuery& query) override {
        using transfer::Admission;
        const std::string& from = query.offer.source.ip;
        const auto& allowed = options_.allowedSenders;
        if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), from) == allowed.end())
            return Admission::decline(transfer::Refusal::NotAllowed, "來源 " + from + " 不在 --from 列出的主機中");
        const std::int64_t size = query.offer.size;
        if (options_.maxSize && (size < 0 || size > *options_.maxSize))
            return Admission::decline(transfer::Refusal::TooLarge,
                                      "大於 --max-size 的 " + std::to_string(*options_.maxSize) + " 位元組");
        // A fast offer that waits for its sender's word on the files the
        // folder holds opens its reception a moment later.
        if (query.choicePending)
            return Admission::decline(transfer::Refusal::Busy, "正在回覆另一個傳送端的檔案,一次只接收一個傳送端");
        if (query.current && query.current->peer != query.offer.source && query.sinceLastBlock < kMovingReception)
            return Admission::decline(transfer::Refusal::Busy,
                                      "正在接收 " + query.current->peer.ip + " 傳來的檔案,一次只接收一個傳送端");
        return Admission::admit(options_.maxSize);
    }

private:
    const ReceiveOptions& options_;
};

// Presents what happens to offers and receptions, and makes the file for each
// accepted offer in the folder.
class ReceiveSession final : public transfer::ReceptionEvents {
public:
    ReceiveSession(const ReceiveOptions& options, Console& console, const SaveFolder& folder)
        : options_(options), console_(console), folder_(folder) {}

    // The copy this session presents; set once it exists.
    void present(CommandCopy& network) {
        network_ = &network;
        network.window.setSaveChooser([this](const std::string& suggestedName) { return chooseTarget(suggestedName); });
        network.window.setPlaceChooser([this](const std::string& suggestedName) { return choosePlace(suggestedName); });
        // A set of files (fast mode) lands inside the folder with its paths.
        network.window.setSetFolder(options_.dir, options_.overwrite);
        network.copy.setFailureHandler([this](std::exception_ptr failure) { receptionFailed(failure); });
    }

    // Ends the session after a signal: an open file is closed with what it
    // has received and marked unfinished, or removed when it has received
    // nothing.
    void stop(int signal) {
        if (finished_) return;
        network_->copy.stopReception();
        finish(exitCodeForSignal(signal));
    }

private:
    // The file made for the reception the core has open.
    struct Target {
        std::filesystem::path path;
        std::string name;  // in the folder
        transfer::FileIdentity identity;
    };
    // What became of a file whose reception ended without its close.
    struct SetAside {
        bool removed = false;                          // it was empty
        std::optional<std::filesystem::path> renamed;  // its new name
    };

    void offerArrived(const transfer::OfferArrival& offer) override {
        if (finished_) return;
        const std::string count = offer.fileCount > 1 ? std::to_string(offer.fileCount) + " 個檔案," : "";
        QJsonObject fields{{"name", qText(offer.name)},
                           {"size", static_cast<qint64>(offer.size)},
                           {"from", qText(offer.source.ip)},
                           {"mode", modeKey(offer.mode)}};
        if (offer.fileCount > 1) fields.insert(QStringLiteral("files"), static_cast<qint64>(offer.fileCount));
        console_.event("offer",
                       "收到檔案:" + offer.name + "(" + count + std::to_string(offer.size) + " 位元組),來自 " +
                           offer.source.ip + "," + modeText(offer.mode),
                       fields);
        offerFrom_ = offer.source.ip;
    }

    // A decline by the user here is a file that could not be made, already
    // reported as an error. A set that would replace files is declined
    // without --overwrite. An offer whose sender left before its answer
    // ends so too, as not received.
    void offerDeclined(const transfer::OfferArrival& offer, transfer::DeclineReason reason,
                       const transfer::Admission& admission) override {
        if (reason == transfer::DeclineReason::User) return;
        const std::string hint = reason == transfer::DeclineReason::Exists ? "(未指定 --overwrite)" : "";
        const char* lead = reason == transfer::DeclineReason::SenderLeft ? "未接收:" : "已拒絕:";
        console_.event("declined", lead + admission.text + hint,
                       {{"name", qText(offer.name)},
                        {"from", qText(offer.source.ip)},
                        {"reason", refusalKey(admission.reason)},
                        {"message", qText(admission.text + hint)}});
    }

    // A fast-mode connection whose bytes broke the format was closed, with
    // nothing sent in answer.
    void brokenFrames(const transfer::Source& peer, const std::string& what) override {
        if (finished_) return;
        console_.event("refused", "已關閉來自 " + peer.ip + " 的快速模式連線:資料格式錯誤(" + what + ")",
                       {{"from", qText(peer.ip)},
                        {"port", peer.port},
                        {"mode", modeKey(transfer::TransferMode::Fast)},
                        {"reason", "bad-frame"},
                        {"message", jsonText(what)}});
    }

    // Called through the terminal's save chooser for an admitted offer, once
    // the core has ended the reception the offer replaces.
    std::optional<SaveTarget> chooseTarget(const std::string& suggestedName) {
        try {
            SaveTarget target = folder_.create(suggestedName, options_.overwrite);
            made_ = Target{target.path, target.name, target.identity};
            return target;
        } catch (const transfer::Exception& error) {
            reportCreateFailed(suggestedName, error);
            return std::nullopt;
        }
    }

    // The same for a file offered in fast mode, which the core makes beside
    // the place (and resumes there, when an earlier transfer of it broke).
    // Without --overwrite, a file sent again is kept as it is, under its
    // name, when the file there is this user's and holds the sender's bytes;
    // one that differs lands beside it under the free name.
    std::optional<transfer::SavePlace> choosePlace(const std::string& suggestedName) {
        try {
            transfer::SavePlace place{folder_.freePath(suggestedName, options_.overwrite), options_.overwrite, false};
            const std::string first = SaveFolder::firstName(suggestedName);
            if (!options_.overwrite && place.path.filename() != first) place.keepIfSame = first;
            return place;
        } catch (const transfer::Exception& error) {
            reportCreateFailed(suggestedName, error);
            return std::nullopt;
        }
    }

    void reportCreateFailed(const std::string& suggestedName, const transfer::Exception& error) {
        console_.failure("error",
                         "無法在 " + shownPath(folder_.path()) + " 建立檔案(" + error.what() + "),已拒絕此檔案",
                         {{"reason", "create-failed"},
                          {"name", qText(suggestedName)},
                          {"from", qText(offerFrom_)},
                          {"dir", jsonPath(folder_.path())},
                          {"message", jsonText(error.what())}});
    }

    void savingTo(const transfer::Reception& reception) override {
        target_ = std::exchange(made_, std::nullopt);
        receptionStart_ = Clock::now();
        console_.progressOf(reception.path);
        console_.event("accepted", "接受,存為 " + shownPath(reception.path),
                       {{"file", jsonPath(reception.path)}, {"mode", modeKey(reception.mode)}});
    }

    // The bytes received may differ from the announced size, as the window's
    // title says after 接收完成!, unless the size was not known.
    void completed(const transfer::Reception& reception) override {
        const std::int64_t received = reception.received;
        const bool differs = !reception.sizesAgree();
        const double seconds = secondsSince(receptionStart_);
        std::string text = "接收完成:" + shownPath(reception.path) + "," + std::to_string(received) + " 位元組,用時 " +
                           secondsText(seconds) + " 秒";
        if (differs)
            text += transfer::texts::kButReceived + std::to_string(received) + transfer::texts::kPeerAnnounced +
                    std::to_string(reception.announcedSize) + transfer::texts::kBytes;
        console_.event("completed", text,
                       {{"file", jsonPath(reception.path)},
                        {"size", static_cast<qint64>(received)},
                        {"received", static_cast<qint64>(received)},
                        {"announced", reception.sizeUnknown ? QJsonValue() : QJsonValue(reception.announcedSize)},
                        {"sizeDiffers", differs},
                        {"seconds", seconds},
                        {"mode", modeKey(reception.mode)}});
        target_.reset();
        if (options_.once && !reception.moreInSet) finish(differs ? kExitSizeDiffers : kExitDone);
    }

    void unfinished(const transfer::Reception& reception, transfer::UnfinishedReason why) override {
        using Why = transfer::UnfinishedReason;
        const SetAside setAside = putAside(reception);
        QJsonObject fields;
        const std::string text = ended(reception, setAside, fields);
        switch (why) {
            case Why::ReplacedByOffer:
            case Why::ConnectionLost:
            case Why::NoProgress:
            case Why::ContentDiffers:
                console_.event("unfinished", kUnfinished + text, fields);
                break;
            case Why::OverLimit:
                console_.event("too-large", "對方傳來的資料超過 --max-size,不再接收:" + text, fields);
                break;
            case Why::Stopped:
                if (reception.received == 0)
                    console_.event("unfinished", kUnfinished + text, fields);
                else
                    console_.event("incomplete", "已中斷,檔案未接收完整:" + text, fields);
                break;
            case Why::WriteFailed:
            case Why::CloseFailed:
                // Told with the failure that ended it, which follows.
                failedReception_ = {why == Why::WriteFailed ? "write-failed" : "close-failed", text, fields};
                break;
        }
    }

    // A failure of the copy's handling of a datagram. One that ended a
    // reception (a block or the close that could not be written) tells what
    // became of its file.
    void receptionFailed(std::exception_ptr failure) {
        const std::string message = transfer::errorText(failure);
        const char* reason = "failed";
        try {
            std::rethrow_exception(failure);
        } catch (const transfer::UDPSockError&) {
            reason = "reply-failed";
        } catch (...) {
        }
        std::string text = "接收失敗(" + message + ")";
        QJsonObject fields;
        if (const auto ended = std::exchange(failedReception_, std::nullopt)) {
            reason = ended->reason;
            text += ",接收中止:" + ended->text;
            fields = ended->fields;
        } else if (const auto made = std::exchange(made_, std::nullopt)) {
            // A file made for an offer that then failed to open holds nothing.
            folder_.remove(made->name, made->identity);
        }
        fields.insert(QStringLiteral("reason"), reason);
        fields.insert(QStringLiteral("message"), jsonText(message));
        console_.failure("error", text, fields);
    }

    // A file whose reception ended without its close is removed when it
    // holds nothing, and otherwise renamed so that it cannot pass for a
    // finished one.
    SetAside putAside(const transfer::Reception& reception) {
        const std::optional<Target> target = std::exchange(target_, std::nullopt);
        if (!target) return {};
        if (reception.received == 0) return {folder_.remove(target->name, target->identity), std::nullopt};
        try {
            return {false, folder_.markUnfinished(target->name, target->identity)};
        } catch (const transfer::Exception& error) {
            console_.failure(
                "error", "無法把未完成的 " + shownPath(target->path) + " 改名(" + error.what() + ")",
                {{"reason", "rename-failed"}, {"file", jsonPath(target->path)}, {"message", jsonText(error.what())}});
            return {};
        }
    }

    // "PATH(已收 N / M 位元組)" and what became of the file, for the
    // message about a reception that ended without its close; the same in
    // `fields`.
    static std::string ended(const transfer::Reception& reception, const SetAside& setAside, QJsonObject& fields) {
        fields.insert(QStringLiteral("file"), jsonPath(reception.path));
        fields.insert(QStringLiteral("received"), static_cast<qint64>(reception.received));
        fields.insert(QStringLiteral("size"), reception.announcedSize);
        fields.insert(QStringLiteral("removed"), setAside.removed);
        std::string text = shownPath(reception.path) + "(已收 " + std::to_string(reception.received) + " / " +
                           std::to_string(reception.announcedSize) + " 位元組)";
        if (setAside.removed) return text + ",空檔案已刪除";
        if (reception.partial) {
            fields.insert(QStringLiteral("partial"), jsonPath(*reception.partial));
            return text + ",已收的部分保留為 " + shownPath(*reception.partial) + ",同一檔案再次傳來時接續";
        }
        if (!setAside.renamed) return text;
        fields.insert(QStringLiteral("renamedTo"), jsonPath(*setAside.renamed));
        return text + ",改名為 " + shownPath(*setAside.renamed);
    }

    // Takes nothing more in: datagrams already waiting may still be handed
    // over before the event loop returns with the exit code.
    void finish(int exitCode) {
        finished_ = true;
        network_->copy.endpoint().setOnDataReceived({});
        QCoreApplication::exit(exitCode);
    }

    struct FailedReception {
        const char* reason;
        std::string text;
        QJsonObject fields;
    };

    const ReceiveOptions& options_;
    Console& console_;
    const SaveFolder& folder_;
    CommandCopy* network_ = nullptr;
    std::string offerFrom_;         // the source of the offer being handled
    std::optional<Target> made_;    // for the offer being handled, until it is saved to
    std::optional<Target> target_;  // of the open reception, when this command made its file
    Clock::time_point receptionStart_{};
    std::optional<FailedReception> failedReception_;
    bool finished_ = false;
};

}  // namespace

int runReceive(const ReceiveOptions& options) {
    Console console(consoleSettings(options.common));
    if (const auto problem = problemWithDir(options.dir)) return usageError(console, *problem);
    std::optional<SaveFolder> folder;
    try {
        folder.emplace(options.dir);
    } catch (const transfer::Exception& error) {
        return usageError(console, "無法開啟存檔的資料夾 " + shownPath(options.dir) + "(" + error.what() + ")");
    }
    ReceivePolicy policy(options);
    ReceiveSession session(options, console, *folder);
    // Without --peer, each sender is answered at its own address.
    CommandCopy network(console, options.common,
                        transfer::RunningCopy::Receiving{policy, session, !options.peer.has_value()});
    if (!network.bound()) return kExitPortInUse;
    if (network.keyFileRefused()) return kExitKeyFileRefused;
    if (options.peer) network.copy.endpoint().RemoteHost = *options.peer;
    session.present(network);
    const StopSignals stopSignals(network.pump, [&](int signal) { session.stop(signal); });
    console.event("listening",
                  "等待接收,UDP 連接埠 " + std::to_string(options.common.port) + ",存到 " + shownPath(options.dir),
                  {{"port", options.common.port}, {"dir", jsonPath(options.dir)}});
    return QCoreApplication::exec();
}

}  // namespace cli
