// The window's own texts (Traditional Chinese): its controls, dialogs, boxes
// and desktop notifications. Texts it shares with the transfer core are in
// transfer/texts.h; the summary of a send of several files is built in
// send_summary.cpp. A "%1" is filled in with QString::arg.
#pragma once

namespace app::texts {

// The controls: each name is also the accessible name of its control.
inline constexpr const char* kIpLabel = "對方的電腦IP";
inline constexpr const char* kIpBoxDescription = "要傳送檔案過去的對方電腦的 IPv4 位址";
inline constexpr const char* kSendButton = "傳送檔案";
inline constexpr const char* kSendButtonDescription = "選擇一個檔案,傳送到 IP 欄中的電腦";
// Under the controls: "本機的IP: 192.168.1.20、10.0.0.5".
inline constexpr const char* kLocalAddresses = "本機的IP: ";
inline constexpr const char* kAddressSeparator = "、";
inline constexpr const char* kNoLocalAddress = "本機的IP: (無)";
// A copy found nearby in the IP box's list: "%1 (%2)", its name and address.
inline constexpr const char* kFoundCopy = "%1 (%2)";
// After the text of why the port could not be bound.
inline constexpr const char* kWithoutThePort = "本程式收不到任何檔案,傳送也會因收不到回覆而失敗。";

// Told when a reception ends before its file was closed.
inline constexpr const char* kReceptionCut = "接收未完成!";
// A set of files (fast mode): the folder dialog's caption before the set's
// summary, and the question before a file there is replaced.
inline constexpr const char* kChooseFolderCaption = "選擇存放資料夾:";
inline constexpr const char* kReplaceCaption = "檔案已存在";
inline constexpr const char* kReplaceQuestion =
    "選擇的資料夾中已有下列檔案,要以接收的檔案取代嗎?\n選「不取代」則不接收這些檔案。\n";
// After the first names of the files that would be replaced, and the buttons.
inline constexpr const char* kMoreFiles = "\n…等 %1 個檔案";
inline constexpr const char* kReplace = "取代";
inline constexpr const char* kKeep = "不取代";

// A desktop notification of an offer ("%1(%2)": the name and size), and
// its action.
// How a send went, after its outcome in the message box, the notification
// and the title's accessible description: "快速模式(TCP),接續傳送,略過對方已有的 %1".
inline constexpr const char* kFastMode = "快速模式(TCP)";
inline constexpr const char* kClassicMode = "傳統模式(UDP)";
inline constexpr const char* kResumed = ",接續傳送,略過對方已有的 ";
inline constexpr const char* kOfferNotice = "對方傳來檔案:%1(%2)";
inline constexpr const char* kChooseSavePlace = "選擇存檔位置";

// The error box, when more errors came while it was shown: how many and the
// last, or how many more of the same.
inline constexpr const char* kFurtherErrors = "之後又發生了 %1 個錯誤,最近一個是:%2";
inline constexpr const char* kSameErrorAgain = "同樣的錯誤之後又發生了 %1 次。";

// The fast mode's secure connection: who the new peer is (its address and
// key's fingerprint) under the code, the question's other button, and the
// question before a pinned peer is sent to unencrypted.
inline constexpr const char* kPeerDetails = "對方的位址:%1\n金鑰指紋:%2";
inline constexpr const char* kDoNotTrust = "不信任";
inline constexpr const char* kPlainCaption = "未加密的傳送";
inline constexpr const char* kSendPlain = "仍要傳送";
inline constexpr const char* kDoNotSend = "不傳送";
// After why the key file was refused, at start.
inline constexpr const char* kFastModeOff = "\n本次執行不使用快速模式,仍可用傳統模式傳送及接收。";

}  // namespace app::texts
