// The real window receiving a set of files in the fast mode, from a scripted
// sender, under Qt's offscreen platform: the folder dialog names the set, its
// count, size and sender; the set lands inside the folder chosen; a file
// there is replaced only after a question whose default is "no"; and a
// broken set sent again goes on, asking only about a file that differs.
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
    std::string sendSet(const QStringList& options = {}) {
        QProcess sender;
        QEventLoop loop;
        QObject::connect(&sender, &QProcess::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(30000, &loop, &QEventLoop::quit);
        const QStringList arguments{QStringLiteral(FAST_SET_PEER), QStringLiteral("127.0.0.1"),
                                    QString::number(form.NMUDP1->boundPort()), QString::fromStdString(from.string()),
                                    QStringLiteral("相片")};
        sender.start(QStringLiteral("python3"), arguments + options);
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

// A set broken off and sent again (version 3) goes on: the file that came
// whole is kept with no question, and only the rest goes. Sent again with
// that file changed, the question lists it alone, not the files that are
// the sender's.
TEST_F(SetDialogFixture, ABrokenSetSentAgainGoesOnAndAsksOnlyAboutAFileThatDiffers) {
    writeFile(from / "相片/big.bin", std::string(300000, 'b'));
    const std::string folderTitle = "選擇存放資料夾:相片(3 個檔案,293.0 KiB),來自 127.0.0.1";
    const QStringList v3 = {QStringLiteral("--version"), QStringLiteral("3")};
    DialogAnswers first({{folderTitle, into.string()}});
    const std::string broken = sendSet(v3 + QStringList{QStringLiteral("--stop-after"), QStringLiteral("100005")});
    ASSERT_TRUE(first.allAnswered()) << broken;
    ASSERT_TRUE(processEventsUntil([&] { return form.windowTitle().toStdString() == "接收失敗!"; })) << broken;
    EXPECT_EQ(readFile(into / "相片/a.txt"), "first");

    std::vector<std::string> questions;
    PollingScript answerQuestion([&] {
        auto* box = shownDialog<QMessageBox>();
        if (box == nullptr) return false;
        questions.push_back(box->text().toStdString());
        box->button(QMessageBox::No)->click();
        return false;  // answers every question until the end
    });
    DialogAnswers again({{folderTitle, into.string()}});
    const std::string report = sendSet(v3);
    EXPECT_TRUE(again.allAnswered()) << report;
    EXPECT_NE(report.find("\"held\": [5, 100000, 0]"), std::string::npos) << report;
    EXPECT_NE(report.find("\"sent\": 200007"), std::string::npos) << report;
    EXPECT_NE(report.find("\"verdict\": 1"), std::string::npos) << report;
    EXPECT_TRUE(questions.empty()) << questions.front();
    EXPECT_EQ(readFile(into / "相片/big.bin"), readFile(from / "相片/big.bin"));
    EXPECT_EQ(readFile(into / "相片/sub/b.txt"), "second!");
    EXPECT_EQ(form.windowTitle().toStdString(), "接收完成!");

    writeFile(into / "相片/a.txt", "FIRST");
    DialogAnswers third({{folderTitle, into.string()}});
    const std::string declined = sendSet(v3);
    ASSERT_EQ(questions.size(), 1u) << declined;
    EXPECT_NE(questions[0].find("相片/a.txt"), std::string::npos) << questions[0];
    EXPECT_EQ(questions[0].find("big.bin"), std::string::npos) << questions[0];
    EXPECT_EQ(questions[0].find("b.txt"), std::string::npos) << questions[0];
    EXPECT_NE(declined.find("\"status\": 4"), std::string::npos) << declined;
    EXPECT_EQ(readFile(into / "相片/a.txt"), "FIRST");
}

}  // namespace
