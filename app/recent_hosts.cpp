#include "app/recent_hosts.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QCompleter>
#include <QFile>
#include <QLineEdit>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QStringListModel>

#include <filesystem>
#include <optional>
#include <system_error>

namespace {

const QString kKey = QStringLiteral("recentHosts");

// The program's own settings file, where QSettings keeps an INI file for the
// organization and program udpfiletransfer: udpfiletransfer/udpfiletransfer.ini
// in the user's configuration folder ($XDG_CONFIG_HOME, or ~/.config). Named
// by its path, so that QSettings reads this file alone, not also the
// fallbacks beside it and in /etc/xdg.
QString settingsFilePath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/udpfiletransfer/udpfiletransfer.ini");
}

// QSettings reads the whole file as soon as it is made, and opening a FIFO
// waits for a writer for good: only a missing file (a new one is written) or
// a regular file of a sane size is handed to it. Symbolic links are followed,
// as a user may keep the file elsewhere.
bool safeToOpen(const QString& file) {
    const std::filesystem::path path(QFile::encodeName(file).toStdString());
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (status.type() == std::filesystem::file_type::not_found) return true;
    if (error || status.type() != std::filesystem::file_type::regular) return false;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    return !error && size <= static_cast<std::uintmax_t>(RecentHosts::kMaxSettingsFileSize);
}

// An address or a host name.
bool looksLikeHost(const QString& text) {
    static const QRegularExpression host(QStringLiteral("^[A-Za-z0-9._:-]{1,255}$"));
    return host.match(text).hasMatch();
}

// Only what looks like a host counts, each once; anything else a damaged
// file holds is dropped.
QStringList cleaned(const QVariant& stored) {
    QStringList hosts;
    if (stored.typeId() != QMetaType::QStringList && stored.typeId() != QMetaType::QString) return hosts;
    for (const QString& host : stored.toStringList()) {
        if (!looksLikeHost(host) || hosts.contains(host)) continue;
        hosts.append(host);
        if (hosts.size() == RecentHosts::kMaxHosts) break;
    }
    return hosts;
}

// Nothing when the file is not one to open at all.
std::optional<QStringList> readHosts(const QString& file) {
    if (!safeToOpen(file)) return std::nullopt;
    const QSettings settings(file, QSettings::IniFormat);
    if (settings.status() != QSettings::NoError) return QStringList();
    return cleaned(settings.value(kKey));
}

}  // namespace

RecentHosts::RecentHosts(QLineEdit& ipBox)
    : QObject(&ipBox),
      ipBox_(ipBox),
      model_(new QStringListModel(readHosts(settingsFilePath()).value_or(QStringList()), this)) {
    auto* completer = new QCompleter(model_, this);
    // The list keeps its order, most recent first.
    completer->setModelSorting(QCompleter::UnsortedModel);
    ipBox.setCompleter(completer);
    // After the completer's own filter, so that this one sees events first.
    completer->popup()->installEventFilter(this);
}

void RecentHosts::remember(const QString& host) {
    const QString trimmed = host.trimmed();
    if (!looksLikeHost(trimmed)) return;
    // Another copy may have stored hosts since this one started.
    const QString file = settingsFilePath();
    const std::optional<QStringList> stored = readHosts(file);
    QStringList hosts = stored.value_or(model_->stringList());
    hosts.removeAll(trimmed);
    hosts.prepend(trimmed);
    while (hosts.size() > kMaxHosts) hosts.removeLast();
    model_->setStringList(hosts);
    // A file that is not read is not replaced either: the hosts then last
    // as long as the window.
    if (!stored) return;
    QSettings settings(file, QSettings::IniFormat);
    settings.setValue(kKey, hosts);
    settings.sync();
}

bool RecentHosts::eventFilter(QObject* watched, QEvent* event) {
    auto& list = *static_cast<QWidget*>(watched);
    switch (event->type()) {
        case QEvent::Show:
        case QEvent::Move:
        case QEvent::Resize:
            keepOffButtons(list);
            return false;
        case QEvent::MouseButtonPress:
            return pressThrough(list, *static_cast<QMouseEvent*>(event));
        default:
            return false;
    }
}

// The list opens under the IP box, where the send button is: it goes right,
// just past the buttons it would cover, so that they stay in sight.
void RecentHosts::keepOffButtons(QWidget& list) const {
    QRect area = list.geometry();  // on the screen, as the list is a window of its own
    for (const QAbstractButton* button : windowButtons()) {
        const QRect buttonArea(button->mapToGlobal(QPoint(0, 0)), button->size());
        if (area.intersects(buttonArea)) area.moveLeft(buttonArea.right() + 1);
    }
    if (area.topLeft() != list.geometry().topLeft()) list.move(area.topLeft());
}

// While the list is open it takes every click, and one outside it would only
// close it: a press on a button of the window closes the list and presses
// the button, as the user meant.
bool RecentHosts::pressThrough(QWidget& list, const QMouseEvent& press) const {
    if (press.button() != Qt::LeftButton || list.rect().contains(press.position().toPoint())) return false;
    QAbstractButton* button = buttonAt(press.globalPosition().toPoint());
    if (button == nullptr) return false;
    list.hide();
    button->animateClick();  // shown pressed, and clicked from the event loop
    return true;
}

QList<QAbstractButton*> RecentHosts::windowButtons() const {
    QList<QAbstractButton*> buttons;
    QWidget* window = ipBox_.window();
    for (QAbstractButton* button : window->findChildren<QAbstractButton*>())
        if (button->window() == window && button->isVisible() && button->isEnabled()) buttons.append(button);
    return buttons;
}

QAbstractButton* RecentHosts::buttonAt(const QPoint& globalPosition) const {
    for (QAbstractButton* button : windowButtons())
        if (button->rect().contains(button->mapFromGlobal(globalPosition))) return button;
    return nullptr;
}
