// Helpers for the tests of the window's desktop integration: a scratch folder
// that also holds the settings the window keeps.
#pragma once

#include <QSettings>

#include <filesystem>
#include <string>

#include "tests/app_support.h"
#include "tests/test_support.h"

namespace test_support {

// A scratch folder per test; the user's configuration folder points into it.
struct DesktopTest : ScratchFolderTest {
    std::filesystem::path config = folder_ / "config";
    DesktopTest() {
        std::filesystem::create_directories(config);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromStdString(config.string()));
    }
    std::filesystem::path settingsFile() const { return config / "udpfiletransfer" / "udpfiletransfer.conf"; }
};

// An offer of `size` bytes named `name`, as a sending copy makes it.
inline std::string offer(int size, const std::string& name) {
    std::string count = std::to_string(size);
    return "OP" + std::string(10 - count.size(), ' ') + count + name;
}

}  // namespace test_support
