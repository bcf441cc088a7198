/*
 * Both show() and hide() go through update(), which records the state and broadcasts one D-Bus
 * signal. visible_ and sinceLast_ together decide what is sent: the first show() and the hide()
 * that ends it are never held back by the interval.
 */
#include "app/launcher_progress.h"

#include <QDBusMessage>
#include <QVariantMap>

#include <algorithm>

namespace {

// The desktop entry the package installs, udpfiletransfer.desktop.
const QString kAppUri = QStringLiteral("application://udpfiletransfer.desktop");
const QString kPath = QStringLiteral("/io/github/udpfiletransfer/LauncherEntry");
const QString kInterface = QStringLiteral("com.canonical.Unity.LauncherEntry");

}  // namespace

LauncherProgress::LauncherProgress(QDBusConnection bus) : bus_(std::move(bus)) {}

void LauncherProgress::show(double fraction) {
    // After a signal at 0 ms, a call at 249 ms is dropped, not queued, and one at 250 ms goes out.
    if (visible_ && sinceLast_.isValid() && sinceLast_.elapsed() < kMinIntervalMs) return;
    update(std::clamp(fraction, 0.0, 1.0), true);
}

void LauncherProgress::hide() {
    if (!visible_) return;
    update(0.0, false);
}

void LauncherProgress::update(double fraction, bool visible) {
    visible_ = visible;
    sinceLast_.start();
    if (!bus_.isConnected()) return;
    QDBusMessage signal = QDBusMessage::createSignal(kPath, kInterface, QStringLiteral("Update"));
    QVariantMap properties;
    properties.insert(QStringLiteral("progress"), fraction);
    properties.insert(QStringLiteral("progress-visible"), visible);
    signal << kAppUri << properties;
    bus_.send(signal);
}
