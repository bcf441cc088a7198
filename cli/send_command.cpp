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
#include "cli/console.h"
#include "cli/stop_signals.h"
#include "cli/terminal_window.h"
#include "platform/event_pump.h"
#include "platform/tnmudp.h"
#include "transfer/binary_file.h"
#include "transfer/errors.h"
#include "transfer/receiving_side.h"
#include "transfer/sending_side.h"
#include "transfer/texts.h"
#include "transfer/wire.h"

namespace cli {

namespace {

using transfer::wire::Kind;

// A request the system would not send (no route to the host, say): the send
// ends at once with the system's reason, instead of waiting for an answer
// that cannot come.
class SendRefused : public transfer::Exception {
public:
    SendRefused(Kind request, int error) : Exception(std::strerror(error)), request_(request) {}
    Kind request() const noexcept { return request_; }

private:
    Kind request_;
};

// Errors after which a datagram may well go out on the next try: the
// datagram counts as lost on the way, and the wait for its reply decides.
bool isPassing(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS || error == ENOMEM; }

// Passes every operation on to the endpoint and notes the kind of the last
// request sent, so that a failed send can say at which step it stopped.
class RecordingEndpoint final : public transfer::EndpointOps {
public:
    explicit RecordingEndpoint(TNMUDP& endpoint) : endpoint_(endpoint) {}

    void setRemoteHost(const std::string& host) override { endpoint_.setRemoteHost(host); }
    void setRemotePort(int port) override { endpoint_.setRemotePort(port); }
    // Noted once handed over: a message the endpoint refuses (a bad address)
    // is no step the peer failed to answer.
    void send(std::string_view message) override {
        endpoint_.send(message);
        lastRequest_ = transfer::wire::classify(message);
        const int error = endpoint_.lastSendError();
        if (error != 0 && !isPassing(error)) throw SendRefused(lastRequest_, error);
    }
    int read(std::span<char> buffer) override { return endpoint_.read(buffer); }
    std::optional<std::string> lastDestination() const override { return endpoint_.lastDestination(); }
    std::optional<std::string> remoteAddress() const override { return endpoint_.remoteAddress(); }
    void handleWaitingDatagrams() override { endpoint_.handleWaitingDatagrams(); }

    Kind lastRequest() const noexcept { return lastRequest_; }

private:
    TNMUDP& endpoint_;
    Kind lastRequest_ = Kind::Unknown;
};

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

// The step a failed send stopped at: the last request sent, and whether the
// peer refused it or did not answer.
FailedStep failedStep(Kind lastRequest, transfer::Reply reply) {
    const bool refused = reply == transfer::Reply::Refused;
    switch (lastRequest) {
        case Kind::Probe:
            return {"probe-unanswered", "對方沒有回應(找不到接收的一方)"};
        case Kind::Offer:
            return refused ? FailedStep{"offer-declined", "對方拒絕接收此檔案"}
                           : FailedStep{"offer-unanswered", "對方沒有回應檔案的傳送要求"};
        case Kind::Data:
            return refused ? FailedStep{"block-refused", "對方拒絕了一個資料區塊"}
                           : FailedStep{"block-unanswered", "對方沒有回應一個資料區塊"};
        case Kind::Close:
            return {"close-unanswered", "對方沒有回應檔案的結尾"};
        default:
            return {"error", "傳送前發生錯誤"};
    }
}

// The step a send stopped at because the system would not send its request.
FailedStep unsentStep(Kind request) {
    switch (request) {
        case Kind::Probe:
            return {"probe-not-sent", "系統無法送出尋找對方的封包"};
        case Kind::Offer:
            return {"offer-not-sent", "系統無法送出檔案的傳送要求"};
        case Kind::Data:
            return {"block-not-sent", "系統無法送出一個資料區塊"};
        case Kind::Close:
            return {"close-not-sent", "系統無法送出檔案的結尾"};
        default:
            return {"error", "傳送前發生錯誤"};
    }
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

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int runSend(const SendOptions& options) {
    Console console(options.common.json, ::isatty(STDOUT_FILENO) == 1);
    if (const auto problem = problemWithFile(options.file)) return usageError(console, *problem);
    const auto address = resolveHost(options.host);
    if (!address) return usageError(console, "無法解析主機名稱:" + options.host);
    if (*address == "0.0.0.0") return usageError(console, "無法傳送到這個位址:" + options.host);
    const std::int64_t size = static_cast<std::int64_t>(std::filesystem::file_size(options.file));

    CommandEndpoint network(console, options.common);
    if (!network.bound()) return kExitPortInUse;
    TNMUDP& endpoint = network.endpoint;

    TerminalWindow window(console, network.pump);
    window.setHost(*address);
    window.setFileToSend(options.file);
    RecordingEndpoint recording(endpoint);
    transfer::Replies replies;
    // Records the peer's "AK" and "NK" for the sending side; nothing else
    // that arrives is taken: this command only sends.
    transfer::ReceivingSide replyRecorder(window, recording, replies);
    endpoint.setOnDataReceived([&](int numberBytes, const std::string& fromIP, int port) {
        std::array<char, transfer::wire::kTagSize> tag{};
        if (endpoint.read(tag) != static_cast<int>(tag.size())) return;
        const Kind kind = transfer::wire::classify({tag.data(), tag.size()});
        if (kind == Kind::Ack || kind == Kind::Refusal) replyRecorder.dataReceived(numberBytes, fromIP, port);
    });
    transfer::SteadyClock clock;
    transfer::SendSettings settings;
    settings.remotePort = options.common.peerPort;
    transfer::SendingSide sender(window, recording, replies, clock, settings);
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

    const auto start = std::chrono::steady_clock::now();
    std::string errorText;
    std::optional<FailedStep> unsent;
    try {
        sender.sendFile();
    } catch (const Interrupted& interrupted) {
        console.event("interrupted", "傳送已中斷,未完成:" + shownPath(options.file),
                      {{"file", file},
                       {"sent", static_cast<qint64>(window.lastProgress())},
                       {"size", static_cast<qint64>(size)},
                       {"signal", interrupted.signal()}});
        return exitCodeForSignal(interrupted.signal());
    } catch (const SendRefused& refused) {
        unsent = unsentStep(refused.request());
        errorText = refused.what();
    } catch (const std::exception& e) {
        errorText = e.what();
    }
    const double seconds = secondsSince(start);

    if (errorText.empty() && window.lastStatus() == transfer::texts::kSendComplete) {
        const std::int64_t sent = window.lastProgress();
        const double rate = seconds > 0 ? static_cast<double>(sent) / seconds : 0;
        console.event("sent",
                      std::string(transfer::texts::kSendComplete) + shownPath(options.file) + "," +
                          std::to_string(sent) + " 位元組(" + readableSize(static_cast<double>(sent)) + "),用時 " +
                          secondsText(seconds) + " 秒,平均速率 " + readableRate(rate),
                      {{"file", file}, {"size", static_cast<qint64>(sent)}, {"seconds", seconds}, {"rate", rate}});
        return kExitDone;
    }
    const FailedStep step = unsent ? *unsent : failedStep(recording.lastRequest(), replies.ReplyCode);
    const std::string reason = errorText.empty() ? step.text : step.text + std::string(":") + errorText;
    console.event("failed",
                  std::string(transfer::texts::kSendFailed) + reason + "。" + shownPath(options.file) + ",已傳送 " +
                      std::to_string(window.lastProgress()) + " / " + std::to_string(size) + " 位元組,用時 " +
                      secondsText(seconds) + " 秒",
                  {{"file", file},
                   {"step", step.key},
                   {"reason", jsonText(reason)},
                   {"sent", static_cast<qint64>(window.lastProgress())},
                   {"size", static_cast<qint64>(size)},
                   {"seconds", seconds}});
    return kExitTransferFailed;
}

}  // namespace cli
