#include "app/settings_file.h"

#include <QFile>
#include <QSettings>
#include <QStandardPaths>

#include <exception>
#include <filesystem>
#include <system_error>

namespace app {

// Named by its path, so that QSettings reads this file alone, not also the
// fallbacks beside it and in /etc/xdg.
QString settingsFilePath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/udpfiletransfer/udpfiletransfer.ini");
}

// Symbolic links are followed, as a user may keep the file elsewhere.
bool safeToOpen(const QString& file) {
    const std::filesystem::path path(QFile::encodeName(file).toStdString());
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (status.type() == std::filesystem::file_type::not_found) return true;
    if (error || status.type() != std::filesystem::file_type::regular) return false;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    return !error && size <= static_cast<std::uintmax_t>(kMaxSettingsFileSize);
}

NetworkCopy::DiscoverySettings discoverySettings() {
    NetworkCopy::DiscoverySettings discovery;
    discovery.enabled = true;
    const QString file = settingsFilePath();
    if (safeToOpen(file)) {
        const QSettings settings(file, QSettings::IniFormat);
        if (settings.status() == QSettings::NoError) {
            discovery.enabled = settings.value(QStringLiteral("discovery/enabled"), true).toBool();
            discovery.name = settings.value(QStringLiteral("discovery/name")).toString().trimmed().toStdString();
        }
    }
    return discovery;
}

}  // namespace app
