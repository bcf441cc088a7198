// udpfiletransfer-cli send HOST FILE: the sending side of the window, with the
// file and the host from the command line.
#include <unistd.h>

#include <QJsonObject>

#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>

#include "cli/byte_text.h"
#include "cli/command_start.h"
#include "cli/commands.h"
#include "platform/host_name_lookups.h"
#include "cli/console.h"
#include "cli/stop_signals.h"
#include "cli/terminal_window.h"
#include "cli/transfer_mode.h"
#include "transfer/binary_file.h"
#include "transfer/errors.h"
#include "transfer/events.h"
#include "transfer/texts.h"

namespace cli {

namespace {

// Ctrl-C or SIGTERM, on its way out of the send's waits.
class Interrupted : public std::exception {
public:
    explicit Interrupted(int signal) : signal_(signal) {}
    const char* what() const noexcept override { return "interrupted"; }
    int signal() const noexcept { return signal_; }

private:
    int signal_;
};

struct FailedStep {
    const char* key;
    const char* text;
};

// The step a send that did not complete stopped at, and how.
FailedStep failedStep(const transfer::SendOutcome& outcome) {
    using Result = transfer::SendOutcome::Result;
    using transfer::SendStep;
    const bool refused = outcome.result == Result::Refused;
    bool unsent = false;
    if (outcome.error) {
        try {
            std::rethrow_exception(outcome.error);
        } catch (const transfer::SendRefused&) {
            unsent = true;
        } catch (...) {
            return {"error", "傳送時發生錯誤"};
        }
    }
    switch (outcome.step) {
        case SendStep::Probe:
            return unsent ? FailedStep{"probe-not-sent", "系統無法送出尋找對方的封包"}
                          : FailedStep{"probe-unanswered", "對方沒有回應(找不到接收的一方)"};
        case SendStep::Offer:
            if (unsent) return {"offer-not-sent", "系統無法送出檔案的傳送要求"};
            return refused ? FailedStep{"offer-declined", "對方拒絕接收此檔案"}
                           : FailedStep{"offer-unanswered", "對方沒有回應檔案的傳送要求"};
        case SendStep::Block:
            if (unsent) return {"block-not-sent", "系統無法送出一個資料區塊"};
            return refused ? FailedStep{"block-refused", "對方拒絕了一個資料區塊"}
                           : FailedStep{"block-unanswered", "對方沒有回應一個資料區塊"};
        case SendStep::Close:
            if (unsent) return {"close-not-sent", "系統無法送出檔案的結尾"};
            return {"close-unanswered", "對方沒有回應檔案的結尾"};
        case SendStep::None:
            break;
    }
    return {"error", "傳送前發生錯誤"};
}

// Checks the file before anything is sent; the text of what is wrong with it.
std::optional<std::string> problemWithFile(const std::filesystem::path& file) {
    std::error_code error;
    const auto status = std::filesystem::status(file, error);
    if (!std::filesystem::exists(status)) return "找不到要傳送的檔案:" + shownPath(file);
    if (std::filesystem::is_directory(status)) return "這是資料夾,不是檔案:" + shownPath(file);
    // A pipe or a device has no size to announce, and opening a pipe waits.
    if (!std::filesystem::is_regular_file(status)) return "這不是一般檔案:" + shownPath(file);
    try {
        transfer::BinaryFile::openForReading(file);
    } catch (const transfer::Exception& e) {
        return "無法讀取要傳送的檔案 " + shownPath(file) + "(" + e.what() + ")";
    }
    return std::nullopt;
}

}  // namespace

int runSend(const SendOptions& options) {
    Console console(options.common.json, ::isatty(STDOUT_FILENO) == 1);
    if (const auto problem = problemWithFile(options.file)) return usageError(console, *problem);
    const auto address = HostNameLookups::resolveNow(options.host);
    if (!address) return usageError(console, "無法解析主機名稱:" + options.host);
    if (*address == "0.0.0.0") return usageError(console, "無法傳送到這個位址:" + options.host);
    const std::int64_t size = static_cast<std::int64_t>(std::filesystem::file_size(options.file));

    CommandCopy network(console, options.common, std::nullopt);
    if (!network.bound()) return kExitPortInUse;
    TerminalWindow& window = network.window;
    window.setHost(*address);
    window.setFileToSend(options.file);
    const StopSignals stopSignals(network.pump, [](int signal) { throw Interrupted(signal); });

    // The address as the endpoint reads what was typed: "10.0.0.010" is
    // 10.0.0.8, as in the window's IP box.
    const QString file = jsonPath(options.file);
    const std::string typed = *address == options.host ? std::string() : "(輸入為 " + options.host + ")";
    console.event("start",
                  "傳送 " + shownPath(options.file) + "(" + std::to_string(size) + " 位元組)到 " + *address + typed +
                      ",UDP 連接埠 " + std::to_string(options.common.peerPort),
                  {{"file", file},
                   {"size", static_cast<qint64>(size)},
                   {"host", jsonText(options.host)},
                   {"address", QString::fromStdString(*address)},
                   {"port", options.common.peerPort}});

    transfer::SendOutcome outcome;
    try {
        outcome = network.copy.core().send();
    } catch (const Interrupted& interrupted) {
        console.event("interrupted", "傳送已中斷,未完成:" + shownPath(options.file),
                      {{"file", file},
                       {"sent", static_cast<qint64>(window.lastProgress())},
                       {"size", static_cast<qint64>(size)},
                       {"signal", interrupted.signal()}});
        return exitCodeForSignal(interrupted.signal());
    }
    const double seconds = std::chrono::duration<double>(outcome.elapsed).count();
    const std::int64_t sent = outcome.bytesSent;

    if (outcome.completed()) {
        const double rate = seconds > 0 ? static_cast<double>(sent) / seconds : 0;
        console.event("sent",
                      std::string(transfer::texts::kSendComplete) + shownPath(options.file) + "," +
                          std::to_string(sent) + " 位元組(" + readableSize(static_cast<double>(sent)) + "),用時 " +
                          secondsText(seconds) + " 秒,平均速率 " + readableRate(rate) + "," + modeText(outcome.mode),
                      {{"file", file},
                       {"size", static_cast<qint64>(sent)},
                       {"seconds", seconds},
                       {"rate", rate},
                       {"mode", modeKey(outcome.mode)}});
        return kExitDone;
    }
    const FailedStep step = failedStep(outcome);
    const std::string errorText = outcome.errorText();
    const std::string reason = errorText.empty() ? step.text : step.text + std::string(":") + errorText;
    console.event("failed",
                  std::string(transfer::texts::kSendFailed) + reason + "。" + shownPath(options.file) + ",已傳送 " +
                      std::to_string(sent) + " / " + std::to_string(size) + " 位元組,用時 " + secondsText(seconds) +
                      " 秒," + modeText(outcome.mode),
                  {{"file", file},
                   {"step", step.key},
                   {"mode", modeKey(outcome.mode)},
                   {"reason", jsonText(reason)},
                   {"sent", static_cast<qint64>(sent)},
                   {"size", static_cast<qint64>(size)},
                   {"seconds", seconds}});
    return kExitTransferFailed;
}

}  // namespace cli
