#include "app/file_drop.h"

#include <QApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QTimer>
#include <QUrl>
#include <QWidget>

namespace {

// The paths of the local files and folders the drop carries; empty when it
// carries anything else too.
QStringList droppedPaths(const QMimeData& data) {
    QStringList paths;
    for (const QUrl& url : data.urls()) {
        if (!url.isLocalFile() || url.toLocalFile().isEmpty()) return {};
        paths.append(url.toLocalFile());
    }
    return paths;
}

}  // namespace

FileDrop::FileDrop(QObject* parent, std::function<bool()> canSend, std::function<void(const QStringList&)> send)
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
            const QStringList paths = droppedPaths(*drop->mimeData());
            if (paths.isEmpty() || sendPending_ || !canSend_()) {
                drop->ignore();
                QApplication::beep();
                return true;
            }
            drop->acceptProposedAction();
            // The send runs its own waits; the drag source is released first.
            sendPending_ = true;
            QTimer::singleShot(0, this, [this, paths] {
                sendPending_ = false;
                send_(paths);
            });
            return true;
        }
        default:
            return false;
    }
}
