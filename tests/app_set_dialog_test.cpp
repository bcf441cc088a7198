// The real window receiving a set of files in the fast mode, from a scripted
// sender, under Qt's offscreen platform: the folder dialog names the set, its
// count, size and sender; the set lands inside the folder chosen; and a file
// there is replaced only after a question whose default is "no".
#include <QAbstractButton>
#include <QEventLoop>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <filesystem>

#include "app/tform1.h"
#include "tests/app_support.h"
#include "tests/test_support.h"

using namespace test_support;
namespace fs = std::filesystem;

namespace {

struct SetDialogFixture : ScratchFolderTest {
    PeerSocket peer;
    TForm1 form{EndpointSettings{0, peer.port()}};
    const fs::path from = folder_ / "from";
    const fs::path into = folder_ / "into";

    void SetUp() override {
        if (QStandardPaths::findExecutable(QStringLiteral("python3")).isEmpty())
            GTEST_SKIP() << "needs python3 for the scripted sender";
        fs::create_directories(from / "相片/sub");
        fs::create_directories(into);
        writeFile(from / "相片/a.txt", "first");
        writeFile(from / "相片/sub/b.txt", "second!");
    }

    // Runs the scripted sender of from/相片 with the window's event loop
    // running meanwhile; its report (one JSON line).
    std::string sendSet() {
        QProcess sender;
        QEventLoop loop;
        QObject::connect(&sender, &QProcess::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(30000, &loop, &QEventLoop::quit);
        sender.start(QStringLiteral("python3"), {QStringLiteral(FAST_SET_PEER), QStringLiteral("127.0.0.1"),
                                                 QString::number(form.NMUDP1->boundPort()),
                                                 QString::fromStdString(from.string()), QStringLiteral("相片")});
        loop.exec();
        return sender.readAllStandardOutput().toStdString() + sender.readAllStandardError().toStdString();
    }
};

TEST_F(SetDialogFixture, TheSetLandsInTheFolderChosen) {
    DialogAnswers answers({{"選擇存放資料夾:相片(2 個檔案,12 B),來自 127.0.0.1", into.string()}});
    const std::string report = sendSet();
    EXPECT_TRUE(answers.allAnswered()) << report;
    EXPECT_NE(report.find("\"verdict\": 1"), std::string::npos) << report;
    EXPECT_EQ(readFile(into / "相片/a.txt"), "first");
    EXPECT_EQ(readFile(into / "相片/sub/b.txt"), "second!");
    EXPECT_EQ(form.windowTitle().toStdString(), "接收完成!");
}

// The question lists the file; "不取代" is the default and declines the set,
// "取代" replaces it.
TEST_F(SetDialogFixture, AFileThereIsReplacedOnlyWhenTheUserSaysSo) {
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace);
        fs::remove_all(into / "相片");
        fs::create_directories(into / "相片");
        writeFile(into / "相片/a.txt", "mine");
        DialogAnswers answers({{"選擇存放資料夾:相片(2 個檔案,12 B),來自 127.0.0.1", into.string()}});
        std::string question;
        bool defaultIsNo = false;
        PollingScript answerQuestion([&] {
            auto* box = shownDialog<QMessageBox>();
            if (box == nullptr) return false;
            question = box->text().toStdString();
            defaultIsNo = box->defaultButton() == box->button(QMessageBox::No);
            box->button(replace ? QMessageBox::Yes : QMessageBox::No)->click();
            return true;
        });
        const std::string report = sendSet();
        EXPECT_TRUE(answerQuestion.done()) << report;
        EXPECT_NE(question.find("相片/a.txt"), std::string::npos) << question;
        EXPECT_TRUE(defaultIsNo);
        EXPECT_EQ(readFile(into / "相片/a.txt"), replace ? "first" : "mine");
        EXPECT_EQ(fs::exists(into / "相片/sub/b.txt"), replace);
        EXPECT_NE(report.find(replace ? "\"verdict\": 1" : "\"status\": 2"), std::string::npos) << report;
    }
}

}  // namespace
