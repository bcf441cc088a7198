#include "app/desktop_notifications.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QLocale>
#include <QVariantMap>

#include <utility>

#include "app/texts.h"
#include "transfer/texts.h"
#include "transfer/waits.h"

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kOpenAction = QStringLiteral("default");
const QString kBodyMarkup = QStringLiteral("body-markup");
// As long as the sender waits for an answer.
constexpr int kOfferExpiry = static_cast<int>(transfer::kOfferAnswerWait.count());

// Whether a service that renders markup would show `text` otherwise than one
// that does not.
bool readsAsMarkup(const QString& text) { return text.contains(u'&') || text.contains(u'<') || text.contains(u'>'); }

}  // namespace

DesktopNotifications::DesktopNotifications(QDBusConnection bus, std::function<void()> onOpen, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), onOpen_(std::move(onOpen)) {
    if (!bus_.isConnected()) return;
    bus_.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                 SLOT(actionInvoked(uint, QString)));
    askCapabilities();
}

QString DesktopNotifications::sizeText(qint64 size) {
    return QLocale().formattedDataSize(size, 1, QLocale::DataSizeIecFormat);
}

// The three characters that the notification markup gives a meaning; the
// service turns their entities back into the characters.
QString DesktopNotifications::escapedForMarkup(const QString& text) {
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar character : text) {
        if (character == u'&')
            escaped += QStringLiteral("&amp;");
        else if (character == u'<')
            escaped += QStringLiteral("&lt;");
        else if (character == u'>')
            escaped += QStringLiteral("&gt;");
        else
            escaped += character;
    }
    return escaped;
}

// A service that renders markup would take the tags and entities of an
// offered name as its own; one that does not shows escapes as they are. So
// the body's form depends on its answer, asked for once at the start. Without
// an answer (no service yet), it is asked again when a text needs it.
void DesktopNotifications::askCapabilities() {
    askingCapabilities_ = true;
    const QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities"));
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
        const QDBusPendingReply<QStringList> reply = *finished;
        finished->deleteLater();
        askingCapabilities_ = false;
        if (!reply.isError()) rendersMarkup_ = reply.value().contains(kBodyMarkup);
        sendWaiting();
    });
}

// Without an answer the texts go as they are: nothing said that the service
// renders markup.
void DesktopNotifications::sendWaiting() {
    if (const auto offer = std::exchange(waitingOffer_, std::nullopt); offer && offerShown_) send(*offer, Kind::Offer);
    if (const auto outcome = std::exchange(waitingOutcome_, std::nullopt)) send(*outcome, Kind::Outcome);
}

void DesktopNotifications::showOffer(const QString& name, qint64 size) {
    offerShown_ = true;
    notify(QString::fromUtf8(app::texts::kOfferNotice).arg(name, sizeText(size)), Kind::Offer);
}

void DesktopNotifications::withdrawOffer() {
    if (!offerShown_) return;
    offerShown_ = false;
    waitingOffer_.reset();
    if (offerId_ == 0 || !bus_.isConnected()) return;
    closeNotification(offerId_);
    offerId_ = 0;
}

void DesktopNotifications::showOutcome(const QString& status) { notify(status, Kind::Outcome); }

void DesktopNotifications::notify(const QString& text, Kind kind) {
    if (!bus_.isConnected()) return;
    if (rendersMarkup_ || !readsAsMarkup(text)) {
        send(text, kind);
        return;
    }
    (kind == Kind::Offer ? waitingOffer_ : waitingOutcome_) = text;
    if (!askingCapabilities_) askCapabilities();
}

void DesktopNotifications::send(const QString& text, Kind kind) {
    const bool isOffer = kind == Kind::Offer;
    QStringList actions;
    if (isOffer) actions << kOpenAction << QString::fromUtf8(app::texts::kChooseSavePlace);
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("udpfiletransfer"));
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    call << QStringLiteral("udpfiletransfer") << (isOffer ? offerId_ : outcomeId_) << QStringLiteral("udpfiletransfer")
         << QString::fromUtf8(transfer::texts::kProgramTitle)
         << (rendersMarkup_.value_or(false) ? escapedForMarkup(text) : text) << actions << hints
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
