#include "app/recent_hosts.h"

#include <QCompleter>
#include <QLineEdit>
#include <QRegularExpression>
#include <QSettings>
#include <QStringListModel>

namespace {

const QString kKey = QStringLiteral("recentHosts");

// The program's own settings file, udpfiletransfer/udpfiletransfer.conf in
// the user's configuration folder.
std::unique_ptr<QSettings> openSettings() {
    return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("udpfiletransfer"),
                                       QStringLiteral("udpfiletransfer"));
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

QStringList readHosts() {
    const auto settings = openSettings();
    if (settings->status() != QSettings::NoError) return {};
    return cleaned(settings->value(kKey));
}

}  // namespace

RecentHosts::RecentHosts(QLineEdit& ipBox) : QObject(&ipBox), model_(new QStringListModel(readHosts(), this)) {
    auto* completer = new QCompleter(model_, this);
    // The list keeps its order, most recent first.
    completer->setModelSorting(QCompleter::UnsortedModel);
    ipBox.setCompleter(completer);
}

void RecentHosts::remember(const QString& host) {
    const QString trimmed = host.trimmed();
    if (!looksLikeHost(trimmed)) return;
    // Another copy may have stored hosts since this one started.
    QStringList hosts = readHosts();
    hosts.removeAll(trimmed);
    hosts.prepend(trimmed);
    while (hosts.size() > kMaxHosts) hosts.removeLast();
    model_->setStringList(hosts);
    const auto settings = openSettings();
    settings->setValue(kKey, hosts);
    settings->sync();
}
