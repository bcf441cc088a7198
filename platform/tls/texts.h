// The texts of the secure connection's pieces for the user (Traditional
// Chinese): the installation's key file, the pinned peers and the handshake.
#pragma once

#include <string>

namespace platform::tls::texts {

// A key or pin file that is refused, "<file>:<why>", so that the user can find
// it; it is never replaced, since the user may want it back.
inline std::string refusedFile(const std::string& path, const std::string& why) {
    return "無法使用安全連線的檔案 " + path + ":" + why;
}

inline constexpr const char* kNotRegularFile = "它不是一般檔案";
inline constexpr const char* kForeignOwner = "它不屬於目前的使用者";
inline constexpr const char* kOpenToOthers = "其他使用者可以讀取或寫入它(權限應為 0600)";
inline constexpr const char* kFolderOpenToOthers = "其他使用者可以寫入它所在的資料夾";
inline constexpr const char* kTooLarge = "檔案過大";
inline constexpr const char* kDamaged = "內容已損壞";
inline constexpr const char* kKeyMismatch = "金鑰與憑證不相符";
inline constexpr const char* kCannotRead = "無法讀取";
inline constexpr const char* kCannotWrite = "無法寫入";

// The pinned peers' list has no room for another.
inline constexpr const char* kTooManyPins = "已記住的對方過多,請先移除一些";
// A hint to keep beside a pin that the list cannot hold (too long, or with
// control characters).
inline constexpr const char* kBadHint = "對方的名稱或位址無法記錄";

// The handshake with the other copy failed: it is not the copy pinned for
// that fingerprint, or the connection is not a copy of ours at all.
inline constexpr const char* kPeerNotPinned = "對方的身分與先前記住的不符,連線已中止";
inline constexpr const char* kHandshakeFailed = "無法與對方建立安全連線";

// A pinned peer showed another key: what was pinned for the address and
// what came, so that the user can tell a new installation from someone in
// between.
inline std::string keyChanged(const std::string& address, const std::string& pinned, const std::string& presented) {
    return "對方(" + address + ")的金鑰與先前記住的不同,連線已中止。記住的指紋:" + pinned +
           ",這次出示的指紋:" + (presented.empty() ? std::string("(無)") : presented) +
           "。若對方確實換了金鑰,請先移除舊的記錄再傳送。";
}

// The question both users answer when they meet for the first time.
inline std::string newPeerQuestion(const std::string& code) {
    return "對方的確認碼是 " + code + ",請與對方畫面上的確認碼比對。相符才按「信任」。";
}
inline constexpr const char* kTrustButton = "信任";
inline constexpr const char* kNewPeerTitle = "新的對方";

// The user did not trust the new peer's key.
inline constexpr const char* kNewPeerDeclined = "未確認對方的身分,傳送已取消";

// A pinned peer can only be reached unencrypted.
inline std::string plainQuestion(const std::string& address, bool olderCopy) {
    return std::string("對方(") + address + ")先前已以安全連線記住,但這次" +
           (olderCopy ? "對方的程式版本較舊,不支援加密" : "對方沒有以快速模式回應") +
           ",檔案將以未加密的方式傳送,路徑上的人可以看到或更改內容。仍要傳送嗎?";
}
inline constexpr const char* kPlainDeclined = "對方已記住為安全連線的對象,未以未加密的方式傳送";

}  // namespace platform::tls::texts
