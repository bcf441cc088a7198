// Helpers for the tests of the window's desktop integration: a scratch folder
// that also holds the settings the window keeps.
#pragma once

#include <QByteArray>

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
        useConfigFolder(config);
    }
    ~DesktopTest() override { qputenv("XDG_CONFIG_HOME", configBefore_); }
    // The configuration folder from now on, as the desktop sets it.
    static void useConfigFolder(const std::filesystem::path& folder) {
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(folder.string()));
    }
    // Where the window keeps its settings (QSettings' INI file of the program).
    std::filesystem::path settingsFile() const { return config / "udpfiletransfer" / "udpfiletransfer.ini"; }

private:
    QByteArray configBefore_ = qgetenv("XDG_CONFIG_HOME");
};

// An offer of `size` bytes named `name`, as a sending copy makes it.
inline std::string offer(int size, const std::string& name) {
    std::string count = std::to_string(size);
    return "OP" + std::string(10 - count.size(), ' ') + count + name;
}

}  // namespace test_support
