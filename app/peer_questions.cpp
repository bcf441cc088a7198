#include "app/peer_questions.h"

#include <QMessageBox>
#include <QPushButton>

#include "app/texts.h"
#include "platform/event_pump.h"
#include "platform/tls/texts.h"
#include "transfer/sha256.h"

namespace {

// "No" is the default, so that Enter alone trusts no one and sends nothing in
// the clear. The box ends when the wait it runs in is given up.
bool ask(EventPump& pump, QMessageBox& box, const char* yes, const char* no) {
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    box.button(QMessageBox::Yes)->setText(QString::fromUtf8(yes));
    box.button(QMessageBox::No)->setText(QString::fromUtf8(no));
    box.setDefaultButton(QMessageBox::No);
    return pump.runNested([&] { return box.exec(); }, [&] { box.reject(); }) == QMessageBox::Yes;
}

}  // namespace

bool PeerQuestions::confirmNewPeer(const std::string& code, const platform::tls::Fingerprint& fingerprint,
                                   const std::string& address) {
    QMessageBox box(QMessageBox::Question, QString::fromUtf8(platform::tls::texts::kNewPeerTitle),
                    QString::fromStdString(platform::tls::texts::newPeerQuestion(code)), QMessageBox::NoButton,
                    &parent_);
    box.setInformativeText(
        QString::fromUtf8(app::texts::kPeerDetails)
            .arg(QString::fromStdString(address), QString::fromStdString(transfer::toHex(fingerprint))));
    return ask(pump_, box, platform::tls::texts::kTrustButton, app::texts::kDoNotTrust);
}

bool PeerQuestions::allowUnencrypted(const std::string& address, const platform::tls::Pin&,
                                     platform::tls::PlainReason why) {
    QMessageBox box(QMessageBox::Warning, QString::fromUtf8(app::texts::kPlainCaption),
                    QString::fromStdString(
                        platform::tls::texts::plainQuestion(address, why == platform::tls::PlainReason::OlderCopy)),
                    QMessageBox::NoButton, &parent_);
    return ask(pump_, box, app::texts::kSendPlain, app::texts::kDoNotSend);
}
