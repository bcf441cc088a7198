// The real window's save dialog under Qt's offscreen platform, driven as a
// user who presses Enter on what it shows: the name box holds a plain name in
// the shown folder, and no file is replaced, nor the file being sent emptied,
// without a question.
#include <QAbstractButton>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <arpa/inet.h>
#include <sys/socket.h>

#include "app/tform1.h"
#include "tests/app_support.h"
#include "tests/test_support.h"
#include "tests/transfer_fakes.h"
#include "transfer/fast/wire.h"
#include "transfer/unique_fd.h"
#include "transfer/waits.h"

using namespace test_support;
namespace fs = std::filesystem;

namespace {

QString nameBoxText(QFileDialog& dialog) {
    auto* nameBox = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    return nameBox != nullptr ? nameBox->text() : QString();
}

// Enter in the dialog: its accept(), run from the event loop so that a
// question it asks is met by the script's next step.
void pressEnter(QFileDialog& dialog) { QMetaObject::invokeMethod(&dialog, "accept", Qt::QueuedConnection); }

struct SaveDialogFixture : ScratchFolderTest {
    PeerSocket peer;
    TForm1 form{EndpointSettings{0, peer.port()}};
    int port = form.NMUDP1->boundPort();

    SaveDialogFixture() { form.SaveDialog1->setDirectory(QString::fromStdString(folder_.string())); }

    void offer(const std::string& name, int size = 4) {
        char field[11];
        std::snprintf(field, sizeof field, "%10d", size);
        peer.sendTo(port, "OP" + std::string(field) + name);
    }

    // Receives a whole small file under the name the dialog is given.
    void receive(const std::string& name, const std::string& bytes, const fs::path& target) {
        DialogAnswers answers({{kSaveTitle, target.string()}});
        offer(name, static_cast<int>(bytes.size()));
        ASSERT_EQ(peer.receive(), std::optional<std::string>("AK"));
        peer.sendTo(port, "DA" + bytes);
        ASSERT_EQ(peer.receive(), std::optional<std::string>("AK"));
        peer.sendTo(port, "CL" + name);
        ASSERT_EQ(peer.receive(), std::optional<std::string>("AK"));
    }
};

TEST_F(SaveDialogFixture, EnterSavesOnlyUnderAPlainNameInTheShownFolder) {
    const fs::path contract = folder_ / "contract.pdf";
    receive("contract.pdf", "signed", contract);

    const struct {
        std::string offered;
        std::string shown;  // in the name box; empty: Enter saves nothing
    } cases[] = {
        {"..", ""},
        {"\\", ""},
        {"C:", ""},
        {"~lp", "_lp"},
        {"~nobody", "_nobody"},
        {"~", "_"},
        {"\"~nobody\"", "_~nobody_"},  // a "~" inside the name is plain
        {"a\"b\"c.txt", "a_b_c.txt"},
        {"$HOME", "$HOME"},  // read as it stands
        {"D:\\dir\\~x", "_x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offered);
        std::string shown;
        bool enterSaved = false, askedToReplace = false;
        PollingScript script([&, stage = 0]() mutable {
            if (QMessageBox* question = shownDialog<QMessageBox>()) {
                askedToReplace = true;  // Enter would have replaced a file
                question->button(QMessageBox::No)->click();
                return false;
            }
            QFileDialog* dialog = shownDialog<QFileDialog>();
            if (dialog == nullptr) return false;
            if (stage++ == 0) {
                shown = nameBoxText(*dialog).toStdString();
                pressEnter(*dialog);
                return false;
            }
            // Still shown after Enter: nothing was saved; the user cancels.
            dialog->reject();
            return true;
        });
        offer(c.offered);
        const std::optional<std::string> answer = peer.receive();
        enterSaved = answer == std::optional<std::string>("AK");
        EXPECT_EQ(shown, c.shown);
        EXPECT_FALSE(askedToReplace);
        EXPECT_EQ(enterSaved, !c.shown.empty()) << "answer " << answer.value_or("none");
        if (enterSaved) {
            EXPECT_TRUE(fs::exists(folder_ / c.shown));
        }
        EXPECT_EQ(readFile(contract), "signed");
        EXPECT_FALSE(fs::exists("/nonexistent"));
        EXPECT_EQ(form.SaveDialog1->directory().absolutePath().toStdString(), folder_.string())
            << "the next offer opens in the same folder";
    }
    // Only the plain names were made, all in the shown folder.
    std::set<std::string> made;
    for (const auto& entry : fs::directory_iterator(folder_)) made.insert(entry.path().filename().string());
    EXPECT_EQ(made,
              (std::set<std::string>{"contract.pdf", "_lp", "_nobody", "_", "_~nobody_", "a_b_c.txt", "$HOME", "_x"}));
}

TEST_F(SaveDialogFixture, ReplacingAnExistingFileIsAskedAndNoIsTheDefault) {
    const fs::path contract = folder_ / "contract.pdf";
    writeFile(contract, "signed");
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replaced" : "kept");
        bool asked = false, noIsDefault = false;
        PollingScript script([&, stage = 0]() mutable {
            if (stage == 0) {
                QFileDialog* dialog = shownDialog<QFileDialog>();
                if (dialog == nullptr) return false;
                pressEnter(*dialog);
                stage = 1;
                return false;
            }
            if (stage == 1) {
                QMessageBox* question = shownDialog<QMessageBox>();
                if (question == nullptr) return false;
                asked = true;
                noIsDefault = question->defaultButton() == question->button(QMessageBox::No);
                question->button(replace ? QMessageBox::Yes : QMessageBox::No)->click();
                stage = 2;
                return replace;
            }
            // Declined: the dialog is still there, and the user cancels it.
            QFileDialog* dialog = shownDialog<QFileDialog>();
            if (dialog == nullptr) return false;
            dialog->reject();
            return true;
        });
        offer("contract.pdf", 3);
        EXPECT_EQ(peer.receive(), std::optional<std::string>(replace ? "AK" : "NK"));
        EXPECT_TRUE(asked);
        EXPECT_TRUE(noIsDefault);
        EXPECT_EQ(readFile(contract), replace ? "" : "signed");
    }
}

TEST_F(SaveDialogFixture, ASendToItselfThatSavesOverItsSourceFailsAndLeavesItWhole) {
    // One copy: it sends to its own port on 127.0.0.1.
    const int ownPort = freeUdpPort();
    TForm1 self(EndpointSettings{ownPort, ownPort});
    self.SaveDialog1->setDirectory(QString::fromStdString(folder_.string()));
    self.show();
    std::string content(300000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + 7);
    const fs::path source = folder_ / "source.bin";
    writeFile(source, content);

    DialogAnswers openAnswer({{kOpenTitle, source.string()}});
    std::string errorText;
    PollingScript script([&, stage = 0]() mutable {
        if (stage == 0) {
            QFileDialog* dialog = shownDialog<QFileDialog>();
            if (dialog == nullptr || dialog->windowTitle().toStdString() != kSaveTitle) return false;
            EXPECT_EQ(nameBoxText(*dialog).toStdString(), "source.bin");
            pressEnter(*dialog);  // the suggested name, in the folder of the source
            stage = 1;
            return false;
        }
        QMessageBox* box = shownDialog<QMessageBox>();
        if (box == nullptr) return false;
        if (stage == 1) {
            box->button(QMessageBox::Yes)->click();  // yes, replace it
            stage = 2;
            return false;
        }
        errorText = box->text().toStdString();
        box->accept();
        return true;
    });
    self.Button1->click();

    EXPECT_TRUE(script.done());
    EXPECT_EQ(errorText, "File access denied");
    EXPECT_EQ(self.windowTitle().toStdString(), "傳送失敗!");
    EXPECT_EQ(readFile(source), content);
}

// A sender that leaves takes the save dialog of its offer with it: the title
// says so, no file is made and nothing is answered.
struct SenderLeaving : ScratchFolderTest {
    PeerSocket peer;
    transfer::fakes::FakeClock clock;
    TForm1 form{[this] {
        EndpointSettings settings{0, peer.port()};
        settings.clock = &clock;
        return settings;
    }()};
    int port = form.NMUDP1->boundPort();
    const fs::path target = folder_ / "late.bin";

    SenderLeaving() { form.show(); }

    bool dialogShown() {
        auto* dialog = shownDialog<QFileDialog>();
        return dialog != nullptr && dialog->windowTitle().toStdString() == kSaveTitle;
    }
    // Runs `leave` once the offer's dialog is shown (from inside its loop),
    // and expects the dialog to end by itself; one still shown after the
    // guard time is cancelled, so that a failure does not hang the test.
    void expectDialogEndsWhenTheSenderLeaves(const std::function<void()>& leave) {
        QElapsedTimer sinceLeft;
        bool outlived = false;
        PollingScript script([&] {
            if (!sinceLeft.isValid()) {
                if (!dialogShown()) return false;
                leave();
                sinceLeft.start();
                return false;
            }
            if (!dialogShown()) return true;
            if (sinceLeft.elapsed() < 10000) return false;
            outlived = true;
            answerFileDialog(*shownDialog<QFileDialog>(), target.string());  // chosen late
            return true;
        });
        ASSERT_TRUE(processEventsUntil([&] { return script.done() && !dialogShown(); }, 60000));
        EXPECT_FALSE(outlived) << "the dialog outlived its offer";
        EXPECT_EQ(form.windowTitle().toStdString(), "接收失敗! 對方已不再等待回覆");
        EXPECT_FALSE(fs::exists(target));
    }
};

TEST_F(SenderLeaving, AFastSendersHangUpEndsItsDialog) {
    peer.sendTo(port, transfer::fast::encodeProbe({transfer::fast::kVersion, 42}));
    const auto answer = peer.receive();
    ASSERT_TRUE(answer);
    const auto fy = transfer::fast::decodeProbeAnswer(*answer);
    ASSERT_TRUE(fy);

    UniqueFd connection(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(fy->tcpPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(connection.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    const std::string offer =
        transfer::fast::encodeFrame(transfer::fast::Offer{transfer::fast::kVersion, 0, 42, 4, {{"late.bin", 4, 0}}});
    ASSERT_EQ(::send(connection.get(), offer.data(), offer.size(), MSG_NOSIGNAL), std::ssize(offer));

    expectDialogEndsWhenTheSenderLeaves([&] { connection.reset(); });
}

TEST_F(SenderLeaving, AClassicOffersDialogEndsWhenItsSenderNoLongerWaits) {
    peer.sendTo(port, "OP         4late.bin");

    expectDialogEndsWhenTheSenderLeaves(
        [&] { clock.advance(transfer::kOfferAnswerWait + std::chrono::milliseconds(1)); });
    EXPECT_EQ(peer.receive(300), std::nullopt) << "an answer went to the sender that left";
}

}  // namespace
