#include "app/send_summary.h"

#include <algorithm>

#include "app/texts.h"
#include "transfer/fast/receive_folder.h"
#include "transfer/texts.h"

namespace send_summary {

namespace {

// The most paths a list in a message box names; the rest are counted.
constexpr std::size_t kListedPaths = 10;

std::string listed(const std::vector<std::string>& lines) {
    std::string text;
    const std::size_t shown = std::min(lines.size(), kListedPaths);
    for (std::size_t i = 0; i < shown; ++i) text += "\n  " + lines[i];
    if (lines.size() > shown) text += "\n  …另外 " + std::to_string(lines.size() - shown) + " 個";
    return text;
}

std::string pathList(const std::vector<std::filesystem::path>& paths) {
    std::vector<std::string> lines;
    for (const auto& path : paths) lines.push_back(path.string());
    return listed(lines);
}

const char* whySkipped(transfer::SkipReason why) {
    using transfer::SkipReason;
    switch (why) {
        case SkipReason::Link:
            return "連結";
        case SkipReason::Pipe:
            return "管線";
        case SkipReason::Socket:
            return "通訊端";
        case SkipReason::Device:
            return "裝置";
        case SkipReason::Missing:
            return "不存在";
        case SkipReason::Unreadable:
            return "無法讀取";
        case SkipReason::PathTooLong:
            return "路徑太長";
        case SkipReason::NoName:
            return "根目錄沒有名稱";
    }
    return "";
}

// Each skipped item named with why: "  /home/a/link(連結)".
std::string skippedPart(const std::vector<transfer::SkippedItem>& skipped) {
    if (skipped.empty()) return {};
    std::vector<std::string> lines;
    for (const auto& item : skipped) lines.push_back(item.path.string() + "(" + whySkipped(item.why) + ")");
    return "\n\n略過的項目:" + listed(lines);
}

// What went of what was chosen: the files sent, of how many when not all
// went, and the items skipped, so that the counts add up to the choice.
std::string counts(std::size_t sent, std::size_t files, std::size_t skipped) {
    std::string text = "已傳送 " + std::to_string(sent) + " 個檔案";
    if (sent < files) text += ",共 " + std::to_string(files) + " 個";
    if (skipped > 0) text += ",略過 " + std::to_string(skipped) + " 個項目";
    return text + "。";
}

// Why the file the send ended with did not go.
std::string reason(const transfer::SendOutcome& outcome) {
    using Result = transfer::SendOutcome::Result;
    if (outcome.error) return outcome.errorText();
    if (outcome.fastFailure != transfer::FastFailure::None) return transfer::texts::fastFailureReport(outcome);
    if (outcome.result == Result::Refused)
        return outcome.step == transfer::SendStep::Offer ? transfer::texts::kOfferDeclined : "對方拒絕了傳送";
    switch (outcome.step) {
        case transfer::SendStep::Probe:
            return transfer::texts::kProbeUnanswered;
        case transfer::SendStep::Offer:
            return transfer::texts::kOfferUnanswered;
        default:
            return "對方沒有回應";
    }
}

}  // namespace

std::string modeNote(const transfer::SendOutcome& outcome) {
    const bool reached =
        outcome.mode == transfer::TransferMode::Fast || outcome.completed() ||
        (outcome.started() && outcome.step != transfer::SendStep::Probe && outcome.step != transfer::SendStep::None);
    if (!reached) return {};
    if (outcome.mode == transfer::TransferMode::Classic) return app::texts::kClassicMode;
    std::string note = app::texts::kFastMode;
    if (outcome.bytesResumed > 0) note += app::texts::kResumed + transfer::shortSizeText(outcome.bytesResumed);
    return note;
}

std::string nothingToSend(const std::vector<transfer::SkippedItem>& skipped) {
    if (skipped.empty()) return "沒有可傳送的檔案。";  // only empty folders were chosen
    return "沒有可傳送的檔案,略過 " + std::to_string(skipped.size()) + " 個項目。" + skippedPart(skipped);
}

std::string whatWasNotSent(const transfer::FileSet& set, const transfer::SendOutcome& outcome) {
    const std::size_t count = set.files.size();
    const std::size_t sent = std::min(outcome.filesSent, count);
    std::string text = counts(sent, count, set.skipped.size());
    if (sent < count) {
        std::vector<std::filesystem::path> notSent;
        for (std::size_t i = sent; i < count; ++i) notSent.push_back(set.files[i].source);
        text += "\n\n「" + set.files[sent].source.string() + "」沒有傳送完成:" + reason(outcome) + "。";
        text += "\n\n未傳送 " + std::to_string(notSent.size()) + " 個檔案:" + pathList(notSent);
    }
    text += skippedPart(set.skipped);
    if (const std::string note = modeNote(outcome); !note.empty()) text += "\n\n傳送方式:" + note + "。";
    return text;
}

}  // namespace send_summary
