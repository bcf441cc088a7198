#include "app/file_drop.h"

#include <QApplication>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QTimer>
#include <QUrl>
#include <QWidget>

namespace {

// The path of the one local file the drop carries; empty for anything else.
QString droppedFile(const QMimeData& data) {
    const QList<QUrl> urls = data.urls();
    if (urls.size() != 1 || !urls.first().isLocalFile()) return {};
    const QString path = urls.first().toLocalFile();
    if (path.isEmpty() || QFileInfo(path).isDir()) return {};
    return path;
}

}  // namespace

FileDrop::FileDrop(QObject* parent, std::function<bool()> canSend, std::function<void(const QString&)> send)
    : QObject(parent), canSend_(std::move(canSend)), send_(std::move(send)) {}

void FileDrop::watch(QWidget* widget) {
    widget->setAcceptDrops(true);
    widget->installEventFilter(this);
}

bool FileDrop::eventFilter(QObject* /*watched*/, QEvent* event) {
    switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove: {
            auto* drag = static_cast<QDropEvent*>(event);
            if (!drag->mimeData()->hasUrls()) return false;
            // Accepted here so that a refused drop reaches the window and is
            // answered with the beep.
            drag->acceptProposedAction();
            return true;
        }
        case QEvent::Drop: {
            auto* drop = static_cast<QDropEvent*>(event);
            if (!drop->mimeData()->hasUrls()) return false;
            const QString path = droppedFile(*drop->mimeData());
            if (path.isEmpty() || sendPending_ || !canSend_()) {
                drop->ignore();
                QApplication::beep();
                return true;
            }
            drop->acceptProposedAction();
            // The send runs its own waits; the drag source is released first.
            sendPending_ = true;
            QTimer::singleShot(0, this, [this, path] {
                sendPending_ = false;
                send_(path);
            });
            return true;
        }
        default:
            return false;
    }
}
