#include "app/desktop_notifications.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QLocale>
#include <QVariantMap>

#include "transfer/texts.h"

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kOpenAction = QStringLiteral("default");
constexpr int kOfferExpiry = 30000;  // as long as the sender waits for an answer

}  // namespace

DesktopNotifications::DesktopNotifications(QDBusConnection bus, std::function<void()> onOpen, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), onOpen_(std::move(onOpen)) {
    if (bus_.isConnected())
        bus_.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                     SLOT(actionInvoked(uint, QString)));
}

QString DesktopNotifications::sizeText(qint64 size) {
    return QLocale().formattedDataSize(size, 1, QLocale::DataSizeTraditionalFormat);
}

void DesktopNotifications::showOffer(const QString& name, qint64 size) {
    offerShown_ = true;
    notify(QStringLiteral("對方傳來檔案:%1(%2)").arg(name, sizeText(size)), true, offerId_, true);
}

void DesktopNotifications::withdrawOffer() {
    if (!offerShown_) return;
    offerShown_ = false;
    if (offerId_ == 0 || !bus_.isConnected()) return;
    closeNotification(offerId_);
    offerId_ = 0;
}

void DesktopNotifications::showOutcome(const QString& status) { notify(status, false, outcomeId_, false); }

void DesktopNotifications::notify(const QString& body, bool withAction, quint32 replaces, bool isOffer) {
    if (!bus_.isConnected()) return;
    QStringList actions;
    if (withAction) actions << kOpenAction << QStringLiteral("選擇存檔位置");
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("udpfiletransfer"));
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    call << QStringLiteral("udpfiletransfer") << replaces << QStringLiteral("udpfiletransfer")
         << QString::fromUtf8(transfer::texts::kProgramTitle) << body << actions << hints
         << (isOffer ? kOfferExpiry : -1);
    // The answer carries the notification's id; the call never blocks.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, isOffer](QDBusPendingCallWatcher* finished) {
        const QDBusPendingReply<quint32> reply = *finished;
        finished->deleteLater();
        if (reply.isError()) return;
        if (!isOffer)
            outcomeId_ = reply.value();
        else if (offerShown_)
            offerId_ = reply.value();
        else  // answered before the service was: take it back at once
            closeNotification(reply.value());
    });
}

// Sent without waiting for an answer.
void DesktopNotifications::closeNotification(quint32 id) {
    bus_.send(QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CloseNotification")) << id);
}

void DesktopNotifications::actionInvoked(uint id, const QString& actionKey) {
    if (offerShown_ && id == offerId_ && id != 0 && actionKey == kOpenAction) onOpen_();
}
