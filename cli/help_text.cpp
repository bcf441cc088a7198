#include "cli/help_text.h"

#include <cctype>
#include <string_view>

#include "cli/commands.h"
#include "transfer/file_set.h"
#include "transfer/wire.h"

namespace cli {

namespace {

enum class Asked { TraditionalChinese, English, Other };

bool sameLetters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// What one locale or language name asks for: "zh_TW.UTF-8", "zh-Hant-HK",
// "en_GB@euro". A script (Hant, Hans) or a region after "zh" tells which of
// the two Chinese scripts is meant; "zh" alone is taken for the traditional.
Asked asked(std::string_view name) {
    name = name.substr(0, name.find_first_of(".@"));
    const std::size_t end = name.find_first_of("_-");
    const std::string_view language = name.substr(0, end);
    if (sameLetters(language, "en")) return Asked::English;
    if (!sameLetters(language, "zh")) return Asked::Other;
    std::string_view rest = end == std::string_view::npos ? std::string_view() : name.substr(end + 1);
    while (!rest.empty()) {
        const std::size_t next = rest.find_first_of("_-");
        const std::string_view part = rest.substr(0, next);
        for (const char* traditional : {"Hant", "TW", "HK", "MO"})
            if (sameLetters(part, traditional)) return Asked::TraditionalChinese;
        for (const char* simplified : {"Hans", "CN", "SG", "MY"})
            if (sameLetters(part, simplified)) return Asked::Other;
        rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    }
    return Asked::TraditionalChinese;
}

// The locale a script sets to get messages it can parse, which turns
// LANGUAGE off as it does for glibc's gettext. C.UTF-8, the default of many
// minimal systems, does not: a user there chooses the language by LANGUAGE.
bool isPlainLocale(std::string_view locale) { return locale == "C" || locale == "POSIX"; }

HelpLanguage chosen(Asked asked) {
    return asked == Asked::TraditionalChinese ? HelpLanguage::TraditionalChinese : HelpLanguage::English;
}

std::string chineseHelp() {
    const std::string port = std::to_string(transfer::wire::kPort);
    const std::string moving = std::to_string(kMovingReception.count());
    return R"(用法:
  udpfiletransfer-cli send HOST PATH... [選項]
  udpfiletransfer-cli receive [--dir DIR] [選項]
  udpfiletransfer-cli list [--wait SECONDS]
  udpfiletransfer-cli peers [--forget PEER]
  udpfiletransfer-cli --help | --version

send HOST PATH...
  把 PATH 傳送到 HOST(IPv4 位址或主機名稱)上正在接收的本程式或其視窗版。
  HOST 不是位址也不是系統認得的主機名稱時,在附近尋找名為 HOST 的本程式
  (最多 2 秒;名稱只是提示)。
  對方也是本程式時,檔案經由一條 TCP 連線以快速模式傳送,並以 SHA-256
  核對每個位元組;否則以傳統的 UDP 方式逐塊傳送。結果一行寫出所用的模式。
  開始時顯示一行,寫出實際送往的位址(與視窗版的 IP 欄相同,以 0 開頭的
  數字是八進位:10.0.0.010 是 10.0.0.8)。標準錯誤是終端機時,在那裡顯示
  一行進度(位元組、百分比、速率、剩餘時間),不會混入標準輸出;結束時在
  標準輸出顯示一行結果、大小、時間與平均速率;失敗時在標準錯誤說明是哪一步
  沒有回應或被拒絕,或系統為何無法送出封包(例如沒有通往對方的路由)。
  PATH 可以是多個檔案與資料夾:資料夾內的檔案依名稱的位元組順序、深度優先
  一併傳送(以「資料夾名稱/內部路徑」為名),連結、管線、裝置等不是一般
  檔案的項目略過並列出。對方是本程式時,所有檔案在一次快速模式的傳送中
  送出;否則逐一以傳統方式傳送,每個檔案各自詢問、要求、傳送與結尾,
  第一個被拒絕或失敗的檔案停止其餘的傳送。每個檔案開始與結束時各寫一行
  (--json 時為 file-start 與 sent/failed 事件),最後一行(summary)寫出
  已傳送、未傳送與略過的項目。一次最多 )" +
           std::to_string(transfer::kMaxSetEntries) + R"( 個檔案。

receive [--dir DIR]
  接收別人傳來的每個檔案,以安全的檔名存到 DIR(沒有 --dir 時為目前的
  資料夾)之內,不會寫到 DIR 之外,也不會覆蓋既有檔案,除非指定
  --overwrite:單一檔案改存為「名稱 (1).副檔名」,快速模式傳來的一組檔案
  中有內容不同的同名既有檔案時,整組拒絕(原因 exists)。快速模式下,已有的
  同名檔案若是自己的、且內容與對方的相同,不論單一檔案或一組檔案,都保留
  原樣、當作已收到,不再傳送,也不算取代;傳統模式無法比對,單一檔案仍
  改存為「名稱 (1).副檔名」。
  回覆送往 --peer 指定的主機;沒有 --peer 時,送往每個封包來源位址的
  UDP 連接埠 )" +
           port + R"((或 --peer-port)。一次只接收一個傳送端,快速模式亦同:
  接收正在進行()" +
           moving + R"( 秒內收到過它的資料),或快速模式的檔案正等待對方確認資料夾
  中已有的檔案時,其他傳送端的檔案以 "NK" 或忙碌
  的回答拒絕(原因 busy);已 )" +
           moving + R"( 秒沒有資料的接收,可被下一個檔案取代
  (快速模式的接收保留部分檔案,同一檔案再次傳來時接續)。
  任何人都能傳來檔案,可用 --from 限制來源。沒有收到結尾就結束的接收
  (被下一個檔案取代、超過 --max-size、寫入失敗,或指令被停止)改名為
  「名稱.part」(已有此名時為「名稱.1.part」等),不會被當成完整的檔案;
  尚未收到任何資料的則不留下空檔案。收到的位元組數與對方宣告的大小不同
  時,結果一行會註明兩者。
  接收時經由 Avahi 服務宣告自己(名稱預設為電腦名稱,可用 --name 指定),
  沒有 Avahi 服務時回答附近本程式的廣播詢問。

list
  列出區域網路上正在執行本程式的電腦:名稱、IPv4 位址、TCP 連接埠與金鑰
  指紋(對方宣告的提示,尚未驗證;指紋是在其宣告位址釘選的金鑰時「已釘選」一欄為 yes)。經由系統的
  Avahi 服務(mDNS/DNS-SD)尋找 --wait 秒(預設 2)。沒有執行 Avahi 服務時
  說明原因並以代碼 1 結束。

peers [--forget PEER]
  列出本機的金鑰指紋與已記住(釘選)的對方:指紋、名稱、位址與記住的時間
  (UTC)。--forget 移除位址為 PEER 或指紋以 PEER 開頭的對方。本程式之間的
  快速模式一律使用 TLS 1.3;第一次遇到的對方,兩邊顯示同一個 6 位數確認碼,
  比對相符並同意後才記住對方的金鑰。記住的對方出示不同的金鑰時,連線中止並
  說明兩個指紋。

選項:
  --port PORT        本程式使用的 UDP 連接埠(預設 )" +
           port + R"()
  --peer-port PORT   對方的 UDP 連接埠(預設與 --port 相同);同一台電腦上的
                     兩份程式各用自己的 --port,並以 --peer-port 指向對方
  --json             在標準輸出以 JSON 行寫出事件,給指令稿使用;傳輸中每秒
                     最多四個 progress 事件(done、total、rate、elapsed、file)
  -q, --quiet        不顯示進度與一般訊息,只在標準錯誤寫出錯誤與失敗,結果
                     由結束代碼表示;與 --json 一起用時只省去 progress 事件
  --progress         標準錯誤不是終端機或指定了 --quiet 時,仍顯示進度行
  --classic          只用傳統的 UDP 傳送方式:send 不詢問對方是否支援快速模式,
                     receive 不回應快速模式的詢問,也不接受 TCP 連線
  --dir DIR          (receive)存放接收檔案的資料夾,必須已存在且可寫入;
                     預設為目前的資料夾
  --peer HOST        (receive)所有回覆都送往這台主機,如視窗版的 IP 欄
  --from ADDRESS     (receive)只接受這台主機傳來的檔案,拒絕其他來源;可重複
  --max-size BYTES   (receive)以 "NK" 拒絕大於 BYTES 位元組的檔案;對方傳來
                     的資料超過時,不再回應它,檔案改名為「名稱.part」
  --overwrite        (receive)以新檔取代同名的既有檔案
  --once             (receive)完成第一個檔案的接收後結束
  --wait SECONDS     (list)尋找的秒數,0 到 60(預設 2)
  --name NAME        (receive)其他電腦列出本程式時的名稱(預設為電腦名稱)
  --no-discovery     不宣告自己、不尋找其他電腦,也不送出任何尋找用的封包
  --trust-new        信任並記住第一次遇到的對方,在標準錯誤寫出確認碼與指紋;
                     沒有此選項或 --pin 時,只在終端機上以 y/N 詢問,否則拒絕
  --pin CODE_OR_FINGERPRINT
                     只信任事先得知的金鑰(完整指紋或其前 16 位以上)或
                     這次連線的確認碼
  --allow-plain      (send)記住的對方只能以未加密方式傳送(舊版或傳統模式)
                     時仍然傳送;沒有此選項則拒絕
  --forget PEER      (peers)移除記住的對方
  -h, --help         顯示這份說明(依 LANGUAGE、LC_ALL、LC_MESSAGES、LANG
                     選擇中文或英文)
  --version          顯示版本

結束代碼:
  0    完成
  1    傳送失敗(多個檔案時:有檔案未傳送或被略過)
  2    用法錯誤或輸入有誤(找不到檔案、資料夾無法寫入、主機無法解析等)
  3    UDP 連接埠已被使用
  4    (receive --once)收到了檔案,但位元組數與對方宣告的大小不同
  5    安全連線的金鑰檔或已記住對方的檔案損壞或不安全,已保留原狀
  130  被 Ctrl-C 中斷;143 被 SIGTERM 停止(接收中的檔案保留已收到的部分,
       改名為「名稱.part」)
)";
}

std::string englishHelp() {
    const std::string port = std::to_string(transfer::wire::kPort);
    const std::string moving = std::to_string(kMovingReception.count());
    return R"(Usage:
  udpfiletransfer-cli send HOST PATH... [OPTIONS]
  udpfiletransfer-cli receive [--dir DIR] [OPTIONS]
  udpfiletransfer-cli list [--wait SECONDS]
  udpfiletransfer-cli peers [--forget PEER]
  udpfiletransfer-cli --help | --version

send HOST PATH...
  Sends PATH to this program, or its window, receiving on HOST (an IPv4
  address or a host name; when it is neither an address nor a host name the
  system knows, the copy of this program nearby named HOST, looked for up to
  2 s, the name a hint only). When the other side is this program too, the
  files go over one TCP connection in the fast mode, every byte checked with
  SHA-256; otherwise block by block over UDP, the classic way. The result
  line names the mode used.
  A first line names the address the files go to (read as the window's IP box
  reads it: numbers with a leading 0 are octal, 10.0.0.010 is 10.0.0.8).
  Where standard error is a terminal, one line there shows the progress
  (bytes, percentage, rate, time left), never mixed into standard output; at
  the end one line on standard output tells the outcome, the size, the time
  and the average rate. A failure is told on standard error: which step went
  unanswered or was declined, or why the system would not send a datagram
  (no route to the peer, say).
  PATH may be several files and folders: a folder's files go along, depth
  first in the byte order of their names (named "folder/inner path"); links,
  pipes, devices and whatever else is not a regular file are skipped and
  listed. To this program all files go in one fast-mode transfer; to any
  other peer one after another the classic way, each offered, requested,
  sent and closed on its own, and the first file declined or failed stops
  the rest. A line tells each file's start and end (with --json the events
  file-start and sent/failed), and a last line (summary) names what was sent,
  not sent and skipped. At most )" +
           std::to_string(transfer::kMaxSetEntries) + R"( files at a time.

receive [--dir DIR]
  Receives every file sent to this computer into DIR (by default the current
  folder) under a safe name: nothing is written outside DIR, and no existing
  file is replaced unless --overwrite is given: a single file is saved as
  "name (1).ext" instead, and a fast-mode set that meets an existing file
  with other contents is declined whole (reason exists). In the fast mode an
  existing file of this user's own with the sender's contents, a single file
  or one of a set, is kept as it is, reported as received and not sent
  again: that is no replacing. The classic mode cannot tell, and still saves
  a single file as "name (1).ext".
  Replies go to the host named with --peer; without it, to UDP port )" +
           port + R"(
  (or --peer-port) of each datagram's source address. One sender at a time,
  in the fast mode too: while a reception moves (data from its sender within
  )" + moving +
           R"( s), or while a fast-mode offer waits for its sender's word on the
  files the folder holds, another sender's file is declined with "NK" or a busy answer
  (reason busy); a reception without data for )" +
           moving + R"( s may be replaced by the next
  file (a fast-mode reception keeps its partial file, and the same file sent
  again resumes there).
  Anyone can send a file; --from restricts the senders. A reception that ends
  without the sender's end of the file (replaced by the next file, over
  --max-size, a failed write, or the command stopped) is renamed to
  "name.part" ("name.1.part" and so on when taken), so that it never passes
  for a whole file; one that received nothing leaves no empty file. When the
  bytes received differ from the announced size, the result line names both.
  The messages are in Traditional Chinese.
  While receiving, the copy announces itself through the Avahi service
  (named after the computer unless --name says otherwise), and without one
  answers the broadcast queries of copies nearby.

list
  Lists the computers on the local network that run this program: name, IPv4
  address, TCP port and key fingerprint (a hint the peer announces, not yet
  checked; the pinned column says "yes" when it is a key you pinned at the
  address it comes from), found through the system's
  Avahi service (mDNS/DNS-SD) for --wait seconds (default 2). Without an Avahi
  daemon it says why and exits with 1.

peers [--forget PEER]
  Lists this installation's key fingerprint and the pinned peers:
  fingerprint, name, address and when (UTC). --forget forgets those whose
  address is PEER or whose fingerprint starts with it. The fast mode between
  copies of this program always runs TLS 1.3; on first contact both sides
  show the same 6-digit code, and a peer's key is pinned only once the user
  agrees. A pinned peer that shows another key is refused with both
  fingerprints named.

Options:
  --port PORT        The UDP port this program uses (default )" +
           port + R"()
  --peer-port PORT   The other side's UDP port (default: the same as --port);
                     two copies on one computer each take a --port of their
                     own and name the other's with --peer-port
  --json             Events as JSON lines on standard output, for scripts;
                     during a transfer at most four progress events a second
                     (done, total, rate, elapsed, file)
  -q, --quiet        No progress and no informational lines: only errors and
                     failures, on standard error; the exit code tells the
                     outcome. With --json only the progress events are left out
  --progress         The progress line even where standard error is no
                     terminal, or with --quiet
  --classic          Only the classic UDP protocol: send does not ask for the
                     fast mode, receive neither answers its probes nor takes
                     TCP connections
  --dir DIR          (receive) The folder files are saved in; it must exist
                     and be writable. Default: the current folder
  --peer HOST        (receive) Every reply goes to this host, as with the
                     window's IP box
  --from ADDRESS     (receive) Accepts files only from this host and declines
                     the others; may be repeated
  --max-size BYTES   (receive) Declines files larger than BYTES with "NK"; a
                     peer that sends more is no longer answered, and its file
                     is renamed to "name.part"
  --overwrite        (receive) Replaces an existing file of the same name
  --once             (receive) Ends after the first file received
  --wait SECONDS     (list) How long to look, 0 to 60 seconds (default 2)
  --name NAME        (receive) The name other computers list this copy by
                     (default: the computer's name)
  --no-discovery     Neither announces this copy nor looks for others, and
                     sends no discovery datagram
  --trust-new        Trusts and pins a peer met for the first time, telling
                     its code and fingerprint on standard error; without it
                     or --pin a new key is asked about (y/N) only on a
                     terminal, and refused otherwise
  --pin CODE_OR_FINGERPRINT
                     Trusts only the key given beforehand (its fingerprint,
                     whole or its first 16 digits or more) or this
                     connection's code
  --allow-plain      (send) Sends to a pinned peer that can only be reached
                     unencrypted (an older copy, or the classic protocol);
                     without it such a send is refused
  --forget PEER      (peers) Forgets a pinned peer
  -h, --help         This help (in Chinese or English, by LANGUAGE, LC_ALL,
                     LC_MESSAGES and LANG)
  --version          The version

Exit codes:
  0    done
  1    the send failed (several files: a file was not sent or was skipped)
  2    a usage error or bad input (a missing file, a folder that cannot be
       written, a host that cannot be resolved, and so on)
  3    the UDP port is in use
  4    (receive --once) the file was received, but its bytes differ from the
       size its sender announced
  5    the secure connection's key file or pinned peers' file is damaged or
       unsafe; it is left as it is
  130  interrupted by Ctrl-C; 143 stopped by SIGTERM (a file being received
       keeps what arrived, renamed to "name.part")
)";
}

}  // namespace

HelpLanguage helpLanguage(const std::function<const char*(const char* name)>& variable) {
    std::string_view locale;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = variable(name);
        if (value && *value) {
            locale = value;
            break;
        }
    }
    const char* languages = variable("LANGUAGE");
    if (languages && *languages && !isPlainLocale(locale)) {
        std::string_view list = languages;
        while (!list.empty()) {
            const std::size_t colon = list.find(':');
            const Asked entry = asked(list.substr(0, colon));
            if (entry != Asked::Other) return chosen(entry);
            list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
        }
    }
    return chosen(asked(locale));
}

std::string helpText(HelpLanguage language) {
    return language == HelpLanguage::TraditionalChinese ? chineseHelp() : englishHelp();
}

}  // namespace cli
