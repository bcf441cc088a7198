// udpfiletransfer-cli send HOST PATH...: the sending side of the window, with
// the files and the host from the command line.
#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>
#include <variant>
#include <vector>

#include "cli/byte_text.h"
#include "cli/command_start.h"
#include "cli/commands.h"
#include "platform/host_name_lookups.h"
#include "cli/console.h"
#include "cli/refusals.h"
#include "cli/stop_signals.h"
#include "cli/terminal_window.h"
#include "cli/transfer_mode.h"
#include "transfer/binary_file.h"
#include "transfer/errors.h"
#include "transfer/events.h"
#include "transfer/file_set.h"
#include "transfer/numbered_titles.h"
#include "transfer/texts.h"

namespace cli {

namespace {

// Texts told in more than one place: before a path that is not there, and
// before the file a send was interrupted in.
constexpr const char* kFileNotFound = "找不到要傳送的檔案:";
constexpr const char* kSendInterrupted = "傳送已中斷,未完成:";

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
    std::string text;
};

// The step a fast send stopped at, as the JSON's `step` names it.
const char* stepKey(const transfer::SendOutcome& outcome) {
    const bool refused = outcome.result == transfer::SendOutcome::Result::Refused;
    switch (outcome.step) {
        case transfer::SendStep::Offer:
            return refused ? "offer-declined" : "offer-unanswered";
        case transfer::SendStep::Block:
            return refused ? "block-refused" : "block-unanswered";
        default:
            return refused ? "close-refused" : "close-unanswered";
    }
}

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
    // A fast receiver, or the connection to it, said why.
    if (outcome.fastFailure != transfer::FastFailure::None)
        return {stepKey(outcome), transfer::texts::fastFailureReport(outcome)};
    switch (outcome.step) {
        case SendStep::Probe:
            return unsent ? FailedStep{"probe-not-sent", "系統無法送出尋找對方的封包"}
                          : FailedStep{"probe-unanswered", transfer::texts::kProbeUnanswered};
        case SendStep::Offer:
            if (unsent) return {"offer-not-sent", "系統無法送出檔案的傳送要求"};
            return refused ? FailedStep{"offer-declined", transfer::texts::kOfferDeclined}
                           : FailedStep{"offer-unanswered", transfer::texts::kOfferUnanswered};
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
    if (!std::filesystem::exists(status)) return kFileNotFound + shownPath(file);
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

// ",接續傳送,略過對方已有的 N 位元組(1.0 MiB)": a fast send that continued bytes the
// receiver held from an earlier one.
std::string resumedText(const transfer::SendOutcome& outcome) {
    if (outcome.bytesResumed <= 0) return {};
    return ",接續傳送,略過對方已有的 " + std::to_string(outcome.bytesResumed) + " 位元組(" +
           readableSize(static_cast<double>(outcome.bytesResumed)) + ")";
}

// The line of a file that went whole; `prefix` numbers it within a set. A
// resumed file tells the bytes that went this time (`sent`) beside its size.
void reportSent(Console& console, const transfer::SendOutcome& outcome, const std::string& prefix = {},
                QJsonObject fields = {}) {
    const double seconds = std::chrono::duration<double>(outcome.elapsed).count();
    const std::int64_t sent = outcome.bytesSent;
    const std::int64_t size = std::max(outcome.size, sent);
    const double rate = seconds > 0 ? static_cast<double>(sent) / seconds : 0;
    fields.insert("file", jsonPath(outcome.file));
    fields.insert("size", static_cast<qint64>(size));
    fields.insert("sent", static_cast<qint64>(sent));
    fields.insert("seconds", seconds);
    fields.insert("rate", rate);
    fields.insert("mode", modeKey(outcome.mode));
    fields.insert("resumed", static_cast<qint64>(outcome.bytesResumed));
    console.event("sent",
                  prefix + transfer::texts::kSendComplete + shownPath(outcome.file) + "," + std::to_string(size) +
                      " 位元組(" + readableSize(static_cast<double>(size)) + ")" + resumedText(outcome) + ",用時 " +
                      secondsText(seconds) + " 秒,平均速率 " + readableRate(rate) + "," + modeText(outcome.mode),
                  fields);
}

// The line of a file that did not go whole, with the step it stopped at: a
// failure, told with --quiet too.
void reportFailed(Console& console, const transfer::SendOutcome& outcome, const std::string& prefix = {},
                  QJsonObject fields = {}) {
    const double seconds = std::chrono::duration<double>(outcome.elapsed).count();
    const std::int64_t sent = outcome.bytesSent;
    const FailedStep step = failedStep(outcome);
    const std::string errorText = outcome.errorText();
    const std::string reason = errorText.empty() ? step.text : step.text + ":" + errorText;
    fields.insert("file", jsonPath(outcome.file));
    fields.insert("step", step.key);
    if (outcome.fastFailure != transfer::FastFailure::None) fields.insert("why", fastFailureKey(outcome.fastFailure));
    fields.insert("mode", modeKey(outcome.mode));
    fields.insert("resumed", static_cast<qint64>(outcome.bytesResumed));
    fields.insert("reason", jsonText(reason));
    fields.insert("sent", static_cast<qint64>(sent));
    fields.insert("size", static_cast<qint64>(outcome.size));
    fields.insert("seconds", seconds);
    console.failure("failed",
                    prefix + transfer::texts::kSendFailed + reason + "。" + shownPath(outcome.file) + ",已傳送 " +
                        std::to_string(sent) + " / " + std::to_string(outcome.size) + " 位元組,用時 " +
                        secondsText(seconds) + " 秒," + modeText(outcome.mode),
                    fields);
}

// "(2/20) ": which file of a set a line is about.
std::string numbered(std::size_t index, std::size_t count) { return transfer::numberPrefix(index + 1, count); }

// A line for each file of a set as it starts and as it ends.
class SetReport final : public transfer::SendEvents {
public:
    explicit SetReport(Console& console) : console_(console) {}

    void fileStarted(const transfer::SetEntry& entry, std::size_t index, std::size_t count) override {
        // Both are kept for later: fileEnded() is not given the count, and an interrupted send
        // asks current() for the file it was at.
        current_ = index;
        count_ = count;
        console_.event(
            "file-start",
            numbered(index, count) + "傳送 " + shownPath(entry.source) + "(" + std::to_string(entry.size) + " 位元組)",
            {{"file", jsonPath(entry.source)},
             {"path", jsonText(entry.relativePath)},
             {"index", static_cast<qint64>(index + 1)},
             {"count", static_cast<qint64>(count)},
             {"size", static_cast<qint64>(entry.size)}});
    }
    void fileEnded(const transfer::SetEntry&, std::size_t index, const transfer::SendOutcome& outcome) override {
        // count_ is what the last fileStarted() gave, so that call has to come first; before it
        // the count would be 0.
        const QJsonObject fields{{"index", static_cast<qint64>(index + 1)}, {"count", static_cast<qint64>(count_)}};
        if (outcome.completed())
            reportSent(console_, outcome, numbered(index, count_), fields);
        else
            reportFailed(console_, outcome, numbered(index, count_), fields);
    }

    // Stays at the last file started, also after that file ended, and is 0 before the first.
    std::size_t current() const noexcept { return current_; }

private:
    Console& console_;
    std::size_t current_ = 0;
    std::size_t count_ = 0;
};

// A set that went over the fast mode in one offer tells its files only in
// its outcome: those before filesSent went whole, the one it ended with did not.
void reportFastSet(Console& console, const transfer::FileSet& set, const transfer::SendOutcome& outcome) {
    const std::size_t count = set.files.size();
    // Two bounds: filesSent says how far the set went, and count keeps the index inside the set
    // whatever the outcome says.
    for (std::size_t index = 0; index < outcome.filesSent && index < count; ++index) {
        const transfer::SetEntry& entry = set.files[index];
        console.event("sent",
                      numbered(index, count) + transfer::texts::kSendComplete + shownPath(entry.source) + "," +
                          modeText(outcome.mode),
                      {{"file", jsonPath(entry.source)},
                       {"index", static_cast<qint64>(index + 1)},
                       {"count", static_cast<qint64>(count)},
                       {"size", static_cast<qint64>(entry.size)},
                       {"mode", modeKey(outcome.mode)}});
    }
    // filesSent is also the zero-based index of the file that stopped. With 2 of 5 sent, files 1
    // and 2 got their lines above and this one is numbered 3.
    if (!outcome.completed())
        reportFailed(console, outcome, numbered(outcome.filesSent, count),
                     {{"index", static_cast<qint64>(outcome.filesSent + 1)}, {"count", static_cast<qint64>(count)}});
}

QJsonArray jsonPaths(const std::vector<std::filesystem::path>& paths) {
    QJsonArray array;
    for (const auto& path : paths) array.append(jsonPath(path));
    return array;
}

std::string shownPaths(const std::vector<std::filesystem::path>& paths) {
    std::string text;
    for (const auto& path : paths) text += (text.empty() ? "" : "、") + shownPath(path);
    return text;
}

// The last line of a set: how many went, and which did not go or were skipped.
void reportSummary(Console& console, const transfer::FileSet& set, const transfer::SendOutcome& outcome) {
    std::vector<std::filesystem::path> notSent;
    for (std::size_t index = outcome.filesSent; index < set.files.size(); ++index)
        notSent.push_back(set.files[index].source);
    std::string text = "共 " + std::to_string(set.files.size()) + " 個檔案:已傳送 " +
                       std::to_string(outcome.filesSent) + " 個,未傳送 " + std::to_string(notSent.size()) +
                       " 個,略過 " + std::to_string(set.skipped.size()) + " 個";
    text += "," + std::string(modeText(outcome.mode)) + resumedText(outcome);
    if (!notSent.empty()) text += "。未傳送:" + shownPaths(notSent);
    if (!set.skipped.empty()) text += "。略過:" + shownPaths(set.skippedPaths());
    console.event("summary", text,
                  {{"files", static_cast<qint64>(set.files.size())},
                   {"sent", static_cast<qint64>(outcome.filesSent)},
                   {"notSent", jsonPaths(notSent)},
                   {"skipped", jsonPaths(set.skippedPaths())},
                   {"bytes", static_cast<qint64>(outcome.bytesSent)},
                   {"resumed", static_cast<qint64>(outcome.bytesResumed)},
                   {"seconds", std::chrono::duration<double>(outcome.elapsed).count()},
                   {"mode", modeKey(outcome.mode)}});
}

// The copy a send works with, and the address it sends to.
struct Target {
    std::unique_ptr<CommandCopy> network;
    std::string address;
};

// The addresses of the copies found under `name`, each once.
std::vector<std::string> addressesNamed(const platform::discovery::CopyDiscovery& discovery, const std::string& name) {
    std::vector<std::string> addresses;
    for (const auto& peer : discovery.peers()) {
        if (peer.name == name && std::ranges::find(addresses, peer.address) == addresses.end())
            addresses.push_back(peer.address);
    }
    return addresses;
}

// Looks among the copies nearby for one named `name`, for at most
// kNameLookup: the first found ends the wait. A name heard this way is a
// hint only; the secure connection checks whom the files reach.
std::variant<std::string, int> findCopyNamed(Console& console, CommandCopy& network, const std::string& name) {
    platform::discovery::CopyDiscovery& discovery = *network.copy.discovery();
    discovery.startBrowsing();
    const auto deadline = std::chrono::steady_clock::now() + kNameLookup;
    std::vector<std::string> found;
    while ((found = addressesNamed(discovery, name)).empty() && std::chrono::steady_clock::now() < deadline)
        network.pump.waitForEvents(deadline - std::chrono::steady_clock::now());
    discovery.stopBrowsing();
    if (found.size() == 1) return found.front();
    if (found.empty()) {
        const std::string problem = discovery.problemText();
        return usageError(console, "無法解析主機名稱,附近也沒有名為「" + name + "」的電腦" +
                                       (problem.empty() ? std::string() : "(" + problem + ")"));
    }
    std::string addresses;
    for (const auto& address : found) addresses += (addresses.empty() ? "" : "、") + address;
    return usageError(console, "附近有多台名為「" + name + "」的電腦(" + addresses + "),請改用位址");
}

// The address the host names, as an address or a host name the system
// knows, or else as the name of a copy nearby; with the copy made to send
// it. Nothing but the usage error's exit code when there is none.
std::variant<Target, int> prepareTarget(Console& console, const SendOptions& options) {
    const auto address = HostNameLookups::resolveNow(options.host);
    if (address && *address == "0.0.0.0") return usageError(console, "無法傳送到這個位址:" + options.host);
    if (!address && !options.common.discovery) return usageError(console, "無法解析主機名稱:" + options.host);
    // Only a send to a copy named by its name looks for the others.
    CommonOptions common = options.common;
    common.discovery = !address;
    Target target{std::make_unique<CommandCopy>(console, common, std::nullopt), address.value_or("")};
    if (!target.network->bound()) return kExitPortInUse;
    if (target.network->keyFileRefused()) return kExitKeyFileRefused;
    if (address) return target;
    auto found = findCopyNamed(console, *target.network, options.host);
    if (const int* exitCode = std::get_if<int>(&found)) return *exitCode;
    target.address = std::get<std::string>(found);
    return target;
}

// " (輸入為 HOST)" when the address differs from what was typed: "10.0.0.010"
// is 10.0.0.8, as in the window's IP box.
std::string typedNote(const std::string& address, const std::string& host) {
    return address == host ? std::string() : "(輸入為 " + host + ")";
}

// Several files, or a folder: collected, then sent as one set.
int runSendSet(const SendOptions& options) {
    Console console(consoleSettings(options.common));
    for (const auto& path : options.files) {
        std::error_code error;
        if (!std::filesystem::exists(std::filesystem::symlink_status(path, error)))
            return usageError(console, kFileNotFound + shownPath(path));
    }
    transfer::FileSet set;
    try {
        set = transfer::collectFiles(options.files);
    } catch (const transfer::SetTooLarge& e) {
        return usageError(console, e.what());
    }
    if (set.files.empty())
        return usageError(console, "沒有可傳送的一般檔案(略過 " + std::to_string(set.skipped.size()) +
                                       " 個):" + shownPaths(set.skippedPaths()));
    auto prepared = prepareTarget(console, options);
    if (const int* exitCode = std::get_if<int>(&prepared)) return *exitCode;
    Target& target = std::get<Target>(prepared);
    const std::string& address = target.address;
    CommandCopy& network = *target.network;
    TerminalWindow& window = network.window;
    window.setHost(address);
    window.setFilesToSend(set);
    const StopSignals stopSignals(network.pump, [](int signal) { throw Interrupted(signal); });

    const std::int64_t size = set.totalSize();
    console.event("start",
                  "傳送 " + std::to_string(set.files.size()) + " 個檔案(" + std::to_string(size) + " 位元組)到 " +
                      address + typedNote(address, options.host) + ",UDP 連接埠 " +
                      std::to_string(options.common.peerPort),
                  {{"files", static_cast<qint64>(set.files.size())},
                   {"size", static_cast<qint64>(size)},
                   {"host", jsonText(options.host)},
                   {"address", QString::fromStdString(address)},
                   {"port", options.common.peerPort}});
    for (const auto& item : set.skipped)
        console.failure("skipped", "略過(不是一般檔案,或無法讀取):" + shownPath(item.path),
                        {{"file", jsonPath(item.path)}});

    SetReport report(console);
    transfer::SendOutcome outcome;
    try {
        outcome = network.copy.core().send(&report);
    } catch (const Interrupted& interrupted) {
        const transfer::SetEntry& entry = set.files[report.current()];
        console.event("interrupted", kSendInterrupted + shownPath(entry.source),
                      {{"file", jsonPath(entry.source)},
                       {"index", static_cast<qint64>(report.current() + 1)},
                       {"sent", static_cast<qint64>(window.lastProgress())},
                       {"size", static_cast<qint64>(entry.size)},
                       {"signal", interrupted.signal()}});
        return exitCodeForSignal(interrupted.signal());
    }
    if (outcome.mode == transfer::TransferMode::Fast) reportFastSet(console, set, outcome);
    reportSummary(console, set, outcome);
    const bool whole = outcome.completed() && outcome.filesSent == set.files.size() && set.skipped.empty();
    return whole ? kExitDone : kExitTransferFailed;
}

// One file: sent exactly as the window sends one.
int runSendFile(const SendOptions& options, const std::filesystem::path& path) {
    Console console(consoleSettings(options.common));
    if (const auto problem = problemWithFile(path)) return usageError(console, *problem);
    const std::int64_t size = static_cast<std::int64_t>(std::filesystem::file_size(path));
    auto prepared = prepareTarget(console, options);
    if (const int* exitCode = std::get_if<int>(&prepared)) return *exitCode;
    Target& target = std::get<Target>(prepared);
    const std::string& address = target.address;
    CommandCopy& network = *target.network;
    TerminalWindow& window = network.window;
    window.setHost(address);
    window.setFileToSend(path);
    const StopSignals stopSignals(network.pump, [](int signal) { throw Interrupted(signal); });

    const QString file = jsonPath(path);
    console.progressOf(path);
    console.event("start",
                  "傳送 " + shownPath(path) + "(" + std::to_string(size) + " 位元組)到 " + address +
                      typedNote(address, options.host) + ",UDP 連接埠 " + std::to_string(options.common.peerPort),
                  {{"file", file},
                   {"size", static_cast<qint64>(size)},
                   {"host", jsonText(options.host)},
                   {"address", QString::fromStdString(address)},
                   {"port", options.common.peerPort}});

    transfer::SendOutcome outcome;
    try {
        outcome = network.copy.core().send();
    } catch (const Interrupted& interrupted) {
        console.event("interrupted", kSendInterrupted + shownPath(path),
                      {{"file", file},
                       {"sent", static_cast<qint64>(window.lastProgress())},
                       {"size", static_cast<qint64>(size)},
                       {"signal", interrupted.signal()}});
        return exitCodeForSignal(interrupted.signal());
    }
    // The size the file had when the command looked at it, as it always was.
    outcome.size = size;
    outcome.file = path;
    if (outcome.completed()) {
        reportSent(console, outcome);
        return kExitDone;
    }
    reportFailed(console, outcome);
    return kExitTransferFailed;
}

}  // namespace

int runSend(const SendOptions& options) {
    std::error_code error;
    // A single path that is no folder goes alone; a folder, or two or more paths, go as a set. A
    // missing path also counts as no folder, so runSendFile() reports it. The count is tested
    // first, which keeps front() from being called on an empty list.
    const bool oneFile = options.files.size() == 1 && !std::filesystem::is_directory(options.files.front(), error);
    return oneFile ? runSendFile(options, options.files.front()) : runSendSet(options);
}

}  // namespace cli
