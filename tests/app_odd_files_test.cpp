// Odd files chosen in the real open dialog: nothing that is not a regular
// file is sent, the window never blocks on one, and a file whose size says
// nothing of its contents (/proc) is sent whole.
#include <sys/stat.h>

#include <QAbstractFileIconProvider>
#include <QPushButton>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/file_dialogs.h"
#include "app/tform1.h"
#include "tests/app_support.h"
#include "tests/test_support.h"

using namespace test_support;
namespace fs = std::filesystem;

namespace {

using OddFiles = ScratchFolderTest;

TEST_F(OddFiles, WhatIsNotARegularFileIsRefusedWithAMessageAndNothingIsSent) {
    const fs::path fifo = folder_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::pair<fs::path, std::string> cases[] = {
        {fifo, "是具名管道"},     // opening it would wait for a writer for good
        {"/dev/zero", "是裝置"},  // would be sent for ever
    };
    for (const auto& [path, kind] : cases) {
        SCOPED_TRACE(path.string());
        PeerSocket peer;
        TForm1 form(EndpointSettings{0, peer.port()});
        form.show();
        DialogAnswers answers({{kOpenTitle, path.string()}});
        ErrorBoxAnswer errorBox;
        form.Button1->click();
        EXPECT_TRUE(answers.allAnswered());
        ASSERT_TRUE(processEventsUntil([&] { return errorBox.answered(); }));
        EXPECT_EQ(errorBox.text(), "「" + path.string() + "」" + kind + ",無法傳送。請選擇一般檔案。");
        EXPECT_EQ(form.windowTitle().toStdString(), "網際網路檔案傳送程式");
        EXPECT_FALSE(peer.tryReceive().has_value()) << "nothing was sent";
        // The window still answers.
        peer.sendTo(form.NMUDP1->boundPort(), "OK");
        EXPECT_EQ(peer.receive(), std::optional<std::string>("AK"));
    }
}

// A folder's name typed with a trailing "/" moves the dialog into it, as a
// user browses by typing; the name box is emptied, so that nothing typed for
// the folder left behind is taken inside the new one.
TEST_F(OddFiles, AFolderTypedWithATrailingSlashIsOpenedNotSent) {
    PeerSocket peer;
    TForm1 form(EndpointSettings{0, peer.port()});
    form.show();
    fs::create_directory(folder_ / "sub");
    bool stillShown = false;
    std::string shownFolder;
    std::string nameLeft = "unset";
    PollingScript script([&] {
        QFileDialog* dialog = shownDialog<QFileDialog>();
        if (dialog == nullptr) return false;
        answerFileDialog(*dialog, (folder_ / "sub").string() + "/");
        stillShown = dialog->isVisible();
        shownFolder = dialog->directory().absolutePath().toStdString();
        nameLeft = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->text().toStdString();
        dialog->reject();
        return true;
    });
    form.Button1->click();
    EXPECT_TRUE(script.done());
    EXPECT_TRUE(stillShown) << "the dialog shows the folder instead of returning it";
    EXPECT_EQ(shownFolder, (folder_ / "sub").string());
    EXPECT_EQ(nameLeft, "");
    EXPECT_EQ(form.windowTitle().toStdString(), "網際網路檔案傳送程式");
    EXPECT_FALSE(peer.tryReceive().has_value());
}

TEST_F(OddFiles, AProcFileIsSentWhole) {
    const fs::path source = "/proc/version";
    const std::string contents = readFile(source);
    ASSERT_FALSE(contents.empty());
    ASSERT_EQ(fs::file_size(source), 0u) << "the size it reports";
    TForm1 form(sendingToItself());
    form.show();
    const fs::path copy = folder_ / "version";
    DialogAnswers answers({{kOpenTitle, source.string()}, {kSaveTitle, copy.string()}});
    form.Button1->click();
    EXPECT_TRUE(answers.allAnswered());
    EXPECT_EQ(form.windowTitle().toStdString(), "傳送完成!");
    EXPECT_EQ(readFile(copy), contents);
}

TEST(OddFilesInDialogs, TheDialogsTellAFilesTypeWithoutReadingIt) {
    // A read of /proc/kmsg waits for the kernel's next message: a dialog that
    // read it to tell its type would freeze the window in /proc.
    const QFileInfo kmsg(QStringLiteral("/proc/kmsg"));
    if (!kmsg.isReadable()) GTEST_SKIP() << "/proc/kmsg is not readable here";
    TForm1 form(EndpointSettings{0, freeUdpPort()});
    for (QFileDialog* dialog : {static_cast<QFileDialog*>(form.OpenDialog1), form.SaveDialog1}) {
        SCOPED_TRACE(dialog->objectName().toStdString());
        ASSERT_NE(dialog->iconProvider(), nullptr);
        dialog->iconProvider()->type(kmsg);  // returns at once
        dialog->iconProvider()->icon(kmsg);
    }
}

}  // namespace
