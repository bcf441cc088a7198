#include "app/settings_file.h"

#include <QFile>
#include <QSettings>
#include <QStandardPaths>

#include <exception>
#include <filesystem>
#include <system_error>

#include "platform/tls/identity.h"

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

namespace {

std::string fingerprintHint() {
    try {
        const auto identity = platform::tls::Identity::loadOrCreate(platform::tls::Identity::defaultFolder());
        return transfer::toHex(identity.fingerprint());
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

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
    if (discovery.enabled) discovery.fingerprintHex = fingerprintHint();
    return discovery;
}

}  // namespace app
