// The window on the desktop, under Qt's offscreen platform: Qt's texts in the
// user's language, this computer's addresses, completions of hosts used
// before, dropped files and the names assistive technology reads.
#include <QAbstractItemView>
#include <QAccessible>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QDropEvent>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QSettings>
#include <QStringListModel>
#include <QUrl>
#include <QtTest/QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/qt_translations.h"
#include "app/recent_hosts.h"
#include "app/tform1.h"
#include "tests/desktop_test_support.h"
#include "transfer/fast/probe_exchange.h"

using namespace test_support;
namespace fs = std::filesystem;

namespace {

// ---- Qt's own texts

struct QtTextsCase {
    const char* locale;
    std::string ok;
    std::vector<std::string> saveDialogButtons;
};

void PrintTo(const QtTextsCase& textsCase, std::ostream* out) { *out << textsCase.locale; }

struct QtTexts : DesktopTest, ::testing::WithParamInterface<QtTextsCase> {};

QStringList buttonTexts(QDialogButtonBox* box) {
    QStringList texts;
    if (box == nullptr) return texts;
    for (QAbstractButton* button : box->buttons()) texts << button->text();
    return texts;
}

TEST_P(QtTexts, DialogsAndMessageBoxesUseTheLocalesLanguage) {
    const auto translator = installQtTranslations(QLocale(QString::fromLatin1(GetParam().locale)));
    PeerSocket peer;
    TForm1 form(EndpointSettings{0, peer.port()});

    QStringList saveButtons;
    PollingScript cancelSave([&] {
        auto* dialog = shownDialog<QFileDialog>();
        if (dialog == nullptr) return false;
        saveButtons = buttonTexts(dialog->findChild<QDialogButtonBox*>());
        dialog->reject();
        return true;
    });
    peer.sendTo(form.NMUDP1->boundPort(), offer(1, "a.txt"));
    ASSERT_EQ(peer.receive(), std::optional<std::string>("NK"));
    for (const std::string& text : GetParam().saveDialogButtons)
        EXPECT_TRUE(saveButtons.contains(QString::fromStdString(text))) << saveButtons.join('|').toStdString();

    // A file that cannot be opened is reported in the window's error box.
    DialogAnswers missingFile({{kOpenTitle, (folder_ / "missing.bin").string()}});
    QString okText;
    PollingScript confirmError([&] {
        auto* box = shownDialog<QMessageBox>();
        if (box == nullptr) return false;
        okText = box->button(QMessageBox::Ok)->text();
        box->accept();
        return true;
    });
    form.Button1->click();
    EXPECT_EQ(okText.toStdString(), GetParam().ok);
    EXPECT_EQ(form.windowTitle().toStdString(), "網際網路檔案傳送程式") << "the program's own texts stay";
}

INSTANTIATE_TEST_SUITE_P(Locales, QtTexts,
                         ::testing::Values(QtTextsCase{"zh_TW", "確定", {"儲存(&S)", "取消"}},
                                           QtTextsCase{"C", "OK", {"&Save", "Cancel"}}),
                         [](const auto& info) { return std::string(info.param.locale); });

// What the program does at start: the system's locale picks the language.
TEST(SystemLocale, PicksQtsTexts) {
    if (QLocale::system().name() != "zh_TW") GTEST_SKIP() << "run with LANG=zh_TW.UTF-8";
    const auto translator = installQtTranslations();
    ASSERT_NE(translator, nullptr);
    QMessageBox box(QMessageBox::Critical, "", "", QMessageBox::Ok);
    EXPECT_EQ(box.button(QMessageBox::Ok)->text().toStdString(), "確定");
}

// ---- This computer's addresses, in a network namespace the test script made

QString toolTipShownBy(QWidget* widget) {
    QHelpEvent event(QEvent::ToolTip, QPoint(2, 2), widget->mapToGlobal(QPoint(2, 2)));
    QApplication::sendEvent(widget, &event);
    return widget->toolTip();
}

TEST(LocalAddresses, TheIpBoxAndItsLabelListThisComputersAddresses) {
    const QString expected = qEnvironmentVariable("EXPECTED_LOCAL_ADDRESSES");
    if (expected.isEmpty()) GTEST_SKIP() << "run by local_addresses_test.sh inside a namespace";
    TForm1 form(EndpointSettings{0, freeUdpPort()});
    form.show();
    const QString text = QStringLiteral("本機的IP: ") + expected.split(' ').join(QStringLiteral("、"));
    EXPECT_EQ(toolTipShownBy(form.Edit1).toStdString(), text.toStdString());
    EXPECT_EQ(toolTipShownBy(form.Label1).toStdString(), text.toStdString());
    EXPECT_EQ(form.Edit1->geometry(), QRect(110, 10, 151, 23)) << "no change of the layout";
}

// ---- Hosts to which a send completed, offered as completions

struct RecentHostsTest : DesktopTest {
    // What each entry of the IP box's list fills in.
    static QStringList offered(const TForm1& form) {
        const QAbstractItemModel* model = form.Edit1->completer()->model();
        QStringList hosts;
        for (int row = 0; row < model->rowCount(); ++row)
            hosts << model->index(row, 0).data(RecentHosts::kFillRole).toString();
        return hosts;
    }
    void storeHosts(const QVariant& hosts) {
        fs::create_directories(settingsFile().parent_path());
        QSettings settings(QString::fromStdString(settingsFile().string()), QSettings::IniFormat);
        settings.setValue("recentHosts", hosts);
    }
    // A folder of its own for each case: Qt keeps files it has read.
    void useNewConfigFolder(const std::string& name) {
        config = folder_ / name;
        useConfigFolder(config);
        fs::create_directories(settingsFile().parent_path());
    }
    // A send of a small file from the window to itself; its outcome title.
    // The copy of an earlier send is removed first, so that the save dialog
    // does not ask whether to replace it.
    std::string selfSend(TForm1& form) {
        const fs::path source = folder_ / "source.txt";
        writeFile(source, "hello");
        fs::remove(folder_ / "copy.txt");
        DialogAnswers answers({{kOpenTitle, source.string()}, {kSaveTitle, (folder_ / "copy.txt").string()}});
        form.Button1->click();
        return form.windowTitle().toStdString();
    }
};

TEST_F(RecentHostsTest, CompletedSendsAreOfferedMostRecentFirstOnceEachAtMostTen) {
    QStringList older;
    for (int i = 1; i <= 10; ++i) older << QStringLiteral("10.0.0.%1").arg(i);
    storeHosts(older);
    TForm1 form(sendingToItself());
    form.show();
    EXPECT_EQ(offered(form), older);

    ASSERT_EQ(selfSend(form), "傳送完成!");
    ASSERT_EQ(selfSend(form), "傳送完成!");
    QStringList expected = QStringList{"127.0.0.1"} + older.mid(0, 9);
    EXPECT_EQ(offered(form), expected);

    TForm1 next(EndpointSettings{0, 6668});
    EXPECT_EQ(offered(next), expected) << "kept in the user's settings";
    EXPECT_EQ(next.Edit1->text().toStdString(), "127.0.0.1") << "the start text stays";
    next.Edit1->completer()->setCompletionPrefix("12");
    EXPECT_EQ(next.Edit1->completer()->currentCompletion().toStdString(), "127.0.0.1");
}

TEST_F(RecentHostsTest, AFailedSendStoresNothing) {
    TForm1 form(sendingToSilence(freeUdpPort()));
    form.show();
    ASSERT_EQ(selfSend(form), "傳送失敗!");
    EXPECT_TRUE(offered(form).isEmpty());
    EXPECT_TRUE(offered(TForm1(EndpointSettings{0, 6668})).isEmpty());
}

TEST_F(RecentHostsTest, ADamagedSettingsFileIsIgnoredAndReplaced) {
    static constexpr char kGarbage[] = "\0\xff[General\nrecentHosts=\x01\x02\n\xfe[";
    const std::vector<std::function<void()>> damages = {
        [&] { writeFile(settingsFile(), std::string(kGarbage, sizeof kGarbage - 1)); },
        [&] { writeFile(settingsFile(), "[General]\nrecentHosts=@Rect(1 2 3 4)\n"); },
        [&] { writeFile(settingsFile(), "[General]\nrecentHosts=\"a b\", \"\", \"<script>\"\n"); },
        [&] { fs::create_directories(settingsFile()); },  // a folder where the file belongs
    };
    for (std::size_t i = 0; i < damages.size(); ++i) {
        SCOPED_TRACE(i);
        useNewConfigFolder("config" + std::to_string(i));
        damages[i]();
        TForm1 form(sendingToItself());
        form.show();
        EXPECT_TRUE(offered(form).isEmpty()) << offered(form).join('|').toStdString();
        EXPECT_EQ(form.Edit1->text().toStdString(), "127.0.0.1");
        ASSERT_EQ(selfSend(form), "傳送完成!");
        EXPECT_EQ(offered(form), QStringList{"127.0.0.1"});
        // The damaged file is the one the window keeps its hosts in.
        if (fs::is_regular_file(settingsFile())) {
            EXPECT_NE(readFile(settingsFile()).find("127.0.0.1"), std::string::npos);
            EXPECT_EQ(offered(TForm1(EndpointSettings{0, 6668})), QStringList{"127.0.0.1"});
        }
    }
    EXPECT_TRUE(fs::is_directory(settingsFile())) << "a folder stays as it is";
}

// Opens `fifo` from another thread once `limit` has passed without stop(),
// so that a call blocked opening it returns and the test fails instead of
// hanging. O_RDWR never blocks, and it is the writer a blocked reader waits
// for as well as the reader a blocked writer waits for.
class FifoUnblocker {
public:
    FifoUnblocker(fs::path fifo, std::chrono::seconds limit)
        : thread_([this, fifo = std::move(fifo), limit] {
              std::unique_lock lock(mutex_);
              if (stopRequested_.wait_for(lock, limit, [this] { return stopping_; })) return;
              unblocked_ = true;
              const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
              stopRequested_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping_; });
              if (fd >= 0) ::close(fd);  // the end of the file for a reader
          }) {}
    ~FifoUnblocker() { stop(); }
    // Whether something waited on the FIFO until the limit.
    bool stop() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        stopRequested_.notify_all();
        if (thread_.joinable()) thread_.join();
        return unblocked_;
    }

private:
    std::mutex mutex_;
    std::condition_variable stopRequested_;
    bool stopping_ = false;
    std::atomic<bool> unblocked_ = false;
    std::thread thread_;
};

// The window's start reads the settings file, and a completed send writes
// it: a FIFO would block either for good, and a large file would be read
// whole. Neither is read or replaced; the window starts with no hosts and
// keeps those of its sends while it lasts.
TEST_F(RecentHostsTest, AFifoOrAnOversizedSettingsFileIsNeitherReadNorReplaced) {
    std::string oversized = "[General]\nrecentHosts=10.9.9.9\n";
    for (int key = 0; oversized.size() <= 64 * 1024; ++key) oversized += "key" + std::to_string(key) + "=value\n";
    const std::vector<std::pair<const char*, std::function<void()>>> odd = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(settingsFile().c_str(), 0600), 0); }},
        {"a file just over 64 KiB", [&] { writeFile(settingsFile(), oversized); }},
    };
    constexpr std::chrono::seconds kLimit{10};
    for (const auto& [what, make] : odd) {
        SCOPED_TRACE(what);
        useNewConfigFolder(what);
        make();
        const fs::file_type type = fs::status(settingsFile()).type();
        const std::string content = type == fs::file_type::regular ? readFile(settingsFile()) : "";

        FifoUnblocker start(settingsFile(), kLimit);
        TForm1 form(sendingToItself());
        form.show();
        ASSERT_FALSE(start.stop()) << "the start waited on the settings file";
        EXPECT_TRUE(offered(form).isEmpty()) << offered(form).join('|').toStdString();

        FifoUnblocker send(settingsFile(), kLimit);
        ASSERT_EQ(selfSend(form), "傳送完成!");
        ASSERT_FALSE(send.stop()) << "the send waited on the settings file";
        EXPECT_EQ(offered(form), QStringList{"127.0.0.1"});
        EXPECT_EQ(fs::status(settingsFile()).type(), type);
        if (type == fs::file_type::regular) {
            EXPECT_TRUE(readFile(settingsFile()) == content) << "left as it was";
        }
    }
}

// The list of hosts opens under the IP box, where the send button is; while
// it is open, it takes every click. A click on the button must still press
// it, with one host kept (a short list) or ten.
TEST_F(RecentHostsTest, TheFirstClickOnTheSendButtonAfterTypingAHostStartsTheSend) {
    for (const int kept : {1, 10}) {
        SCOPED_TRACE(kept);
        QStringList hosts;
        for (int i = 1; i <= kept; ++i) hosts << QStringLiteral("127.0.0.%1").arg(i);
        useNewConfigFolder("config" + std::to_string(kept));
        storeHosts(hosts);
        TForm1 form(EndpointSettings{0, freeUdpPort()});
        form.show();
        form.Edit1->clear();
        form.Edit1->setFocus();
        QTest::keyClicks(form.Edit1, "127.0.0.1");
        const QAbstractItemView* list = form.Edit1->completer()->popup();
        ASSERT_TRUE(processEventsUntil([&] { return list->isVisible(); }));

        DialogAnswers cancel({{kOpenTitle, std::nullopt}});
        // Through the window system, as a user's click comes, so that the open
        // list has it first.
        QTest::mouseClick(form.windowHandle(), Qt::LeftButton, {}, form.Button1->geometry().center());
        EXPECT_TRUE(processEventsUntil([&] { return cancel.allAnswered(); }, 5000)) << "no open dialog";
        EXPECT_EQ(form.Edit1->text().toStdString(), "127.0.0.1") << "no host picked from the list instead";
        EXPECT_EQ(form.Edit1->geometry(), QRect(110, 10, 151, 23));
        EXPECT_EQ(form.Button1->geometry(), QRect(110, 40, 94, 31));
    }
}

// ---- Copies found nearby, in the same list

struct FoundCopiesTest : RecentHostsTest {
    static transfer::discovery::Peer peer(const std::string& name, const std::string& address) {
        return {name, address, 6668, "", transfer::discovery::HeardThrough::ServiceDiscovery};
    }
    static QStringList filled(const QLineEdit& box) {
        const QAbstractItemModel* model = box.completer()->model();
        QStringList texts;
        for (int row = 0; row < model->rowCount(); ++row)
            texts << model->index(row, 0).data(RecentHosts::kFillRole).toString();
        return texts;
    }
    static QStringList shown(const QLineEdit& box) {
        const QAbstractItemModel* model = box.completer()->model();
        QStringList texts;
        for (int row = 0; row < model->rowCount(); ++row) texts << model->index(row, 0).data().toString();
        return texts;
    }
};

// A recent host that is a copy found shows its name; the others follow it.
// A name's direction overrides cannot make its address read as another.
TEST_F(FoundCopiesTest, FoundCopiesFollowTheRecentHostsWithTheirNames) {
    storeHosts(QStringList{"10.0.0.9", "10.0.0.2"});
    QWidget window;
    auto* box = new QLineEdit(&window);
    auto* hosts = new RecentHosts(*box);
    hosts->setFound({peer("Alpha", "10.0.0.2"), peer("電腦 乙", "10.0.0.3"), peer("x\u202e)3.0.0.01(", "10.0.0.4")});
    EXPECT_EQ(shown(*box), (QStringList{"10.0.0.9", "Alpha (10.0.0.2)", "電腦 乙 (10.0.0.3)",
                                        QString::fromUtf8("x\ufffd)3.0.0.01( (10.0.0.4)")}));
    EXPECT_EQ(filled(*box), (QStringList{"10.0.0.9", "10.0.0.2", "10.0.0.3", "10.0.0.4"}));
    hosts->setFound({});
    EXPECT_EQ(shown(*box), (QStringList{"10.0.0.9", "10.0.0.2"})) << "a copy gone leaves the list";
}

// As a user: Down opens the whole list whatever the box holds, Down moves
// to the copy, Return fills in its address as if typed.
TEST_F(FoundCopiesTest, ChoosingAFoundCopyFillsInItsAddress) {
    storeHosts(QStringList{"10.0.0.9"});
    TForm1 form(EndpointSettings{0, freeUdpPort()});
    form.show();
    auto* hosts = form.Edit1->findChild<RecentHosts*>();
    ASSERT_NE(hosts, nullptr);
    int opened = 0;
    hosts->setListOpened([&] { ++opened; });
    hosts->setFound({peer("Beta", "10.0.0.3")});
    QStringList typed;
    QObject::connect(form.Edit1, &QLineEdit::textChanged, [&](const QString& text) { typed << text; });

    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    form.Edit1->setFocus();
    ASSERT_TRUE(form.Edit1->hasFocus());
    QTest::keyClick(form.Edit1, Qt::Key_Down);
    QAbstractItemView* list = form.Edit1->completer()->popup();
    ASSERT_TRUE(processEventsUntil([&] { return list->isVisible(); }));
    EXPECT_EQ(list->model()->rowCount(), 2) << "the whole list, though the box holds 127.0.0.1";
    EXPECT_EQ(opened, 1);
    for (int step = 0; step < 4 && list->currentIndex().data().toString() != "Beta (10.0.0.3)"; ++step)
        QTest::keyClick(list, Qt::Key_Down);
    ASSERT_EQ(list->currentIndex().data().toString().toStdString(), "Beta (10.0.0.3)");
    QTest::keyClick(list, Qt::Key_Return);
    EXPECT_EQ(form.Edit1->text().toStdString(), "10.0.0.3");
    EXPECT_TRUE(typed.contains("10.0.0.3"));
    EXPECT_EQ(form.Edit1->geometry(), QRect(110, 10, 151, 23));

    // Typing the start of its address offers it too.
    form.Edit1->clear();
    QTest::keyClicks(form.Edit1, "10.0.0.");
    EXPECT_TRUE(processEventsUntil([&] { return list->isVisible(); }));
    EXPECT_EQ(list->model()->rowCount(), 2);
}

// ---- Drag and drop

struct DropTest : DesktopTest {
    // Delivers a drop of `data` to `widget`; whether it was taken.
    static bool drop(QWidget* widget, QMimeData& data) {
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(widget, &enter);
        QDropEvent dropEvent(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(widget, &dropEvent);
        return dropEvent.isAccepted();
    }
    static std::unique_ptr<QMimeData> urls(const QList<QUrl>& list) {
        auto data = std::make_unique<QMimeData>();
        data->setUrls(list);
        return data;
    }
    static QUrl file(const fs::path& path) { return QUrl::fromLocalFile(QString::fromStdString(path.string())); }
};

TEST_F(DropTest, ADroppedFileIsSentAsIfChosenInTheOpenDialog) {
    TForm1 form(sendingToItself());
    form.show();
    const auto [source, copy] = fileToCopy(folder_, "dropped.bin", std::string(3000, 'd'));
    std::vector<std::string> titles;
    QObject::connect(&form, &QWidget::windowTitleChanged,
                     [&](const QString& title) { titles.push_back(title.toStdString()); });
    DialogAnswers save({{kSaveTitle, copy.string()}});

    // Onto the IP box: the file is sent, not pasted as text.
    ASSERT_TRUE(drop(form.Edit1, *urls({file(source)})));
    ASSERT_TRUE(processEventsUntil([&] { return form.windowTitle() == "傳送完成!"; }));
    EXPECT_EQ(readFile(copy), readFile(source));
    EXPECT_EQ(form.Edit1->text().toStdString(), "127.0.0.1");
    ASSERT_GE(titles.size(), 4u);
    EXPECT_EQ(titles[0], "尋找對方!");
    EXPECT_EQ(titles[1], "傳送檔案:dropped.bin");  // to itself in the fast mode: no classic probe

    // The open dialog starts from the dropped file, as from its last choice.
    DialogAnswers cancel({{kOpenTitle, std::nullopt}});
    form.Button1->click();
    ASSERT_EQ(cancel.suggestions().size(), 1u);
    EXPECT_EQ(cancel.suggestions()[0], source.string());

    // A dropped file that cannot be opened fails as a chosen one does.
    ErrorBoxAnswer errorBox;
    ASSERT_TRUE(drop(&form, *urls({file(folder_ / "missing.bin")})));
    ASSERT_TRUE(processEventsUntil([&] { return errorBox.answered(); }));
    EXPECT_EQ(errorBox.text(), "File not found");
}

TEST_F(DropTest, AnythingButLocalFilesIsRefusedAndChangesNothing) {
    PeerSocket peer;
    TForm1 form(EndpointSettings{0, peer.port()});
    form.show();
    writeFile(folder_ / "a.txt", "a");
    writeFile(folder_ / "b.txt", "b");
    const std::vector<std::pair<const char*, QList<QUrl>>> refused = {
        {"a web address", {QUrl("https://example.org/a.txt")}},
        {"a file and a web address", {file(folder_ / "a.txt"), QUrl("https://example.org/b.txt")}},
        {"no file at all", {}},
    };
    for (const auto& [what, list] : refused) {
        SCOPED_TRACE(what);
        EXPECT_FALSE(drop(&form, *urls(list)));
        QApplication::processEvents();
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "no dialog";
        EXPECT_EQ(form.windowTitle().toStdString(), "網際網路檔案傳送程式");
        EXPECT_FALSE(peer.tryReceive().has_value()) << "nothing sent";
    }
}

TEST_F(DropTest, ADropWhileASendRunsIsRefused) {
    PeerSocket peer;  // never answers
    TForm1 form(sendingToSilence(peer.port()));
    form.show();
    const fs::path source = folder_ / "a.txt";
    writeFile(source, "a");
    DialogAnswers answers({{kOpenTitle, source.string()}});
    std::optional<bool> taken;
    PollingScript dropDuringSend([&] {
        if (form.windowTitle() != "尋找對方!") return false;
        taken = drop(&form, *urls({file(source)}));
        return true;
    });
    form.Button1->click();
    EXPECT_EQ(taken, std::optional<bool>(false));
    EXPECT_EQ(form.windowTitle().toStdString(), "傳送失敗!");
    for (int i = 0; i < transfer::ProbeExchange::kProbesPerWait; ++i) EXPECT_TRUE(isFastProbe(peer.tryReceive()));
    EXPECT_EQ(peer.tryReceive(), std::optional<std::string>("OK"));
    QApplication::processEvents();
    EXPECT_FALSE(peer.tryReceive().has_value()) << "no second send";
}

// ---- Assistive technology

struct Accessibility : DesktopTest {};

TEST_F(Accessibility, ScreenReadersGetNamesAndTheCurrentStatus) {
    PeerSocket peer;
    TForm1 form(EndpointSettings{0, peer.port()});
    form.show();
    const auto text = [](QObject* object, QAccessible::Text kind) {
        return QAccessible::queryAccessibleInterface(object)->text(kind).toStdString();
    };
    EXPECT_EQ(text(&form, QAccessible::Name), "網際網路檔案傳送程式");
    EXPECT_EQ(text(form.Edit1, QAccessible::Name), "對方的電腦IP");
    EXPECT_FALSE(text(form.Edit1, QAccessible::Description).empty());
    EXPECT_EQ(text(form.Button1, QAccessible::Name), "傳送檔案");
    EXPECT_FALSE(text(form.Button1, QAccessible::Description).empty());

    EXPECT_EQ(form.Label1->buddy(), form.Edit1);
    QAccessibleInterface* label = QAccessible::queryAccessibleInterface(form.Label1);
    bool labelsTheIpBox = false;
    for (const auto& [other, relation] : label->relations(QAccessible::Labelled))
        labelsTheIpBox = labelsTheIpBox || other->object() == form.Edit1;
    EXPECT_TRUE(labelsTheIpBox);

    EXPECT_EQ(text(&form, QAccessible::Description), "網際網路檔案傳送程式");
    peer.sendTo(form.NMUDP1->boundPort(), "OK");
    ASSERT_EQ(peer.receive(), std::optional<std::string>("AK"));
    EXPECT_EQ(text(&form, QAccessible::Description), "準備接收!");
    EXPECT_EQ(form.windowTitle().toStdString(), "準備接收!");
}

}  // namespace
