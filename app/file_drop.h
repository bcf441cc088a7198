// Drag and drop of files onto the window: local files and folders are handed
// on to be sent; something that is not a local file, or a drop while a send
// cannot start, is refused with the system beep.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

class FileDrop final : public QObject {
public:
    // `canSend` says whether a send could start now; `send` gets the dropped
    // paths, after the drop has ended.
    FileDrop(QObject* parent, std::function<bool()> canSend, std::function<void(const QStringList&)> send);

    // Takes the drops of file URLs on `widget`; other drags (text into the IP
    // box) keep their own handling.
    void watch(QWidget* widget);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::function<bool()> canSend_;
    std::function<void(const QStringList&)> send_;
    bool sendPending_ = false;
};
