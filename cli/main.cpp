// udpfiletransfer-cli: sends and receives files like the window does, from a
// terminal or a script, without a display.
#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>
#include <exception>
#include <limits>
#include <string>

#include "cli/byte_text.h"
#include "cli/commands.h"
#include "transfer/file_set.h"
#include "transfer/wire.h"
#include "platform/host_name_lookups.h"

namespace cli {

namespace {

// The help text, with the limits it names taken from the constants that set
// them.
std::string helpText() {
    const std::string port = std::to_string(transfer::wire::kPort);
    const std::string moving = std::to_string(kMovingReception.count());
    return R"(用法:
  udpfiletransfer-cli send HOST PATH... [選項]
  udpfiletransfer-cli receive --dir DIR [選項]
  udpfiletransfer-cli list [--wait SECONDS]

send HOST PATH...
  把 PATH 傳送到 HOST(IPv4 位址或主機名稱)上正在接收的本程式或其視窗版。
  對方也是本程式時,檔案經由一條 TCP 連線以快速模式傳送,並以 SHA-256
  核對每個位元組;否則以傳統的 UDP 方式逐塊傳送。結果一行寫出所用的模式。
  開始時顯示一行,寫出實際送往的位址(與視窗版的 IP 欄相同,以 0 開頭的
  數字是八進位:10.0.0.010 是 10.0.0.8)。在終端機上顯示一行進度(位元組、
  百分比、速率、剩餘時間),結束時顯示一行結果、大小、時間與平均速率;
  失敗時說明是哪一步沒有回應或被拒絕,或系統為何無法送出封包(例如沒有
  通往對方的路由)。
  PATH 可以是多個檔案與資料夾:資料夾內的檔案依名稱的位元組順序、深度優先
  一併傳送(以「資料夾名稱/內部路徑」為名),連結、管線、裝置等不是一般
  檔案的項目略過並列出。對方是本程式時,所有檔案在一次快速模式的傳送中
  送出;否則逐一以傳統方式傳送,每個檔案各自詢問、要求、傳送與結尾,
  第一個被拒絕或失敗的檔案停止其餘的傳送。每個檔案開始與結束時各寫一行
  (--json 時為 file-start 與 sent/failed 事件),最後一行(summary)寫出
  已傳送、未傳送與略過的項目。一次最多 )" +
           std::to_string(transfer::kMaxSetEntries) + R"( 個檔案。

receive --dir DIR
  接收別人傳來的每個檔案,以安全的檔名存到 DIR 之內,不會寫到 DIR 之外,
  也不會覆蓋既有檔案(改存為「名稱 (1).副檔名」),除非指定 --overwrite。
  回覆送往 --peer 指定的主機;沒有 --peer 時,送往每個封包來源位址的
  UDP 連接埠 )" +
           port + R"((或 --peer-port)。一次只接收一個傳送端,快速模式亦同:
  接收正在進行()" +
           moving + R"( 秒內收到過它的資料)時,其他傳送端的檔案以 "NK" 或忙碌
  的回答拒絕(原因 busy);已 )" +
           moving + R"( 秒沒有資料的接收,可被下一個檔案取代
  (快速模式的接收保留部分檔案,同一檔案再次傳來時接續)。
  任何人都能傳來檔案,可用 --from 限制來源。沒有收到結尾就結束的接收
  (被下一個檔案取代、超過 --max-size、寫入失敗,或指令被停止)改名為
  「名稱.part」(已有此名時為「名稱.1.part」等),不會被當成完整的檔案;
  尚未收到任何資料的則不留下空檔案。收到的位元組數與對方宣告的大小不同
  時,結果一行會註明兩者。

list
  列出區域網路上正在執行本程式的電腦:名稱、IPv4 位址、TCP 連接埠與金鑰
  指紋(對方宣告的提示,尚未驗證;「已釘選」一欄目前都是 -)。經由系統的
  Avahi 服務(mDNS/DNS-SD)尋找 --wait 秒(預設 2)。沒有執行 Avahi 服務時
  說明原因並以代碼 1 結束。

選項:
  --port PORT        本程式使用的 UDP 連接埠(預設 )" +
           port + R"()
  --peer-port PORT   對方的 UDP 連接埠(預設與 --port 相同);同一台電腦上的
                     兩份程式各用自己的 --port,並以 --peer-port 指向對方
  --json             以 JSON 行輸出事件,給指令稿使用
  --classic          只用傳統的 UDP 傳送方式:send 不詢問對方是否支援快速模式,
                     receive 不回應快速模式的詢問,也不接受 TCP 連線
  --dir DIR          (receive)存放接收檔案的資料夾,必須已存在且可寫入
  --peer HOST        (receive)所有回覆都送往這台主機,如視窗版的 IP 欄
  --from ADDRESS     (receive)只接受這台主機傳來的檔案,拒絕其他來源;可重複
  --max-size BYTES   (receive)以 "NK" 拒絕大於 BYTES 位元組的檔案;對方傳來
                     的資料超過時,不再回應它,檔案改名為「名稱.part」
  --overwrite        (receive)以新檔取代同名的既有檔案
  --once             (receive)完成第一個檔案的接收後結束
  --wait SECONDS     (list)尋找的秒數,0 到 60(預設 2)
  -h, --help         顯示這份說明

結束代碼:
  0    完成
  1    傳送失敗(多個檔案時:有檔案未傳送或被略過)
  2    用法錯誤或輸入有誤(找不到檔案、資料夾無法寫入、主機無法解析等)
  3    UDP 連接埠已被使用
  4    (receive --once)收到了檔案,但位元組數與對方宣告的大小不同
  130  被 Ctrl-C 中斷;143 被 SIGTERM 停止(接收中的檔案保留已收到的部分,
       改名為「名稱.part」)
)";
}

struct UsageError {
    std::string text;
};

int portValue(const QCommandLineParser& parser, const QString& name) {
    bool ok = false;
    const int port = parser.value(name).toInt(&ok);
    if (!ok || port < 1 || port > 65535)
        throw UsageError{"--" + name.toStdString() + " 需要 1 到 65535 之間的連接埠號碼"};
    return port;
}

std::string resolvedOrThrow(const QString& host) {
    const auto address = HostNameLookups::resolveNow(host.toStdString());
    if (!address) throw UsageError{"無法解析主機名稱:" + host.toStdString()};
    return *address;
}

CommonOptions commonOptions(const QCommandLineParser& parser) {
    CommonOptions common;
    if (parser.isSet(QStringLiteral("port"))) common.port = portValue(parser, QStringLiteral("port"));
    common.peerPort =
        parser.isSet(QStringLiteral("peer-port")) ? portValue(parser, QStringLiteral("peer-port")) : common.port;
    common.json = parser.isSet(QStringLiteral("json"));
    common.classic = parser.isSet(QStringLiteral("classic"));
    return common;
}

void rejectReceiveOptions(const QCommandLineParser& parser) {
    for (const char* name : {"dir", "peer", "from", "max-size", "overwrite", "once"}) {
        if (parser.isSet(QString::fromLatin1(name))) throw UsageError{std::string("--") + name + " 只用於 receive"};
    }
}

SendOptions sendOptions(const QCommandLineParser& parser, const QStringList& arguments) {
    rejectReceiveOptions(parser);
    if (arguments.size() < 2) throw UsageError{"send 需要至少兩個參數:HOST PATH..."};
    SendOptions options;
    options.common = commonOptions(parser);
    options.host = arguments[0].toStdString();
    for (qsizetype i = 1; i < arguments.size(); ++i) options.files.push_back(argumentBytes(arguments[i]));
    return options;
}

ReceiveOptions receiveOptions(const QCommandLineParser& parser, const QStringList& arguments) {
    if (!arguments.isEmpty()) throw UsageError{"receive 不接受參數:" + arguments.join(' ').toStdString()};
    if (!parser.isSet(QStringLiteral("dir"))) throw UsageError{"receive 需要 --dir DIR"};
    ReceiveOptions options;
    options.common = commonOptions(parser);
    options.dir = argumentBytes(parser.value(QStringLiteral("dir")));
    if (parser.isSet(QStringLiteral("peer"))) options.peer = resolvedOrThrow(parser.value(QStringLiteral("peer")));
    for (const QString& host : parser.values(QStringLiteral("from")))
        options.allowedSenders.push_back(resolvedOrThrow(host));
    if (parser.isSet(QStringLiteral("max-size"))) {
        bool ok = false;
        const qint64 bytes = parser.value(QStringLiteral("max-size")).toLongLong(&ok);
        if (!ok || bytes < 0) throw UsageError{"--max-size 需要一個不小於 0 的位元組數"};
        options.maxSize = bytes;
    }
    options.overwrite = parser.isSet(QStringLiteral("overwrite"));
    options.once = parser.isSet(QStringLiteral("once"));
    return options;
}

ListOptions listOptions(const QCommandLineParser& parser, const QStringList& arguments) {
    if (!arguments.isEmpty()) throw UsageError{"list 不接受參數:" + arguments.join(' ').toStdString()};
    rejectReceiveOptions(parser);
    ListOptions options;
    if (parser.isSet(QStringLiteral("wait"))) {
        bool ok = false;
        const double seconds = parser.value(QStringLiteral("wait")).toDouble(&ok);
        if (!ok || seconds < 0 || seconds > 60) throw UsageError{"--wait 需要 0 到 60 之間的秒數"};
        options.wait = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    }
    return options;
}

void addOptions(QCommandLineParser& parser) {
    const auto withValue = [&](const char* name, const char* valueName) {
        parser.addOption({QString::fromLatin1(name), QString(), QString::fromLatin1(valueName)});
    };
    const auto flag = [&](QStringList names) { parser.addOption(QCommandLineOption(names)); };
    flag({QStringLiteral("h"), QStringLiteral("help")});
    withValue("port", "PORT");
    withValue("peer-port", "PORT");
    flag({QStringLiteral("json")});
    flag({QStringLiteral("classic")});
    withValue("dir", "DIR");
    withValue("peer", "HOST");
    withValue("from", "ADDRESS");
    withValue("max-size", "BYTES");
    withValue("wait", "SECONDS");
    flag({QStringLiteral("overwrite")});
    flag({QStringLiteral("once")});
}

int run(const QStringList& arguments) {
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    addOptions(parser);
    if (!parser.parse(arguments)) {
        const QStringList unknown = parser.unknownOptionNames();
        if (!unknown.isEmpty()) throw UsageError{"不明的選項:" + unknown.first().toStdString()};
        throw UsageError{"選項的值不對:" + parser.errorText().toStdString()};
    }
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(helpText().c_str(), stdout);
        return kExitDone;
    }
    QStringList positional = parser.positionalArguments();
    if (positional.isEmpty()) throw UsageError{"需要一個指令:send、receive 或 list"};
    const QString command = positional.takeFirst();
    if (command == QStringLiteral("send")) return runSend(sendOptions(parser, positional));
    if (command == QStringLiteral("receive")) return runReceive(receiveOptions(parser, positional));
    if (command == QStringLiteral("list")) return runList(listOptions(parser, positional));
    throw UsageError{"不明的指令:" + command.toStdString() + "(應為 send、receive 或 list)"};
}

}  // namespace

}  // namespace cli

int main(int argc, char* argv[]) {
    QCoreApplication application(argc, argv);
    try {
        // From argv itself: QCoreApplication::arguments() would lose the
        // bytes of a path that is not UTF-8.
        return cli::run(cli::argumentsFromArgv(argc, argv));
    } catch (const cli::UsageError& error) {
        std::fprintf(stderr, "udpfiletransfer-cli: %s\n請用 --help 查看用法。\n", error.text.c_str());
        return cli::kExitUsage;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "udpfiletransfer-cli: %s\n", error.what());
        return cli::kExitTransferFailed;
    }
}
