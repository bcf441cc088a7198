// Helpers for the tests of the window's desktop integration: a scratch folder
// that also holds the settings the window keeps, and small file helpers.
#pragma once

#include <QSettings>

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/app_support.h"

namespace test_support {

inline const std::string kSaveTitle = "請選擇接收檔案存檔位置,若不想接收此檔案請按取消";
inline const std::string kOpenTitle = "請選擇傳送的檔案";

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A scratch folder per test; the user's configuration folder points into it.
struct ScratchFolder : ::testing::Test {
    std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("desktop_test_" + std::to_string(::getpid()));
    std::filesystem::path config = folder / "config";
    ScratchFolder() {
        std::filesystem::create_directories(config);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromStdString(config.string()));
    }
    ~ScratchFolder() override { std::filesystem::remove_all(folder); }
    std::filesystem::path settingsFile() const { return config / "udpfiletransfer" / "udpfiletransfer.conf"; }
};

// An offer of `size` bytes named `name`, as a sending copy makes it.
inline std::string offer(int size, const std::string& name) {
    std::string count = std::to_string(size);
    return "OP" + std::string(10 - count.size(), ' ') + count + name;
}

}  // namespace test_support
