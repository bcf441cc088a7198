// The window's settings file, udpfiletransfer/udpfiletransfer.ini in the
// user's configuration folder, and the settings of finding other computers
// kept there:
//   [discovery]
//   enabled=false   no discovery datagram is sent, nothing is published
//   name=NAME       the name other computers list (default: this computer's)
#pragma once

#include <QString>

#include "platform/network_copy.h"

namespace app {

// Read at most this much: the file holds a few hundred bytes of ours.
inline constexpr qint64 kMaxSettingsFileSize = 64 * 1024;

QString settingsFilePath();
// Whether `file` may be handed to QSettings: missing (a new one is written),
// or a regular file of at most kMaxSettingsFileSize. QSettings reads the
// whole file as soon as it is made, and opening a FIFO waits for good.
bool safeToOpen(const QString& file);

// Finding other computers as the settings file asks, with the key's
// fingerprint as the hint to announce (none when the key cannot be loaded).
// On unless the file turns it off; a file that cannot be read counts as empty.
NetworkCopy::DiscoverySettings discoverySettings();

}  // namespace app
