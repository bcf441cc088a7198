// udpfiletransfer-cli: sends and receives files like the window does, from a
// terminal or a script, without a display.
#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "cli/byte_text.h"
#include "cli/commands.h"
#include "cli/help_text.h"
#include "platform/host_name_lookups.h"

namespace cli {

namespace {

// Thrown while arguments are parsed and checked; main prints the text and returns kExitUsage. It
// has no std::exception base, so the general handler in main, which returns kExitTransferFailed,
// cannot catch it.
struct UsageError {
    std::string text;
};

int portValue(const QCommandLineParser& parser, const QString& name) {
    bool ok = false;
    const int port = parser.value(name).toInt(&ok);
    // toInt clears ok for text that is no decimal int, or for an empty value; the range test then
    // refuses numbers that parse but are no usable port, such as 0 or 65536.
    if (!ok || port < 1 || port > 65535)
        throw UsageError{"--" + name.toStdString() + " 需要 1 到 65535 之間的連接埠號碼"};
    return port;
}

// Failing here ends the command before it starts. Skipping an unresolved --from host instead could
// leave allowedSenders empty, which admits everyone.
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
    common.quiet = parser.isSet(QStringLiteral("quiet"));
    common.progress = parser.isSet(QStringLiteral("progress"));
    common.classic = parser.isSet(QStringLiteral("classic"));
    common.trust.trustNew = parser.isSet(QStringLiteral("trust-new"));
    if (parser.isSet(QStringLiteral("pin"))) {
        common.trust.pin = parser.value(QStringLiteral("pin")).toStdString();
        if (common.trust.pin.empty()) throw UsageError{"--pin 需要對方的確認碼或金鑰指紋"};
    }
    common.trust.allowPlain = parser.isSet(QStringLiteral("allow-plain"));
    common.discovery = !parser.isSet(QStringLiteral("no-discovery"));
    return common;
}

void rejectReceiveOptions(const QCommandLineParser& parser) {
    for (const char* name : {"dir", "peer", "from", "max-size", "overwrite", "once", "name"}) {
        if (parser.isSet(QString::fromLatin1(name))) throw UsageError{std::string("--") + name + " 只用於 receive"};
    }
}

// Where receive saves without --dir, as a full path, so that its messages
// name the folder.
std::filesystem::path currentFolder() {
    std::error_code error;
    auto folder = std::filesystem::current_path(error);
    if (error) throw UsageError{"無法取得目前的資料夾(" + error.message() + "),請以 --dir 指定存檔的資料夾"};
    return folder;
}

SendOptions sendOptions(const QCommandLineParser& parser, const QStringList& arguments) {
    rejectReceiveOptions(parser);
    if (arguments.size() < 2) throw UsageError{"send 需要至少兩個參數:HOST PATH..."};
    SendOptions options;
    options.common = commonOptions(parser);
    // Kept as typed, unlike --peer and --from, which are resolved while the options are read.
    options.host = arguments[0].toStdString();
    // Starts at 1 because the host is argument 0. Paths go through argumentBytes rather than
    // toStdString, to keep names that are not UTF-8.
    for (qsizetype i = 1; i < arguments.size(); ++i) options.files.push_back(argumentBytes(arguments[i]));
    return options;
}

ReceiveOptions receiveOptions(const QCommandLineParser& parser, const QStringList& arguments) {
    if (!arguments.isEmpty()) throw UsageError{"receive 不接受參數:" + arguments.join(' ').toStdString()};
    ReceiveOptions options;
    options.common = commonOptions(parser);
    options.dir = parser.isSet(QStringLiteral("dir")) ? std::filesystem::path(argumentBytes(parser.value("dir")))
                                                      : currentFolder();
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
    if (parser.isSet(QStringLiteral("name"))) {
        options.common.name = parser.value(QStringLiteral("name")).toStdString();
        if (options.common.name.empty()) throw UsageError{"--name 需要一個名稱"};
    }
    return options;
}

PeersOptions peersOptions(const QCommandLineParser& parser, const QStringList& arguments) {
    if (!arguments.isEmpty()) throw UsageError{"peers 不接受參數:" + arguments.join(' ').toStdString()};
    PeersOptions options;
    if (parser.isSet(QStringLiteral("forget"))) options.forget = parser.value(QStringLiteral("forget")).toStdString();
    options.json = parser.isSet(QStringLiteral("json"));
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
    flag({QStringLiteral("version")});
    flag({QStringLiteral("q"), QStringLiteral("quiet")});
    flag({QStringLiteral("progress")});
    withValue("port", "PORT");
    withValue("peer-port", "PORT");
    flag({QStringLiteral("json")});
    flag({QStringLiteral("classic")});
    withValue("dir", "DIR");
    withValue("peer", "HOST");
    withValue("from", "ADDRESS");
    withValue("max-size", "BYTES");
    withValue("wait", "SECONDS");
    withValue("name", "NAME");
    flag({QStringLiteral("no-discovery")});
    flag({QStringLiteral("trust-new")});
    withValue("pin", "CODE_OR_FINGERPRINT");
    flag({QStringLiteral("allow-plain")});
    withValue("forget", "PEER");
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
        std::fputs(helpText(helpLanguage([](const char* name) { return std::getenv(name); })).c_str(), stdout);
        return kExitDone;
    }
    if (parser.isSet(QStringLiteral("forget")) && !(parser.positionalArguments().value(0) == QStringLiteral("peers")))
        throw UsageError{"--forget 只用於 peers"};
    if (parser.isSet(QStringLiteral("version"))) {
        std::fputs("udpfiletransfer-cli " UDPFILETRANSFER_VERSION "\n", stdout);
        return kExitDone;
    }
    QStringList positional = parser.positionalArguments();
    if (positional.isEmpty()) throw UsageError{"需要一個指令:send、receive、list 或 peers"};
    const QString command = positional.takeFirst();
    if (command == QStringLiteral("send")) return runSend(sendOptions(parser, positional));
    if (command == QStringLiteral("receive")) return runReceive(receiveOptions(parser, positional));
    if (command == QStringLiteral("list")) return runList(listOptions(parser, positional));
    if (command == QStringLiteral("peers")) return runPeers(peersOptions(parser, positional));
    throw UsageError{"不明的指令:" + command.toStdString() + "(應為 send、receive、list 或 peers)"};
}

}  // namespace

}  // namespace cli

int main(int argc, char* argv[]) {
    // Has to exist before run and outlive it, because the commands use its event loop.
    QCoreApplication application(argc, argv);
    try {
        // From argv itself: QCoreApplication::arguments() would lose the
        // bytes of a path that is not UTF-8.
        return cli::run(cli::argumentsFromArgv(argc, argv));
    } catch (const cli::UsageError& error) {
        std::fprintf(stderr, "udpfiletransfer-cli: %s\n請用 --help 查看用法。\n", error.text.c_str());
        return cli::kExitUsage;
    } catch (const std::exception& error) {
        // Reached by standard exceptions that escape a command, so they give exit code 1 and no
        // pointer to --help. Like usage errors, they are plain text on standard error even with
        // --json.
        std::fprintf(stderr, "udpfiletransfer-cli: %s\n", error.what());
        return cli::kExitTransferFailed;
    }
}
