// What the front ends show of finding other computers (Traditional Chinese).
#pragma once

#include <string>

namespace platform::discovery::texts {

inline const std::string kNoDaemon = "無法尋找其他電腦:沒有執行 Avahi 服務(avahi-daemon)";
inline const std::string kConnecting = "正在連接 Avahi 服務…";
inline const std::string kRunning = "正在尋找區域網路上的其他電腦";
inline const std::string kListFull = "區域網路上宣告的服務太多,清單只列出前面的部分";

// Without a daemon the copy still finds the copies of this program that
// have none either, by broadcast on its own network.
inline const std::string kFallbackOnly = ",只以廣播尋找同一網段上沒有 Avahi 服務的電腦";
inline const std::string kNoBroadcastInterface = "無法尋找其他電腦:沒有可以廣播的網路介面";

inline std::string failed(const std::string& reason) { return "無法尋找其他電腦:" + reason; }

}  // namespace platform::discovery::texts
