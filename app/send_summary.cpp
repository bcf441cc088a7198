#include "app/send_summary.h"

#include <algorithm>

#include "app/texts.h"
#include "transfer/fast/receive_folder.h"
#include "transfer/texts.h"

namespace send_summary {

namespace {

// The most paths a list in a message box names; the rest are counted.
constexpr std::size_t kListedPaths = 10;

std::string pathList(const std::vector<std::filesystem::path>& paths) {
    std::string text;
    const std::size_t listed = std::min(paths.size(), kListedPaths);
    for (std::size_t i = 0; i < listed; ++i) text += "\n  " + paths[i].string();
    if (paths.size() > listed) text += "\n  …另外 " + std::to_string(paths.size() - listed) + " 個";
    return text;
}

std::string skippedPart(const std::vector<std::filesystem::path>& skipped) {
    if (skipped.empty()) return {};
    return "\n\n略過 " + std::to_string(skipped.size()) +
           " 個項目(連結、管線、裝置等不是一般檔案的項目,或無法讀取的資料夾):" + pathList(skipped);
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

std::string nothingToSend(const std::vector<std::filesystem::path>& skipped) {
    return "沒有可傳送的檔案。" + skippedPart(skipped);
}

std::string whatWasNotSent(const transfer::FileSet& set, const transfer::SendOutcome& outcome) {
    const std::size_t count = set.files.size();
    const std::size_t sent = std::min(outcome.filesSent, count);
    std::string text = "已傳送 " + std::to_string(sent) + " 個檔案,共 " + std::to_string(count) + " 個。";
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
