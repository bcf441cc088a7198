// Drag and drop of a file onto the window: one local file is handed on to be
// sent; several files, a folder, something that is not a local file, or a
// drop while a send cannot start is refused with the system beep.
#pragma once

#include <QObject>
#include <QString>

#include <functional>

class QWidget;

class FileDrop final : public QObject {
public:
    // `canSend` says whether a send could start now; `send` gets the dropped
    // file's path, after the drop has ended.
    FileDrop(QObject* parent, std::function<bool()> canSend, std::function<void(const QString&)> send);

    // Takes the drops of file URLs on `widget`; other drags (text into the IP
    // box) keep their own handling.
    void watch(QWidget* widget);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::function<bool()> canSend_;
    std::function<void(const QString&)> send_;
    bool sendPending_ = false;
};
