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
#include <QKeyEvent>
#include <QStandardItemModel>

#include <optional>

#include "app/texts.h"

namespace {

const QString kKey = QStringLiteral("recentHosts");

using app::safeToOpen;
using app::settingsFilePath;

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

// A name heard from the network, made fit to stand beside an address: its
// format characters (direction overrides among them) are replaced, so that
// a name cannot make the address beside it read as another.
QString shownName(const std::string& name) {
    QString shown = QString::fromStdString(name);
    for (QChar& character : shown)
        if (character.category() == QChar::Other_Format) character = QChar::ReplacementCharacter;
    return shown;
}

QStandardItem* entry(const QString& shown, const QString& fills) {
    auto* item = new QStandardItem(shown);
    item->setData(fills, RecentHosts::kFillRole);
    item->setEditable(false);
    return item;
}

}  // namespace

RecentHosts::RecentHosts(QLineEdit& ipBox)
    : QObject(&ipBox),
      ipBox_(ipBox),
      hosts_(readHosts(settingsFilePath()).value_or(QStringList())),
      model_(new QStandardItemModel(this)) {
    rebuild();
    auto* completer = new QCompleter(model_, this);
    // The list keeps its order, most recent first; an entry is matched by,
    // and fills in, its address.
    completer->setModelSorting(QCompleter::UnsortedModel);
    completer->setCompletionRole(kFillRole);
    ipBox.setCompleter(completer);
    // After the completer's own filter, so that this one sees events first.
    completer->popup()->installEventFilter(this);
    ipBox.installEventFilter(this);
}

void RecentHosts::setFound(const std::vector<transfer::discovery::Peer>& peers) {
    if (peers == found_) return;
    found_ = peers;
    rebuild();
}

void RecentHosts::rebuild() {
    const auto nameAt = [this](const QString& address) -> std::optional<QString> {
        for (const auto& peer : found_)
            if (QString::fromStdString(peer.address) == address) return shownName(peer.name);
        return std::nullopt;
    };
    const auto shown = [](const QString& name, const QString& address) {
        return QString::fromUtf8(app::texts::kFoundCopy).arg(name, address);
    };
    model_->clear();
    for (const QString& host : hosts_) {
        const auto name = nameAt(host);
        model_->appendRow(entry(name ? shown(*name, host) : host, host));
    }
    for (const auto& peer : found_) {
        const QString address = QString::fromStdString(peer.address);
        if (hosts_.contains(address)) continue;
        model_->appendRow(entry(shown(shownName(peer.name), address), address));
    }
}

void RecentHosts::remember(const QString& host) {
    const QString trimmed = host.trimmed();
    if (!looksLikeHost(trimmed)) return;
    // Another copy may have stored hosts since this one started.
    const QString file = settingsFilePath();
    const std::optional<QStringList> stored = readHosts(file);
    QStringList hosts = stored.value_or(hosts_);
    hosts.removeAll(trimmed);
    hosts.prepend(trimmed);
    while (hosts.size() > kMaxHosts) hosts.removeLast();
    hosts_ = hosts;
    rebuild();
    // A file that is not read is not replaced either: the hosts then last
    // as long as the window.
    if (!stored) return;
    QSettings settings(file, QSettings::IniFormat);
    settings.setValue(kKey, hosts);
    settings.sync();
}

bool RecentHosts::eventFilter(QObject* watched, QEvent* event) {
    if (watched == &ipBox_) {
        const bool down = event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Down &&
                          static_cast<QKeyEvent*>(event)->modifiers() == Qt::NoModifier;
        return down && openWholeList();
    }
    auto& list = *static_cast<QWidget*>(watched);
    switch (event->type()) {
        case QEvent::Show:
            if (listOpened_) listOpened_();
            [[fallthrough]];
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

// Down opens the list with every entry, whatever the box holds; while it is
// open the list itself takes the key.
bool RecentHosts::openWholeList() {
    QCompleter* completer = ipBox_.completer();
    if (completer == nullptr || completer->popup()->isVisible() || model_->rowCount() == 0) return false;
    completer->setCompletionPrefix(QString());
    completer->complete();
    return true;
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
