// A transfer's progress on the program's taskbar icon, through the launcher
// entry signal that KDE Plasma, Ubuntu's dock and Dash-to-Dock read from the
// session bus. Signals go out a few times a second at most, never per block;
// without a session bus nothing is sent.
#pragma once

#include <QDBusConnection>
#include <QElapsedTimer>

class LauncherProgress {
public:
    static constexpr qint64 kMinIntervalMs = 250;

    explicit LauncherProgress(QDBusConnection bus);

    // Progress from 0 to 1; shown unless one went out less than the interval ago.
    void show(double fraction);
    // Takes the progress off the icon, at the end of a transfer.
    void hide();

private:
    void update(double fraction, bool visible);

    QDBusConnection bus_;
    QElapsedTimer sinceLast_;
    bool visible_ = false;
};
