// The program's own texts, shown in the window title and the dialogs, and
// the texts of the failures the transfer core reports to a user.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "transfer/events.h"

namespace transfer::texts {

inline constexpr const char* kProgramTitle = "網際網路檔案傳送程式";

// Receiving side.
inline constexpr const char* kReadyToReceive = "準備接收!";
inline constexpr const char* kReceivingFile = "接收檔案:";
inline constexpr const char* kReceivingData = "接收資料:";
inline constexpr const char* kReceiveComplete = "接收完成!";
// After the reception's title when its peer has gone quiet: " 已 <seconds> 秒未收到資料".
inline constexpr const char* kStalledFor = " 已 ";
inline constexpr const char* kStalledSeconds = " 秒未收到資料";
// After kReceiveComplete when the bytes received differ from the size the
// offer announced: " 但收到 6024 bytes,對方宣告 5000 bytes".
inline constexpr const char* kButReceived = " 但收到 ";
inline constexpr const char* kPeerAnnounced = " bytes,對方宣告 ";
inline constexpr const char* kBytes = " bytes";
// A fast-mode reception that ended without a whole, checked file: alone when
// the connection ended early or the file could not be written, followed by
// kContentDiffers when the file's SHA-256 differs from the sender's.
inline constexpr const char* kReceiveFailed = "接收失敗!";
inline constexpr const char* kContentDiffers = " 檔案內容與對方不符";
// After kReceiveFailed when an offer's sender stopped waiting for the answer
// before the user gave it (its connection ended, or its wait passed).
inline constexpr const char* kSenderLeft = " 對方已不再等待回覆";
// Why such an offer ended, for the front ends' events.
inline constexpr const char* kSenderGone = "對方已不再等待回覆";
// Why an offer is declined while the user chooses where to save another.
inline constexpr const char* kChoicePending = "正在等待使用者選擇另一個檔案的存檔位置";
// Why an offer is declined while a fast-mode reception is open, and why a
// fast-mode offer is declined while a classic one is.
inline constexpr const char* kReceivingAnother = "正在以快速模式接收另一個檔案";
inline constexpr const char* kReceivingOther = "正在接收另一個檔案";
inline constexpr const char* kSaveDialogTitle = "請選擇接收檔案存檔位置,若不想接收此檔案請按取消";
// A fast-mode set of files: the folder dialog's title, and why a set is
// declined when its files would replace some that exist ("已有同名檔案:a.txt
// 等 3 個檔案") or do not fit ("存放的資料夾空間不足,需要 3.0 GiB,只剩 1.2 GiB").
inline constexpr const char* kSaveFolderDialogTitle = "請選擇接收檔案存放的資料夾,若不想接收這些檔案請按取消";
inline constexpr const char* kWouldReplace = "已有同名檔案:";
// Why a fast send did not complete, as the receiver's answer, its verdict or
// the connection says: after kSendFailed in the title, and in both front
// ends' reports. The receiver's own reason, if any, follows after ":".
inline constexpr const char* kPeerCopyDiffers = "對方收到的檔案與傳送的檔案不符(SHA-256)";
inline constexpr const char* kPeerCouldNotWrite = "對方無法寫入檔案";
inline constexpr const char* kPeerStopped = "對方停止了傳送";
inline constexpr const char* fastFailureText(FastFailure failure) {
    switch (failure) {
        case FastFailure::None:
            return "";
        case FastFailure::Declined:
            return "對方拒絕接收";
        case FastFailure::Exists:
            return "對方已有同名檔案,且不同意取代";
        case FastFailure::Busy:
            return "對方正在接收其他檔案";
        case FastFailure::NoSpace:
            return "對方存放的資料夾空間不足";
        case FastFailure::StillAsking:
            return "對方沒有在時限內回答是否接收";
        case FastFailure::ConnectionLost:
            return "與對方的連線中斷了";
        case FastFailure::NoResponse:
            return "對方停止了回應";
        case FastFailure::DigestMismatch:
            return kPeerCopyDiffers;
        case FastFailure::DiskFull:
            return "對方的磁碟已滿";
        case FastFailure::WriteFailed:
            return kPeerCouldNotWrite;
        case FastFailure::Stopped:
            return kPeerStopped;
    }
    return "";
}
// The receiver's reason when a sender sends more than it admitted.
inline constexpr const char* kOverAdmittedSize = "超過接收端允許的大小";
inline std::string peerHoldsOtherBytes(const std::string& path) {
    return "對方存有 " + path + " 的其他內容,下次傳送時會從頭開始";
}
inline constexpr const char* kNoSpace = "存放的資料夾空間不足,需要 ";
inline constexpr const char* kSpaceLeft = ",只剩 ";
// What the folder dialog of a set shows of its offer: "報告(3 個檔案,1.2 MiB),來自 10.0.0.1".
inline std::string setOfferSummary(std::string_view setName, std::size_t files, std::string_view size,
                                   std::string_view from) {
    return std::string(setName) + "(" + std::to_string(files) + " 個檔案," + std::string(size) + "),來自 " +
           std::string(from);
}
// Why a set's paths cannot be received.
inline std::string unstorablePath(std::string_view path) { return "對方傳來的路徑無法存放:" + std::string(path); }
inline std::string repeatedPath(std::string_view path) { return "對方傳來的路徑重複:" + std::string(path); }
inline std::string fileAndFolderPath(std::string_view path) {
    return "對方傳來的路徑既是檔案又是資料夾:" + std::string(path);
}

// Several files, named by one of them: "a.txt 等 3 個檔案".
inline std::string andOtherFiles(std::string_view name, std::size_t files) {
    return std::string(name) + " 等 " + std::to_string(files) + " 個檔案";
}

// Sending side.
inline constexpr const char* kOpenDialogTitle = "請選擇傳送的檔案";
inline constexpr const char* kLookingForPeer = "尋找對方!";
inline constexpr const char* kSendingFile = "傳送檔案:";
inline constexpr const char* kSendingData = "傳送資料:";
inline constexpr const char* kSendingRate = "% 傳送速率:";
inline constexpr const char* kSendComplete = "傳送完成!";
inline constexpr const char* kSendFailed = "傳送失敗!";
// A fast send's failure with its reason: "傳送失敗! 對方拒絕接收".
inline std::string sendFailedTitle(FastFailure failure) {
    if (failure == FastFailure::None) return kSendFailed;
    return std::string(kSendFailed) + " " + fastFailureText(failure);
}
// The fast failure's text with the receiver's own reason after it.
inline std::string fastFailureReport(const SendOutcome& outcome) {
    std::string text = fastFailureText(outcome.fastFailure);
    if (!outcome.peerReason.empty()) text += ":" + outcome.peerReason;
    return text;
}
// Why a send ended at a step, as both front ends tell it after the send: the
// probe went unanswered, the offer was declined or went unanswered.
inline constexpr const char* kProbeUnanswered = "對方沒有回應(找不到接收的一方)";
inline constexpr const char* kOfferDeclined = "對方拒絕接收此檔案";
inline constexpr const char* kOfferUnanswered = "對方沒有回應檔案的傳送要求";
// Why the files chosen cannot go as one set.
inline std::string tooManyItems(std::size_t limit) {
    return "所選的資料夾中項目太多(超過 " + std::to_string(limit) + " 個)";
}
inline std::string tooManyFiles(std::size_t limit) { return "一次最多傳送 " + std::to_string(limit) + " 個檔案"; }
inline constexpr const char* kPathsTooLong = "檔案的路徑太多太長,無法一次傳送";
inline std::string tooManySkipped(std::size_t limit) { return "略過的項目超過 " + std::to_string(limit) + " 個"; }
// A file of a set that is no longer the size it was offered with.
inline std::string sizeChangedBeforeSend(std::string_view path) {
    return "「" + std::string(path) + "」的大小在傳送前改變了";
}
// The other side broke the exchange of the code both users compare (a nonce
// that is not the one it committed to, or a message out of turn).
inline constexpr const char* kCodeExchangeBroken = "對方的確認碼資料不正確,連線已中止";

// A send to a peer pinned for the secure connection found no copy of ours
// there, and the user would not send it the classic way, unencrypted.
inline constexpr const char* kClassicDeclined =
    "對方已記住為安全連線的對象,但這次沒有以快速模式回應;未以未加密的方式傳送";

}  // namespace transfer::texts
