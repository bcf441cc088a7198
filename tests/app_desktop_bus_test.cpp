// The window's notifications and taskbar progress, recorded by a notification
// service and a listener of our own on a private session bus: run under
// dbus-run-session, with the window under Qt's offscreen platform.
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocale>
#include <QPushButton>
#include <QVariantMap>

#include <gtest/gtest.h>

#include "app/tform1.h"
#include "tests/desktop_test_support.h"

using namespace test_support;
namespace fs = std::filesystem;

namespace {

// A bus connection of its own, as another program on the desktop has.
class OtherProgram {
public:
    explicit OtherProgram(const QString& name)
        : name_(name), bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, name)) {}
    ~OtherProgram() { QDBusConnection::disconnectFromBus(name_); }
    QDBusConnection& bus() { return bus_; }

private:
    QString name_;
    QDBusConnection bus_;
};

// The freedesktop notification service: records what it is asked to show.
class NotificationService : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Shown {
        uint id;
        QString summary;
        QString body;
        QStringList actions;
    };
    static inline const QStringList kPlainText{"actions", "body"};
    // A service that never answers still records the calls.
    explicit NotificationService(bool answers = true, QStringList capabilities = kPlainText)
        : answers_(answers), capabilities_(std::move(capabilities)) {
        EXPECT_TRUE(program_.bus().registerObject("/org/freedesktop/Notifications", this,
                                                  QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
        EXPECT_TRUE(program_.bus().registerService("org.freedesktop.Notifications"));
    }
    ~NotificationService() override { program_.bus().unregisterService("org.freedesktop.Notifications"); }

    std::vector<Shown> shown;
    std::vector<uint> closed;
    int capabilitiesAsked = 0;

public slots:
    uint Notify(const QString& /*appName*/, uint /*replacesId*/, const QString& /*icon*/, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& /*hints*/, int /*timeout*/) {
        const uint id = static_cast<uint>(shown.size()) + 1;
        shown.push_back({id, summary, body, actions});
        if (!answers_) setDelayedReply(true);
        return id;
    }
    void CloseNotification(uint id) { closed.push_back(id); }
    QStringList GetCapabilities() {
        ++capabilitiesAsked;
        return capabilities_;
    }
    QString GetServerInformation(QString& vendor, QString& version, QString& specVersion) {
        vendor = version = QStringLiteral("test");
        specVersion = QStringLiteral("1.2");
        return QStringLiteral("test");
    }

signals:
    void ActionInvoked(uint id, const QString& actionKey);

private:
    OtherProgram program_{QStringLiteral("notification-service")};
    bool answers_;
    QStringList capabilities_;
};

// A dock that shows launcher entries: records every Update signal.
class LauncherListener : public QObject {
    Q_OBJECT

public:
    struct Update {
        QString uri;
        double progress;
        bool visible;
    };
    LauncherListener() {
        EXPECT_TRUE(program_.bus().connect(QString(), QString(), "com.canonical.Unity.LauncherEntry", "Update", this,
                                           SLOT(update(QString, QVariantMap))));
    }
    std::vector<Update> updates;

public slots:
    void update(const QString& uri, const QVariantMap& properties) {
        updates.push_back(
            {uri, properties.value("progress", -1.0).toDouble(), properties.value("progress-visible", false).toBool()});
    }

private:
    OtherProgram program_{QStringLiteral("dock")};
};

// Returns once the service has handled every call the window made so far:
// calls from one connection arrive in order, so a call of our own on the
// window's connection is answered after them.
void handledSoFar() {
    const QDBusPendingCall call = QDBusConnection::sessionBus().asyncCall(
        QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                       "org.freedesktop.Notifications", "GetServerInformation"));
    EXPECT_TRUE(processEventsUntil([&] { return call.isFinished(); }));
}

QStringList bodies(const NotificationService& service) {
    QStringList texts;
    for (const auto& shown : service.shown) texts << shown.body;
    return texts;
}

struct BusTest : DesktopTest {
    BusTest() {
        if (!QDBusConnection::sessionBus().isConnected()) ADD_FAILURE() << "run under dbus-run-session";
    }
    // A send from the window to itself; its outcome title.
    std::string selfSend(TForm1& form, std::size_t size) {
        const auto [source, copy] = fileToCopy(folder_, "source.bin", std::string(size, 's'));
        fs::remove(copy);
        DialogAnswers answers({{kOpenTitle, source.string()}, {kSaveTitle, copy.string()}});
        form.Button1->click();
        const std::string outcome = form.windowTitle().toStdString();
        if (outcome == "傳送完成!") {
            EXPECT_EQ(fs::file_size(copy), size);
        }
        return outcome;
    }
};

// First in this file: no window made before it leaves activation changes behind.
TEST_F(BusTest, NothingIsShownWhileTheUserLooksAtTheWindow) {
    NotificationService service;
    PeerSocket peer;
    TForm1 active(EndpointSettings{0, peer.port()});
    active.show();
    active.activateWindow();
    ASSERT_TRUE(processEventsUntil([&] { return active.isActiveWindow(); }));
    const int port = active.NMUDP1->boundPort();
    DialogAnswers answers({{kSaveTitle, (folder_ / "in.txt").string()}});
    peer.sendTo(port, offer(2, "in.txt"));
    ASSERT_EQ(peer.receive(), std::optional<std::string>("AK"));
    active.activateWindow();  // as the window manager does when the dialog closes
    ASSERT_TRUE(processEventsUntil([&] { return active.isActiveWindow(); }));
    peer.sendTo(port, "DAxy");
    peer.sendTo(port, "CLin.txt");
    ASSERT_EQ(peer.receive(), std::optional<std::string>("AK"));
    ASSERT_EQ(peer.receive(), std::optional<std::string>("AK"));
    EXPECT_EQ(active.windowTitle().toStdString(), "接收完成!");
    handledSoFar();
    EXPECT_TRUE(service.shown.empty()) << bodies(service).join('|').toStdString();
}

TEST_F(BusTest, AnOfferWhileTheWindowIsNotActiveIsNotifiedAndItsActionBringsBackTheDialog) {
    NotificationService service;
    PeerSocket peer;
    TForm1 form(EndpointSettings{0, peer.port()});
    form.show();
    form.showMinimized();
    QWidget other;  // the window the user works in
    other.show();
    other.activateWindow();
    ASSERT_TRUE(processEventsUntil([&] { return QApplication::activeWindow() == &other; }));

    bool restored = false;
    PollingScript script([&] {
        auto* dialog = shownDialog<QFileDialog>();
        if (dialog == nullptr || service.shown.empty()) return false;
        const auto& offer = service.shown.front();
        if (!restored) {
            EXPECT_TRUE(offer.actions.contains("default")) << offer.actions.join('|').toStdString();
            emit service.ActionInvoked(offer.id + 100, "default");  // another program's notification
            emit service.ActionInvoked(offer.id, "default");
            restored = true;
            return false;
        }
        if (form.isMinimized()) return false;
        dialog->reject();
        return true;
    });
    peer.sendTo(form.NMUDP1->boundPort(), offer(1536, "report.pdf"));
    EXPECT_EQ(peer.receive(), std::optional<std::string>("NK"));
    ASSERT_EQ(service.shown.size(), 1u) << bodies(service).join('|').toStdString();
    EXPECT_TRUE(service.shown[0].body.contains("report.pdf")) << service.shown[0].body.toStdString();
    const QString size = QLocale().formattedDataSize(1536, 1, QLocale::DataSizeIecFormat);  // 1.5 KiB
    EXPECT_TRUE(service.shown[0].body.contains(size)) << service.shown[0].body.toStdString();
    EXPECT_EQ(service.shown[0].summary.toStdString(), "網際網路檔案傳送程式");
    EXPECT_FALSE(form.isMinimized()) << "the window came back with its dialog";
    EXPECT_TRUE(processEventsUntil([&] { return service.closed == std::vector<uint>{1}; }))
        << "the answered offer's notification is taken back";
}

TEST_F(BusTest, TheEndOfATransferIsNotifiedWithoutActionWhileTheWindowIsNotActive) {
    NotificationService service;
    {
        TForm1 hidden(sendingToItself());  // never shown, so never active
        ASSERT_EQ(selfSend(hidden, 100), "傳送完成!");
        ASSERT_TRUE(processEventsUntil([&] { return service.shown.size() == 3; }))
            << bodies(service).join('|').toStdString();
        EXPECT_TRUE(service.shown[0].body.contains("source.bin"));
        EXPECT_EQ(service.shown[1].body.toStdString(), "接收完成!");
        // The title's text, with the mode the send went in.
        EXPECT_EQ(service.shown[2].body.toStdString(), "傳送完成! 快速模式(TCP)");
        EXPECT_TRUE(service.shown[1].actions.isEmpty());
        EXPECT_TRUE(service.shown[2].actions.isEmpty());
    }
    {
        TForm1 hidden(EndpointSettings{0, freeUdpPort()});  // nobody answers
        service.shown.clear();
        ASSERT_EQ(selfSend(hidden, 0), "傳送失敗!");
        ASSERT_TRUE(processEventsUntil([&] { return !service.shown.empty(); }));
        EXPECT_EQ(service.shown.back().body.toStdString(), "傳送失敗!");
    }
}

TEST_F(BusTest, WithoutAServiceOrWithOneThatNeverAnswersTransfersGoOn) {
    for (const bool withSilentService : {false, true}) {
        SCOPED_TRACE(withSilentService ? "a service that never answers" : "no service");
        std::optional<NotificationService> service;
        if (withSilentService) service.emplace(false);
        TForm1 hidden(sendingToItself());
        ErrorBoxAnswer noErrorBox;
        EXPECT_EQ(selfSend(hidden, 5000), "傳送完成!");
        EXPECT_FALSE(noErrorBox.answered());
        if (service) {
            EXPECT_TRUE(processEventsUntil([&] { return service->shown.size() == 3; })) << "asked, not waited for";
        }
    }
}

// However a reception ends, a user busy elsewhere is told, and its taskbar
// progress goes: complete, complete with a count that differs from the
// offer's, or cut off by a new offer (declined here).
TEST_F(BusTest, EveryEndOfAReceptionIsNotifiedAndEndsItsTaskbarProgress) {
    struct Ending {
        const char* what;
        int announced;
        std::vector<std::string> datagrams;  // after the offer, each answered
        std::string outcome;
    };
    const std::vector<Ending> endings = {
        {"complete", 4, {"DAabcd", "CLa.txt"}, "接收完成!"},
        {"a count that differs", 5, {"DAabc", "CLa.txt"}, "接收完成! 但收到 3 bytes,對方宣告 5 bytes"},
        {"a new offer", 8, {"DAabc", offer(1, "next.txt")}, "接收未完成!"},
    };
    NotificationService service;
    LauncherListener dock;
    PeerSocket peer;
    TForm1 hidden(EndpointSettings{0, peer.port()});  // never shown, so never active
    const int port = hidden.NMUDP1->boundPort();
    for (const Ending& ending : endings) {
        SCOPED_TRACE(ending.what);
        service.shown.clear();
        dock.updates.clear();
        fs::remove(folder_ / "a.txt");
        DialogAnswers answers({{kSaveTitle, (folder_ / "a.txt").string()}, {kSaveTitle, std::nullopt}});
        peer.sendTo(port, offer(ending.announced, "a.txt"));
        ASSERT_EQ(peer.receive(), std::optional<std::string>("AK"));
        for (const std::string& datagram : ending.datagrams) {
            peer.sendTo(port, datagram);
            ASSERT_TRUE(peer.receive().has_value());
        }
        EXPECT_TRUE(
            processEventsUntil([&] { return bodies(service).contains(QString::fromStdString(ending.outcome)); }, 5000))
            << bodies(service).join('|').toStdString();
        EXPECT_TRUE(processEventsUntil([&] { return !dock.updates.empty() && !dock.updates.back().visible; }, 5000))
            << "the taskbar progress is hidden";
        ASSERT_FALSE(dock.updates.empty());
        EXPECT_TRUE(dock.updates.front().visible) << "progress was shown first";
    }
    // A probe after the end takes the title and tells nothing more.
    const std::size_t told = service.shown.size();
    peer.sendTo(port, "OK");
    ASSERT_EQ(peer.receive(), std::optional<std::string>("AK"));
    EXPECT_EQ(hidden.windowTitle().toStdString(), "準備接收!");
    handledSoFar();
    EXPECT_EQ(service.shown.size(), told);
}

// An offered name is the peer's choice: a service that renders markup gets
// it escaped, one that does not gets it as it is, so that both show the name.
// Whether the service renders markup is asked once.
TEST_F(BusTest, OfferedNamesAreShownAsTextWhetherTheServiceRendersMarkupOrNot) {
    const std::vector<std::string> names = {"<b>bold</b>.txt", "<a href=x>link</a>", "<img src=x>.png", "a&b.txt",
                                            "a&amp;b.txt"};
    const auto escaped = [](QString text) {
        return text.replace('&', "&amp;").replace('<', "&lt;").replace('>', "&gt;");
    };
    for (const bool rendersMarkup : {true, false}) {
        SCOPED_TRACE(rendersMarkup ? "renders markup" : "plain text");
        NotificationService service(
            true, rendersMarkup ? QStringList{"actions", "body", "body-markup"} : NotificationService::kPlainText);
        PeerSocket peer;
        TForm1 hidden(EndpointSettings{0, peer.port()});  // the first offer may come before the answer
        bool markupInAName = false;
        for (const std::string& name : names) {
            SCOPED_TRACE(name);
            service.shown.clear();
            QString suggested;
            QElapsedTimer shownFor;
            PollingScript decline([&] {  // once the offer is told, or after 5 s without
                auto* dialog = shownDialog<QFileDialog>();
                if (dialog == nullptr) return false;
                if (!shownFor.isValid()) shownFor.start();
                if (service.shown.empty() && shownFor.elapsed() < 5000) return false;
                suggested = QFileInfo(dialog->selectedFiles().value(0)).fileName();
                dialog->reject();
                return true;
            });
            peer.sendTo(hidden.NMUDP1->boundPort(), offer(3, name));
            ASSERT_EQ(peer.receive(), std::optional<std::string>("NK"));
            ASSERT_EQ(service.shown.size(), 1u);
            markupInAName = markupInAName || suggested != escaped(suggested);
            const QString size = QLocale().formattedDataSize(3, 1, QLocale::DataSizeTraditionalFormat);
            const QString shownName = rendersMarkup ? escaped(suggested) : suggested;
            EXPECT_EQ(service.shown[0].body.toStdString(),
                      QStringLiteral("對方傳來檔案:%1(%2)").arg(shownName, size).toStdString());
        }
        EXPECT_TRUE(markupInAName) << "the names reach the window as they are";
        handledSoFar();
        EXPECT_EQ(service.capabilitiesAsked, 1);
    }
}

TEST_F(BusTest, TaskbarProgressIsPublishedAFewTimesASecondAndHiddenAtTheEnd) {
    LauncherListener dock;
    // A classic send, block by block, lasts long enough for several updates;
    // the fast mode moves the same bytes in a few frames.
    EndpointSettings settings = sendingToItself();
    settings.fastMode = false;
    TForm1 form(settings);
    form.show();
    constexpr std::size_t kSize = 8 << 20;  // eight thousand blocks
    // The stretch that matters: from the first progress to the outcome's
    // title, not the checks that follow it before the click returns.
    QElapsedTimer transfer;
    qint64 elapsedMs = -1;
    QObject::connect(&form, &QWidget::windowTitleChanged, [&](const QString& title) {
        if (!transfer.isValid() && title.contains("bytes")) transfer.start();
        if (transfer.isValid() && elapsedMs < 0 && title == "傳送完成!") elapsedMs = transfer.elapsed();
    });
    ASSERT_EQ(selfSend(form, kSize), "傳送完成!");
    ASSERT_GE(elapsedMs, 0) << "no progress before the outcome";
    ASSERT_TRUE(processEventsUntil([&] { return !dock.updates.empty() && !dock.updates.back().visible; }));

    std::size_t shown = 0;
    double previous = 0;
    for (const auto& update : dock.updates) {
        EXPECT_EQ(update.uri.toStdString(), "application://udpfiletransfer.desktop");
        if (update.visible) {
            EXPECT_GE(update.progress + 0.01, previous) << "a self-send shows its two sides, close together";
            previous = update.progress;
        }
        EXPECT_GE(update.progress, 0.0);
        EXPECT_LE(update.progress, 1.0);
        if (update.visible) ++shown;
    }
    EXPECT_TRUE(dock.updates.front().visible);
    if (elapsedMs > 1000) {
        EXPECT_GE(shown, 2u) << "progress goes on during a long send";
    }
    // At most one every quarter second, and the one at the start.
    EXPECT_LE(shown, static_cast<std::size_t>(elapsedMs / 250 + 2)) << "in " << elapsedMs << " ms";
}

}  // namespace

#include "app_desktop_bus_test.moc"
