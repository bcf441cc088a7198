// Several files and folders sent from the real window, to itself in the
// classic mode: chosen together in the open dialog or dropped, each file
// comes whole with numbered titles, and the user is told what did not go and
// what was skipped. In the fast mode, to a real command-line receiver: the
// box names the receiver's reason and the mode.
#include <sys/stat.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QDialogButtonBox>
#include <QDropEvent>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QUrl>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/tform1.h"
#include "tests/app_support.h"
#include "tests/test_support.h"

using namespace test_support;
namespace fs = std::filesystem;

namespace {

// Delivers a drop of these paths on the window, as a file manager does.
bool drop(QWidget& form, const std::vector<fs::path>& paths) {
    QList<QUrl> urls;
    for (const auto& path : paths) urls.append(QUrl::fromLocalFile(QString::fromStdString(path.string())));
    QMimeData data;
    data.setUrls(urls);
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&form, &enter);
    QDropEvent dropEvent(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&form, &dropEvent);
    return dropEvent.isAccepted();
}

class SendSets : public ScratchFolderTest {
protected:
    SendSets() {
        fs::create_directories(folder_ / "out");
        QObject::connect(&form_, &QWidget::windowTitleChanged,
                         [this](const QString& title) { titles_.push_back(title.toStdString()); });
        form_.show();
    }

    bool drop(const std::vector<fs::path>& paths) { return ::drop(form_, paths); }

    bool titleShown(const std::string& title) const {
        return std::find(titles_.begin(), titles_.end(), title) != titles_.end();
    }

    // Each file as its own classic transfer.
    static EndpointSettings classicToItself() {
        EndpointSettings settings = sendingToItself();
        settings.fastMode = false;
        return settings;
    }

    TForm1 form_{classicToItself()};
    std::vector<std::string> titles_;
};

TEST_F(SendSets, SeveralFilesChosenInTheOpenDialogGoOneByOne) {
    writeFile(folder_ / "one.bin", std::string(3000, '1'));
    writeFile(folder_ / "two.txt", "two");
    const std::string both = "\"" + (folder_ / "one.bin").string() + "\" \"" + (folder_ / "two.txt").string() + "\"";
    DialogAnswers answers({{kOpenTitle, both},
                           {kSaveTitle, (folder_ / "out" / "one.bin").string()},
                           {kSaveTitle, (folder_ / "out" / "two.txt").string()}});
    form_.Button1->click();

    EXPECT_TRUE(answers.allAnswered());
    EXPECT_EQ(fs::path(answers.suggestions()[1]).filename(), "one.bin");
    EXPECT_EQ(fs::path(answers.suggestions()[2]).filename(), "two.txt");
    EXPECT_EQ(readFile(folder_ / "out" / "one.bin"), readFile(folder_ / "one.bin"));
    EXPECT_EQ(readFile(folder_ / "out" / "two.txt"), "two");
    EXPECT_TRUE(titleShown("(1/2) 尋找對方!"));
    EXPECT_TRUE(titleShown("(1/2) 傳送檔案:one.bin"));
    EXPECT_TRUE(titleShown("(2/2) 傳送檔案:two.txt"));
    EXPECT_EQ(form_.windowTitle().toStdString(), "傳送完成!");
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "nothing to tell";
}

// A folder's path typed in the open dialog's name box, as a user chooses one,
// is sent with what it holds: the dialog does not go into it instead.
TEST_F(SendSets, AFolderTypedInTheOpenDialogIsSent) {
    const fs::path top = folder_ / "photos";
    fs::create_directories(top / "sub");
    writeFile(top / "a.txt", "aaa");
    writeFile(top / "sub" / "b.txt", "bbb");
    DialogAnswers answers({{kOpenTitle, top.string()},
                           {kSaveTitle, (folder_ / "out" / "a.txt").string()},
                           {kSaveTitle, (folder_ / "out" / "b.txt").string()}});
    form_.Button1->click();

    EXPECT_TRUE(answers.allAnswered());
    EXPECT_EQ(readFile(folder_ / "out" / "a.txt"), "aaa");
    EXPECT_EQ(readFile(folder_ / "out" / "b.txt"), "bbb");
    EXPECT_TRUE(titleShown("(2/2) 傳送檔案:b.txt"));
    EXPECT_EQ(form_.windowTitle().toStdString(), "傳送完成!");
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "nothing to tell";
}

// A folder and a file selected together in the dialog's list, then Open: both
// go. Left to Qt, the folder would be opened and the file forgotten.
TEST_F(SendSets, AFolderAndAFileSelectedInTheListGoTogether) {
    const fs::path pick = folder_ / "pick";
    fs::create_directories(pick / "d");
    writeFile(pick / "d" / "inside.txt", "inside");
    writeFile(pick / "f.txt", "f");
    PollingScript chooser([&] {
        QFileDialog* dialog = shownDialog<QFileDialog>();
        if (dialog == nullptr || dialog->windowTitle().toStdString() != kOpenTitle) return false;
        if (dialog->directory().absolutePath().toStdString() != pick.string())
            dialog->setDirectory(QString::fromStdString(pick.string()));
        // The list or the detail view, whichever the dialog shows (Qt keeps the
        // last one used in its settings).
        auto* list = dialog->findChild<QAbstractItemView*>(QStringLiteral("listView"));
        if (!list->isVisible()) list = dialog->findChild<QAbstractItemView*>(QStringLiteral("treeView"));
        QAbstractItemModel* model = list->model();
        std::vector<QModelIndex> rows;  // listed once the model has read the folder
        for (int row = 0; row < model->rowCount(list->rootIndex()); ++row)
            rows.push_back(model->index(row, 0, list->rootIndex()));
        if (rows.size() < 2) return false;
        // As a click in the list does; the offscreen platform activates no
        // window itself.
        if (!list->hasFocus()) {
            dialog->activateWindow();
            list->setFocus();
            return false;
        }
        for (const QModelIndex& row : rows)
            list->selectionModel()->select(row, QItemSelectionModel::Select | QItemSelectionModel::Rows);
        dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Open)->click();
        if (dialog->isVisible()) dialog->reject();  // not taken: the test fails instead of waiting
        return true;
    });
    DialogAnswers saves(
        {{kSaveTitle, (folder_ / "out" / "1").string()}, {kSaveTitle, (folder_ / "out" / "2").string()}});
    form_.Button1->click();

    ASSERT_TRUE(chooser.done());
    EXPECT_TRUE(saves.allAnswered());
    EXPECT_EQ((std::set<std::string>{readFile(folder_ / "out" / "1"), readFile(folder_ / "out" / "2")}),
              (std::set<std::string>{"inside", "f"}));
    EXPECT_EQ(form_.windowTitle().toStdString(), "傳送完成!");
}

// A pipe and a link typed beside a file (the dialog's list shows neither
// kind) are each named with why they were not sent, in a box that is a note,
// not an error, since all there was to send went.
TEST_F(SendSets, APipeAndALinkChosenBesideAFileAreEachNamedWithWhy) {
    writeFile(folder_ / "file.txt", "file");
    ASSERT_EQ(::mkfifo((folder_ / "pipe").c_str(), 0600), 0);
    fs::create_symlink(folder_ / "file.txt", folder_ / "link");
    std::string typed;
    for (const char* name : {"file.txt", "pipe", "link", "gone"}) typed += "\"" + (folder_ / name).string() + "\" ";
    DialogAnswers answers({{kOpenTitle, typed}, {kSaveTitle, (folder_ / "out" / "file.txt").string()}});
    ErrorBoxAnswer box;
    form_.Button1->click();

    EXPECT_TRUE(answers.allAnswered());
    EXPECT_EQ(readFile(folder_ / "out" / "file.txt"), "file");
    ASSERT_TRUE(box.answered());
    EXPECT_EQ(box.text(), "已傳送 1 個檔案,略過 3 個項目。\n\n略過的項目:\n  " + (folder_ / "pipe").string() +
                              "(管線)\n  " + (folder_ / "link").string() + "(連結)\n  " + (folder_ / "gone").string() +
                              "(不存在)\n\n傳送方式:傳統模式(UDP)。");
    EXPECT_EQ(box.icon(), QMessageBox::Information);
}

// A dropped folder is sent file by file; what it holds that is not a regular
// file is skipped, and the user is told so although the rest went.
TEST_F(SendSets, ADroppedFolderIsSentAndWhatItSkippedIsTold) {
    const fs::path top = folder_ / "top";
    fs::create_directories(top / "sub");
    writeFile(top / "a.txt", "aaa");
    writeFile(top / "sub" / "b.txt", "bbb");
    fs::create_symlink(top / "a.txt", top / "link");
    DialogAnswers answers(
        {{kSaveTitle, (folder_ / "out" / "a.txt").string()}, {kSaveTitle, (folder_ / "out" / "b.txt").string()}});
    ErrorBoxAnswer box;

    ASSERT_TRUE(drop({top}));
    ASSERT_TRUE(processEventsUntil([&] { return box.answered(); }));
    EXPECT_TRUE(answers.allAnswered());
    EXPECT_EQ(readFile(folder_ / "out" / "a.txt"), "aaa");
    EXPECT_EQ(readFile(folder_ / "out" / "b.txt"), "bbb");
    EXPECT_EQ(form_.windowTitle().toStdString(), "傳送完成!");
    EXPECT_EQ(box.text(), "已傳送 2 個檔案,略過 1 個項目。\n\n略過的項目:\n  " + (top / "link").string() +
                              "(連結)\n\n傳送方式:傳統模式(UDP)。");
    EXPECT_EQ(box.icon(), QMessageBox::Information) << "all there was to send went";
}

// The user declines the second file: the rest are not offered, the title is
// the usual failure, and the box names what went and what did not.
TEST_F(SendSets, TheFirstDeclineStopsTheRestAndIsTold) {
    for (const char* name : {"a", "b", "c"}) writeFile(folder_ / name, name);
    DialogAnswers answers({{kSaveTitle, (folder_ / "out" / "a").string()}, {kSaveTitle, std::nullopt}});
    ErrorBoxAnswer box;

    ASSERT_TRUE(drop({folder_ / "a", folder_ / "b", folder_ / "c"}));
    ASSERT_TRUE(processEventsUntil([&] { return box.answered(); }));
    EXPECT_TRUE(answers.allAnswered());
    EXPECT_EQ(readFile(folder_ / "out" / "a"), "a");
    EXPECT_FALSE(fs::exists(folder_ / "out" / "c"));
    EXPECT_FALSE(titleShown("(3/3) 尋找對方!"));
    EXPECT_EQ(form_.windowTitle().toStdString(), "傳送失敗!");
    EXPECT_EQ(box.text(), "已傳送 1 個檔案,共 3 個。\n\n「" + (folder_ / "b").string() +
                              "」沒有傳送完成:對方拒絕接收此檔案。\n\n未傳送 2 個檔案:\n  " + (folder_ / "b").string() +
                              "\n  " + (folder_ / "c").string() + "\n\n傳送方式:傳統模式(UDP)。");
    EXPECT_EQ(box.icon(), QMessageBox::Warning);
}

TEST_F(SendSets, ADropWithNothingToSendIsToldAndSendsNothing) {
    fs::create_directories(folder_ / "only-links");
    fs::create_symlink("/etc/hostname", folder_ / "only-links" / "link");
    ErrorBoxAnswer box;
    ASSERT_TRUE(drop({folder_ / "only-links"}));
    ASSERT_TRUE(processEventsUntil([&] { return box.answered(); }));
    EXPECT_EQ(box.text(), "沒有可傳送的檔案,略過 1 個項目。\n\n略過的項目:\n  " +
                              (folder_ / "only-links" / "link").string() + "(連結)");
    EXPECT_EQ(form_.windowTitle().toStdString(), "網際網路檔案傳送程式");
}

// A command-line receiver on this host, taking files into `dir`.
class CommandLineReceiver {
public:
    CommandLineReceiver(const fs::path& dir, QStringList options) : port_(freeUdpPort()) {
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(QStringLiteral(UDPFILETRANSFER_CLI),
                       QStringList{"receive", "--json", "--port", QString::number(port_), "--dir",
                                   QString::fromStdString(dir.string())} +
                           options);
        processEventsUntil([this] { return said("\"event\":\"listening\""); });
    }
    ~CommandLineReceiver() {
        process_.terminate();
        process_.waitForFinished(5000);
    }

    int port() const { return port_; }
    // Whether it has printed `text` (its output is read as it comes).
    bool said(const std::string& text) {
        output_ += process_.readAll().toStdString();
        return output_.find(text) != std::string::npos;
    }
    const std::string& output() const { return output_; }

private:
    int port_;
    QProcess process_;
    std::string output_;
};

// Two files, or a folder with a link the set skips, dropped on a window
// whose fast send goes to a command-line receiver: the box names the
// receiver's reason and ends with the mode, and the error icon is kept for
// a set that did not go.
TEST(FastSetBox, NamesTheReceiversReasonAndTheMode) {
    struct Case {
        const char* what;
        QStringList options;
        std::string inBox;  // after the file's path, empty for a set that went
        bool completed;
    };
    const std::vector<Case> cases{
        {"files there, no --overwrite", {}, "」沒有傳送完成:對方已有同名檔案,且不同意取代", false},
        {"larger than --max-size", {"--max-size", "2"}, "」沒有傳送完成:對方拒絕接收", false},
        {"a skipped link", {}, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchFolder scratch;
        const fs::path from = scratch.path() / "from";
        const fs::path into = scratch.path() / "into";
        fs::create_directories(from / "set");
        fs::create_directories(into / "set");
        writeFile(from / "set" / "a.txt", "first");
        writeFile(from / "set" / "b.txt", "second");
        if (c.completed)
            fs::create_symlink(from / "set" / "a.txt", from / "set" / "link");
        else
            writeFile(into / "set" / "a.txt", "mine");
        CommandLineReceiver receiver(into, c.options);
        ASSERT_TRUE(receiver.said("listening")) << receiver.output();
        TForm1 form(EndpointSettings{0, receiver.port()});
        form.show();
        ErrorBoxAnswer box;

        ASSERT_TRUE(drop(form, {from / "set"}));
        ASSERT_TRUE(processEventsUntil([&] { return box.answered(); })) << receiver.output();
        const std::string mode = "\n\n傳送方式:快速模式(TCP)。";
        EXPECT_TRUE(box.text().ends_with(mode)) << box.text();
        if (c.completed) {
            EXPECT_NE(box.icon(), QMessageBox::Critical) << box.text();
            EXPECT_EQ(readFile(into / "set" / "b.txt"), "second");
        } else {
            EXPECT_NE(box.text().find("「" + (from / "set" / "a.txt").string() + c.inBox), std::string::npos)
                << box.text();
            EXPECT_EQ(box.icon(), QMessageBox::Critical);
            EXPECT_EQ(readFile(into / "set" / "a.txt"), "mine");
        }
    }
}

}  // namespace
