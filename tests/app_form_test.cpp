// The real window under Qt's offscreen platform: its look, its IP box, and
// transfers with real sockets and real file dialogs.
#include <QElapsedTimer>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#include "app/tform1.h"
#include "tests/app_support.h"
#include "tests/test_support.h"

using namespace test_support;
namespace fs = std::filesystem;

namespace {

// The fixed seed makes each call with the same count return the same bytes, so a failing copy can
// be reproduced. The cast keeps the low eight bits of each generated number, which lets zero bytes
// and bytes above 127 occur.
std::string randomBytes(std::size_t count) {
    std::mt19937 generator(7);
    std::string bytes(count, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator());
    return bytes;
}

using FormFixture = ScratchFolderTest;

// Collects the form's titles in the order they are set; setting an unchanged title again adds
// nothing, as Qt then emits no signal. The connection holds this object's address for as long as
// the form lives, so the recorder must not be copied or moved, and no title may change after it is
// gone.
struct TitleRecorder {
    std::vector<std::string> titles;
    explicit TitleRecorder(TForm1& form) {
        QObject::connect(&form, &QWidget::windowTitleChanged,
                         [this](const QString& title) { titles.push_back(title.toStdString()); });
    }
};

TEST(FormLook, WindowAndControlsAreAsDesigned) {
    // The first number is the form's own port and the second the remote one.
    TForm1 form(EndpointSettings{freeUdpPort(), 6668});
    form.show();
    processEventsUntil([&] { return form.isVisible(); });
    QApplication::processEvents();

    EXPECT_EQ(form.windowTitle().toStdString(), "網際網路檔案傳送程式");
    EXPECT_EQ(form.frameGeometry(), QRect(63, 87, 544, 119));
    EXPECT_FALSE(form.windowIcon().isNull());

    EXPECT_EQ(form.Label1->text().toStdString(), "對方的電腦IP");
    EXPECT_EQ(form.Label1->pos(), QPoint(10, 10));
    // A lower bound, since the width the text needs depends on the font in use.
    EXPECT_GE(form.Label1->width(), 71);
    EXPECT_EQ(form.Edit1->text().toStdString(), "127.0.0.1");
    EXPECT_EQ(form.Edit1->geometry(), QRect(110, 10, 151, 23));
    EXPECT_EQ(form.Edit1->maxLength(), 32767) << "no limit beyond Qt's own";
    EXPECT_EQ(form.Button1->text().toStdString(), "傳送檔案");
    EXPECT_EQ(form.Button1->geometry(), QRect(110, 40, 94, 31));

    // The send button is first in tab order and has the focus at start.
    EXPECT_EQ(form.Button1->nextInFocusChain(), form.Edit1);
    // The application has no focus widget while none of its windows is active, so the window is
    // activated and the events are run before the focus is read.
    form.activateWindow();
    QApplication::processEvents();
    EXPECT_EQ(QApplication::focusWidget(), form.Button1);

    EXPECT_EQ(form.font().pixelSize(), 12);
    // QFontInfo tells which font was really matched; form.font().family() would just repeat the
    // name asked for.
    const QString family = QFontInfo(form.font()).family();
    EXPECT_TRUE(family.contains("Ming") || family.contains("細明體"))
        << "fell back to " << family.toStdString() << ", not a Ming-style face";
}

// No events are run between an edit and its check, so the host has to follow within the call that
// changes the text.
TEST(FormIpBox, EveryChangeOfTheIpBoxIsTheRemoteHost) {
    TForm1 form(EndpointSettings{freeUdpPort(), 6668});
    EXPECT_EQ(form.NMUDP1->RemoteHost, "127.0.0.1");
    form.Edit1->setText("10.1.2.3");
    EXPECT_EQ(form.NMUDP1->RemoteHost, "10.1.2.3");
    form.Edit1->insert("4");
    EXPECT_EQ(form.NMUDP1->RemoteHost, "10.1.2.34");
}

TEST(FormReceiving, AProbeIsAnsweredAtTheRemoteHost) {
    PeerSocket peer;
    // Port 0 lets the system pick a free port, which is then read back through boundPort(). The
    // peer has to exist first because its port is the form's remote port.
    TForm1 form(EndpointSettings{0, peer.port()});
    PeerSocket stranger;  // the probe's source: the answer does not go back to it
    stranger.sendTo(form.NMUDP1->boundPort(), "OK");
    EXPECT_EQ(peer.receive(), std::optional<std::string>("AK"));
    EXPECT_EQ(form.windowTitle().toStdString(), "準備接收!");
    EXPECT_FALSE(stranger.tryReceive().has_value());
}

// The offerer waits for the answer to its offer: an "AK" to a probe reaching
// it then would pass for the acceptance. (Probes whose answer goes elsewhere
// are answered during the dialog: see the next tests.)
TEST_F(FormFixture, AProbeWhileTheSaveDialogIsShownIsNotAnsweredToTheOfferer) {
    PeerSocket peer;
    TForm1 form(EndpointSettings{0, peer.port()});
    const int port = form.NMUDP1->boundPort();
    const fs::path target = folder_ / "saved.txt";

    std::optional<std::string> answeredWhileShown;
    QElapsedTimer sinceProbe;
    PollingScript script([&] {
        QFileDialog* dialog = shownDialog<QFileDialog>();
        if (dialog == nullptr) return false;
        // The timer doubles as the step marker: it is invalid until the probe has been sent, so
        // the first poll that finds the dialog sends the probe and later polls just wait.
        if (!sinceProbe.isValid()) {
            EXPECT_EQ(dialog->windowTitle().toStdString(), kSaveTitle);
            // The offer names "C:\dir\a.txt", but the dialog suggests the last part alone.
            EXPECT_TRUE(dialog->selectedFiles().value(0).endsWith("a.txt"));
            PeerSocket stranger;
            stranger.sendTo(port, "OK");
            sinceProbe.start();
            return false;
        }
        // A loopback datagram is handled within microseconds; this is slack.
        if (sinceProbe.elapsed() < 300) return false;
        // Read before the dialog is answered: afterwards the offer's own "AK" would be waiting
        // here and would look like an answer to the probe.
        answeredWhileShown = peer.tryReceive();
        answerFileDialog(*dialog, target.string());
        return true;
    });
    // An offer is "OP", the size right-aligned in ten characters, then the name: six spaces and
    // "5000" fill the field here.
    peer.sendTo(port, std::string("OP") + "      5000" + "C:\\dir\\a.txt");
    ASSERT_TRUE(processEventsUntil([&] { return script.done(); }));
    EXPECT_EQ(answeredWhileShown, std::nullopt);
    EXPECT_EQ(peer.receive(), std::optional<std::string>("AK")) << "the offer's answer";
    EXPECT_EQ(form.windowTitle().toStdString(), "接收檔案:C:\\dir\\a.txt");
    EXPECT_TRUE(fs::exists(target));
    // Once the user has chosen, probes are answered again.
    peer.sendTo(port, "OK");
    EXPECT_EQ(peer.receive(), std::optional<std::string>("AK"));
}

// The script goes through three steps across its polls: send a second offer once the dialog is up,
// wait for the reply to it, then compare the dialog with the first one and answer it. If no reply
// came, the script would never be done and the wait below would fail.
TEST_F(FormFixture, AnOfferWhileTheSaveDialogIsShownIsRefusedAndTheShownDialogStays) {
    PeerSocket peer;
    TForm1 form(EndpointSettings{0, peer.port()});
    const int port = form.NMUDP1->boundPort();
    const fs::path outer = folder_ / "outer.bin";

    QFileDialog* first = nullptr;
    std::optional<std::string> answerWhileShown;
    bool sameDialogAfter = false;
    PollingScript script([&] {
        QFileDialog* dialog = shownDialog<QFileDialog>();
        if (dialog == nullptr) return false;
        if (first == nullptr) {
            first = dialog;
            // The size differs from the outer offer's 2, so a mix-up of the two offers would show
            // in the progress title.
            peer.sendTo(port, std::string("OP") + "         4" + "nested.bin");
            return false;
        }
        if (!answerWhileShown) {
            answerWhileShown = peer.tryReceive();
            return false;
        }
        // The pointer shows that no other dialog took its place, and the selected name that the
        // nested offer did not change it.
        sameDialogAfter = dialog == first && dialog->selectedFiles().value(0).endsWith("outer.bin");
        answerFileDialog(*dialog, outer.string());
        return true;
    });
    peer.sendTo(port, std::string("OP") + "         2" + "outer.bin");
    ASSERT_TRUE(processEventsUntil([&] { return script.done(); }));
    EXPECT_EQ(answerWhileShown, std::optional<std::string>("NK")) << "the nested offer is refused at once";
    EXPECT_TRUE(sameDialogAfter) << "the shown dialog stays with its offer";
    EXPECT_EQ(peer.receive(), std::optional<std::string>("AK")) << "the outer offer's answer";
    // Two bytes complete the outer offer, giving 2/2 and 100%; had the nested size of 4 taken
    // over, the title would read 2/4 and 50%.
    peer.sendTo(port, "DAxy");
    EXPECT_EQ(peer.receive(), std::optional<std::string>("AK"));
    EXPECT_EQ(form.windowTitle().toStdString(), "接收資料:2/2bytes 100%") << "the outer offer's size";
    // No "CL" has been sent yet: data that was acknowledged can already be read from the file.
    EXPECT_EQ(readFile(outer), "xy");
    EXPECT_FALSE(fs::exists(folder_ / "nested.bin"));
}

// The save dialog runs its own event loop, so the failing probe is handled inside the handler of
// the offer. The error has to end that outer handler too, which is why the dialog closes and the
// offer gets no reply.
TEST_F(FormFixture, AnExceptionInANestedHandlerEndsTheDialogAndIsReported) {
    PeerSocket peer;
    TForm1 form(EndpointSettings{0, peer.port()});
    const int port = form.NMUDP1->boundPort();

    enum class Stage { WaitForSaveDialog, WaitForErrorBox, Done } stage = Stage::WaitForSaveDialog;
    std::string boxText, boxCaption;
    QMessageBox::Icon boxIcon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons boxButtons;
    PollingScript script([&] {
        if (stage == Stage::WaitForSaveDialog) {
            if (shownDialog<QFileDialog>() == nullptr) return false;
            // The answer to the next probe cannot be sent: its handler fails
            // while the save dialog is shown.
            form.Edit1->setText("0.0.0.0");
            peer.sendTo(port, "OK");
            // The stage moves on at once so that the next poll does not send a second failing
            // probe.
            stage = Stage::WaitForErrorBox;
            return false;
        }
        QMessageBox* box = shownDialog<QMessageBox>();
        if (box == nullptr) return false;
        // Everything is copied out before accept(), since the box need not outlive its closing.
        boxText = box->text().toStdString();
        boxCaption = box->windowTitle().toStdString();
        boxIcon = box->icon();
        boxButtons = box->standardButtons();
        box->accept();
        stage = Stage::Done;
        return true;
    });
    peer.sendTo(port, std::string("OP") + "         1" + "a.txt");
    ASSERT_TRUE(processEventsUntil([&] { return script.done(); }));
    EXPECT_EQ(boxText, "Null Remote Address");
    EXPECT_EQ(boxCaption, QCoreApplication::applicationName().toStdString());
    EXPECT_EQ(boxIcon, QMessageBox::Critical);
    EXPECT_EQ(boxButtons, QMessageBox::Ok);
    EXPECT_FALSE(form.SaveDialog1->isVisible()) << "the save dialog ended";
    EXPECT_FALSE(peer.tryReceive().has_value()) << "neither AK nor NK for the offer";
    // The program goes on: the next probe is answered.
    form.Edit1->setText("127.0.0.1");
    peer.sendTo(port, "OK");
    EXPECT_EQ(peer.receive(), std::optional<std::string>("AK"));
}

// The copy answers its own fast-mode probe, so the file goes over TCP
// through 127.0.0.1: the classic probe and its "準備接收!" never come.
TEST_F(FormFixture, ASendToItselfMakesAByteIdenticalCopy) {
    TForm1 form(sendingToItself());
    form.show();
    const auto [source, copy] = fileToCopy(folder_, "source.bin", randomBytes(5000));
    TitleRecorder recorder(form);
    // One form plays both sides, so both dialogs appear during the same click: first the one that
    // picks the source, then the one that names the copy.
    DialogAnswers answers({{kOpenTitle, source.string()}, {kSaveTitle, copy.string()}});

    form.Button1->click();  // the whole send runs inside the click

    EXPECT_TRUE(answers.allAnswered());
    EXPECT_EQ(readFile(copy), readFile(source));
    const std::vector<std::string>& titles = recorder.titles;
    // Three opening titles and two closing ones make five. Stopping here when there are fewer
    // keeps the fixed indexes and the unsigned size() - 2 below in range.
    ASSERT_GE(titles.size(), 5u);
    EXPECT_EQ(titles[0], "尋找對方!");
    EXPECT_EQ(titles[1], "傳送檔案:source.bin");
    EXPECT_EQ(titles[2], "接收檔案:source.bin");
    // Progress reaches the title at display rate: which pieces show depends
    // on the machine's speed, but each title shown is an exact text.
    const std::regex progress(R"(接收資料:\d+/5000bytes \d+%|傳送資料:\d+/5000bytes \d+% 傳送速率:\d+[.,]\dK/Sec)");
    // Checks the titles between the first three and the last two. With exactly five titles the
    // loop does not run; with seven it checks indexes 3 and 4.
    for (std::size_t i = 3; i + 2 < titles.size(); ++i) EXPECT_TRUE(std::regex_match(titles[i], progress)) << titles[i];
    EXPECT_EQ(titles[titles.size() - 2], "接收完成!");
    EXPECT_EQ(titles.back(), "傳送完成!");
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "準備接收!"), 0) << "no classic probe was answered";
}

TEST_F(FormFixture, ProgressReachesTheTitleAtDisplayRateAndChangesOfStateAtOnce) {
    PeerSocket peer;
    TForm1 form(EndpointSettings{0, peer.port()});
    const int port = form.NMUDP1->boundPort();
    DialogAnswers answers({{kSaveTitle, (folder_ / "many.bin").string()}});
    peer.sendTo(port, std::string("OP") + "     20000" + "many.bin");
    ASSERT_EQ(peer.receive(), std::optional<std::string>("AK"));
    // Made after the offer has been answered, so that the first title recorded is a progress title
    // and not the offer's.
    TitleRecorder recorder(form);

    // Twenty pieces of 1000 bytes make up the 20000 offered. They are sent without waiting for
    // replies, so they arrive faster than titles are shown.
    for (int i = 0; i < 20; ++i) peer.sendTo(port, "DA" + std::string(1000, 'x'));  // queued all at once
    // Limiting the titles must not limit the replies: all twenty pieces are acknowledged.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(peer.receive(), std::optional<std::string>("AK")) << i;

    ASSERT_FALSE(recorder.titles.empty());
    EXPECT_EQ(recorder.titles.front(), "接收資料:1000/20000bytes 5%") << "the first progress shows at once";
    EXPECT_TRUE(processEventsUntil([&] { return form.windowTitle() == "接收資料:20000/20000bytes 100%"; }))
        << "the latest progress shows when its frame ends; the title is " << form.windowTitle().toStdString();
    long previous = 0;
    for (const std::string& title : recorder.titles) {
        std::smatch count;
        // Group 1 is the byte count and group 2 the percentage. The match refers into the title's
        // own text, which stays valid because no events run in this loop and so no title is added.
        ASSERT_TRUE(std::regex_match(title, count, std::regex(R"(接收資料:(\d+)/20000bytes (\d+)%)"))) << title;
        EXPECT_GT(std::stol(count[1]), previous) << "titles come in order";
        // The percentage is rounded down by integer division: 1000 * 100 / 20000 is 5.
        EXPECT_EQ(std::stol(count[2]), std::stol(count[1]) * 100 / 20000) << title;
        previous = std::stol(count[1]);
    }

    peer.sendTo(port, "CLmany.bin");
    ASSERT_EQ(peer.receive(), std::optional<std::string>("AK"));
    // Checked right after the reply, with no wait for a frame to end, and no held-back progress
    // may overwrite it.
    EXPECT_EQ(form.windowTitle().toStdString(), "接收完成!");
    EXPECT_EQ(readFile(folder_ / "many.bin"), std::string(20000, 'x'));
}

TEST_F(FormFixture, AFileThatCannotBeOpenedShowsItsErrorAndLeavesTheTitle) {
    TForm1 form(EndpointSettings{0, freeUdpPort()});
    form.show();
    DialogAnswers answers({{kOpenTitle, (folder_ / "missing.bin").string()}});
    // Has to be in place before the click, which does not return until the error box has been
    // answered.
    ErrorBoxAnswer errorBox;
    form.Button1->click();
    EXPECT_EQ(errorBox.text(), "File not found");
    EXPECT_EQ(form.windowTitle().toStdString(), "網際網路檔案傳送程式");
}

TEST_F(FormFixture, ClosingTheWindowDuringASendWaitsForItsEnd) {
    TForm1 form(sendingToSilence(freeUdpPort()));
    form.show();
    const fs::path source = folder_ / "source.bin";
    writeFile(source, "x");
    DialogAnswers answers({{kOpenTitle, source.string()}});
    bool visibleAfterClose = false;
    PollingScript closeDuringWait([&] {
        if (form.windowTitle().toStdString() != "尋找對方!") return false;
        form.close();
        visibleAfterClose = form.isVisible();
        return true;
    });
    form.Button1->click();
    EXPECT_TRUE(visibleAfterClose);
    EXPECT_EQ(form.windowTitle().toStdString(), "傳送失敗!");
    EXPECT_FALSE(form.isVisible()) << "the window closes once the send has ended";
}

TEST(FormStart, APortInUseIsReportedOnceTheWindowIsShown) {
    TForm1 first(EndpointSettings{0, 6668});
    // Takes the port that the first form already holds, so binding it fails.
    TForm1 second(EndpointSettings{first.NMUDP1->boundPort(), 6668});
    // Created between construction and show(): the constructor must not report the failure itself,
    // as nothing would be there to answer its box.
    ErrorBoxAnswer errorBox;
    second.show();
    ASSERT_TRUE(processEventsUntil([&] { return errorBox.answered(); }));
    const std::string port = std::to_string(first.NMUDP1->boundPort());
    // The text just has to contain the port number, so its wording may change without breaking the
    // test.
    EXPECT_NE(errorBox.text().find(port), std::string::npos) << errorBox.text();
    EXPECT_TRUE(second.isVisible()) << "the program keeps running";
}

}  // namespace
