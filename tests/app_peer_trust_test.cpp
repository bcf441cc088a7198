// The window and the fast mode's secure connection, on the real widgets under
// the offscreen platform: two windows with keys of their own, one sending to
// the other, each asking its user about the new peer in a question box that
// names the short code; the question before an unencrypted send to a pinned
// peer; and a key file refused at start.
#include <QMessageBox>
#include <QPushButton>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/texts.h"
#include "platform/tls/pins.h"
#include "platform/tls/texts.h"
#include "tests/app_support.h"
#include "transfer/texts.h"

namespace {

using namespace test_support;
namespace fs = std::filesystem;

// The code in a question "對方的確認碼是 123456,...": its six digits.
std::string codeIn(const std::string& question) {
    const std::string before = "對方的確認碼是 ";
    return question.rfind(before, 0) == 0 ? question.substr(before.size(), 6) : std::string();
}

class PeerTrustWindows : public ScratchFolderTest {
protected:
    PeerTrustWindows() {
        receiver_.SaveDialog1->setDirectory(QString::fromStdString(folder_.string()));
        receiver_.show();
        sender_.show();
        sender_.Edit1->setText(QStringLiteral("127.0.0.1"));
    }

    static EndpointSettings between(int local, int remote, const fs::path& keys) {
        EndpointSettings settings{local, remote};
        settings.identityFolder = keys;
        return settings;
    }

    // Answers each peer question with `trust`, keeping its code and whose
    // window asked, and the save dialog with the copy's path.
    PollingScript answering(bool trust) {
        return PollingScript([this, trust] {
            if (QMessageBox* box = shownDialog<QMessageBox>()) {
                const std::string code = codeIn(box->text().toStdString());
                if (code.empty()) {
                    otherBoxes_.push_back(box->text().toStdString());
                    box->accept();
                    return false;
                }
                codes_.push_back(code);
                askers_.push_back(box->parentWidget());
                buttons_.push_back(box->button(QMessageBox::Yes)->text().toStdString());
                (trust ? box->button(QMessageBox::Yes) : box->button(QMessageBox::No))->click();
            } else if (QFileDialog* dialog = shownDialog<QFileDialog>()) {
                answerFileDialog(*dialog, (folder_ / "copy.bin").string());
            }
            return false;
        });
    }

    const int senderPort_ = freeUdpPort();
    const int receiverPort_ = freeUdpPort();
    ScratchFolder senderKeys_, receiverKeys_;
    TForm1 receiver_{between(receiverPort_, senderPort_, receiverKeys_.path())};
    TForm1 sender_{between(senderPort_, receiverPort_, senderKeys_.path())};
    const SourceAndCopy files_ = fileToCopy(folder_, "photo.jpg", std::string(200000, 'p'));
    std::vector<std::string> codes_;
    std::vector<QWidget*> askers_;
    std::vector<std::string> buttons_;
    std::vector<std::string> otherBoxes_;
};

TEST_F(PeerTrustWindows, BothWindowsAskWithTheSameCodeAndASecondSendAsksNoOne) {
    DialogAnswers open({{kOpenTitle, files_.source.string()}, {kOpenTitle, files_.source.string()}});
    const PollingScript script = answering(true);
    sender_.Button1->click();
    EXPECT_EQ(sender_.windowTitle().toStdString(), "傳送完成!");
    EXPECT_EQ(readFile(files_.copy), readFile(files_.source));
    ASSERT_EQ(codes_.size(), 2u);
    EXPECT_EQ(codes_[0], codes_[1]);
    EXPECT_EQ(askers_, (std::vector<QWidget*>{&sender_, &receiver_})) << "the sender first, before any byte";
    EXPECT_EQ(buttons_[0], platform::tls::texts::kTrustButton);

    fs::remove(files_.copy);
    sender_.Button1->click();
    EXPECT_EQ(sender_.windowTitle().toStdString(), "傳送完成!");
    EXPECT_EQ(codes_.size(), 2u) << "both keys are pinned now";
    EXPECT_TRUE(otherBoxes_.empty());
}

TEST_F(PeerTrustWindows, ANoInTheSendersBoxSendsNothing) {
    DialogAnswers open({{kOpenTitle, files_.source.string()}});
    const PollingScript script = answering(false);
    sender_.Button1->click();
    EXPECT_EQ(codes_.size(), 1u) << "the receiving window was never asked";
    EXPECT_FALSE(fs::exists(files_.copy));
    EXPECT_EQ(sender_.windowTitle().toStdString(), "傳送失敗!");
    ASSERT_EQ(otherBoxes_.size(), 1u);
    EXPECT_NE(otherBoxes_[0].find(platform::tls::texts::kNewPeerDeclined), std::string::npos) << otherBoxes_[0];
}

// A send to a pinned peer that only the classic protocol reaches (a copy
// with the fast mode off answers no probe): the sending window asks before
// anything goes unencrypted; a no sends nothing and the receiving window is
// never asked; a yes sends the file the classic way.
TEST(PlainSendToAPinnedPeer, TheSendingWindowAsksAndOnlyAYesSends) {
    const ScratchFolder folder, senderKeys;
    fs::permissions(senderKeys.path(), fs::perms::owner_all);
    platform::tls::Fingerprint key{};
    key.fill(7);
    platform::tls::PinStore(senderKeys.path()).pin({key, "", "127.0.0.1", std::chrono::system_clock::now()});
    const int senderPort = freeUdpPort();
    const int receiverPort = freeUdpPort();
    EndpointSettings senderSettings{senderPort, receiverPort};
    senderSettings.identityFolder = senderKeys.path();
    EndpointSettings receiverSettings{receiverPort, senderPort};
    receiverSettings.fastMode = false;
    TForm1 receiver(receiverSettings);
    TForm1 sender(senderSettings);
    receiver.show();
    sender.show();
    sender.Edit1->setText(QStringLiteral("127.0.0.1"));
    const SourceAndCopy files = fileToCopy(folder.path(), "photo.jpg", std::string(20000, 'p'));

    DialogAnswers open({{kOpenTitle, files.source.string()}, {kOpenTitle, files.source.string()}});
    std::vector<std::string> questions, otherBoxes;
    int saveDialogs = 0;
    bool sendPlain = false;
    const PollingScript script([&] {
        if (QMessageBox* box = shownDialog<QMessageBox>()) {
            if (QAbstractButton* yes = box->button(QMessageBox::Yes)) {
                questions.push_back(box->text().toStdString());
                EXPECT_EQ(yes->text().toStdString(), app::texts::kSendPlain);
                (sendPlain ? yes : box->button(QMessageBox::No))->click();
            } else {
                otherBoxes.push_back(box->text().toStdString());
                box->accept();
            }
        } else if (QFileDialog* dialog = shownDialog<QFileDialog>();
                   dialog && dialog->windowTitle().toStdString() == kSaveTitle) {
            ++saveDialogs;
            answerFileDialog(*dialog, files.copy.string());
        }
        return false;
    });

    sender.Button1->click();
    ASSERT_EQ(questions, std::vector<std::string>{platform::tls::texts::plainQuestion("127.0.0.1", false)});
    EXPECT_EQ(saveDialogs, 0) << "the receiving window was asked";
    EXPECT_FALSE(fs::exists(files.copy));
    EXPECT_EQ(sender.windowTitle().toStdString(), "傳送失敗!");
    EXPECT_EQ(otherBoxes, std::vector<std::string>{transfer::texts::kClassicDeclined}) << "the box says why";

    sendPlain = true;
    sender.Button1->click();
    EXPECT_EQ(questions.size(), 2u);
    EXPECT_EQ(saveDialogs, 1);
    EXPECT_EQ(sender.windowTitle().toStdString(), "傳送完成!");
    EXPECT_EQ(readFile(files.copy), readFile(files.source));
    EXPECT_EQ(otherBoxes.size(), 1u);
}

// The box at start names the file and says the fast mode is off; the file
// stays as it was.
TEST(RefusedKeyFile, TheWindowSaysSoAtStartAndKeepsTheFile) {
    const ScratchFolder keys;
    const fs::path keyFile = keys.path() / "identity.pem";
    writeFile(keyFile, "damaged");
    fs::permissions(keyFile, fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(keys.path(), fs::perms::owner_all);
    EndpointSettings settings{0, freeUdpPort()};
    settings.identityFolder = keys.path();
    const ErrorBoxAnswer box;
    TForm1 form(settings);
    form.show();
    ASSERT_TRUE(processEventsUntil([&] { return box.answered(); }, 5000));
    EXPECT_NE(box.text().find(keyFile.string()), std::string::npos) << box.text();
    EXPECT_NE(box.text().find(app::texts::kFastModeOff), std::string::npos) << box.text();
    EXPECT_EQ(readFile(keyFile), "damaged");
}

}  // namespace
