// The program's own texts, shown in the window title and the dialogs.
#pragma once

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
// Why an offer is declined while the user chooses where to save another.
inline constexpr const char* kChoicePending = "正在等待使用者選擇另一個檔案的存檔位置";
// Why an offer is declined while a fast-mode reception is open, and why a
// fast-mode offer is declined while a classic one is.
inline constexpr const char* kReceivingAnother = "正在以快速模式接收另一個檔案";
inline constexpr const char* kReceivingOther = "正在接收另一個檔案";
inline constexpr const char* kSaveDialogTitle = "請選擇接收檔案存檔位置,若不想接收此檔案請按取消";
// A fast-mode set of files: the folder dialog's title, and why a set is
// declined when its files would replace some that exist ("已有同名檔案:a.txt
// 等 3 個檔案") or do not fit ("存放的資料夾空間不足:需要 3.0 GB,只剩 1.2 GB").
inline constexpr const char* kSaveFolderDialogTitle = "請選擇接收檔案存放的資料夾,若不想接收這些檔案請按取消";
inline constexpr const char* kWouldReplace = "已有同名檔案:";
inline constexpr const char* kNoSpace = "存放的資料夾空間不足:需要 ";
inline constexpr const char* kSpaceLeft = ",只剩 ";

// Sending side.
inline constexpr const char* kOpenDialogTitle = "請選擇傳送的檔案";
inline constexpr const char* kLookingForPeer = "尋找對方!";
inline constexpr const char* kSendingFile = "傳送檔案:";
inline constexpr const char* kSendingData = "傳送資料:";
inline constexpr const char* kSendingRate = "% 傳送速率:";
inline constexpr const char* kSendComplete = "傳送完成!";
inline constexpr const char* kSendFailed = "傳送失敗!";

}  // namespace transfer::texts
