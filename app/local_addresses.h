// This computer's IPv4 addresses, for the user to tell the other user: shown
// as the tooltip of the widgets it watches, read afresh each time the tooltip
// is about to show, so that a changed network shows its current addresses.
#pragma once

#include <QObject>
#include <QStringList>

class QWidget;

// The IPv4 addresses of the interfaces that are up, loopback left out, in the
// order the system lists them.
QStringList localIPv4Addresses();

// "本機的IP: 192.168.1.20、10.0.0.5".
QString localAddressesText(const QStringList& addresses);

class LocalAddressesTip final : public QObject {
public:
    explicit LocalAddressesTip(QObject* parent) : QObject(parent) {}
    // Gives `widget` the tooltip; the widget's own handling shows it.
    void watch(QWidget* widget);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};
