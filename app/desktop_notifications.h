// Desktop notifications through the freedesktop notification service on the
// session bus. Calls are asynchronous and their answers optional: without a
// session bus or a notification service nothing is shown and nothing fails,
// and a transfer never waits for the service.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class DesktopNotifications final : public QObject {
    Q_OBJECT

public:
    // `onOpen` runs when the user picks the action of an offer's notification.
    // Asks the service, without waiting, whether it renders markup.
    DesktopNotifications(QDBusConnection bus, std::function<void()> onOpen, QObject* parent = nullptr);

    // An offered file: its name and size, with an action that opens the dialog.
    void showOffer(const QString& name, qint64 size);
    // Takes back the offer's notification once its dialog has been answered.
    void withdrawOffer();
    // The end of a transfer, a status text such as 接收完成!, without action.
    void showOutcome(const QString& status);

    // "1.5 MiB"-style size in the user's language, as in the notification.
    static QString sizeText(qint64 size);
    // `text` as a body that a service rendering markup shows as it is.
    static QString escapedForMarkup(const QString& text);

private slots:
    void actionInvoked(uint id, const QString& actionKey);

private:
    enum class Kind { Offer, Outcome };

    void askCapabilities();
    void sendWaiting();
    void notify(const QString& text, Kind kind);
    void send(const QString& text, Kind kind);
    void closeNotification(quint32 id);

    QDBusConnection bus_;
    std::function<void()> onOpen_;
    quint32 offerId_ = 0;  // 0 while no offer is shown
    quint32 outcomeId_ = 0;
    bool offerShown_ = false;
    // Until the service has said whether it renders markup, a text that would
    // read differently either way waits here, the latest of each kind.
    std::optional<bool> rendersMarkup_;
    bool askingCapabilities_ = false;
    std::optional<QString> waitingOffer_;
    std::optional<QString> waitingOutcome_;
};
