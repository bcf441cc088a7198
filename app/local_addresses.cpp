#include "app/local_addresses.h"

#include <QEvent>
#include <QNetworkInterface>
#include <QStringList>
#include <QWidget>

#include "app/texts.h"

namespace {

// The IPv4 addresses of the interfaces that are up, loopback left out, in the
// order the system lists them.
QStringList localIPv4Addresses() {
    QStringList addresses;
    for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
        const auto flags = interface.flags();
        if (!flags.testFlag(QNetworkInterface::IsUp) || flags.testFlag(QNetworkInterface::IsLoopBack)) continue;
        for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
            const QHostAddress address = entry.ip();
            if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback())
                addresses.append(address.toString());
        }
    }
    // Two interfaces may carry the same address; the first occurrence keeps its place.
    addresses.removeDuplicates();
    return addresses;
}

// "本機的IP: 192.168.1.20、10.0.0.5".
QString localAddressesText(const QStringList& addresses) {
    if (addresses.isEmpty()) return QString::fromUtf8(app::texts::kNoLocalAddress);
    return QString::fromUtf8(app::texts::kLocalAddresses) +
           addresses.join(QString::fromUtf8(app::texts::kAddressSeparator));
}

}  // namespace

// Watching a widget twice is harmless: Qt moves an installed filter to the front instead of adding
// it again.
void LocalAddressesTip::watch(QWidget* widget) { widget->installEventFilter(this); }

bool LocalAddressesTip::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        if (auto* widget = qobject_cast<QWidget*>(watched)) {
            QString text = localAddressesText(localIPv4Addresses());
            const QString note = note_ ? note_() : QString();
            if (!note.isEmpty()) text += QStringLiteral("\n") + note;
            widget->setToolTip(text);
        }
    }
    return false;
}
