// Helpers every kind of test uses: whole files read and written, a scratch
// folder per test, and the check of an I/O error's code and text.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

#include "transfer/errors.h"

namespace test_support {

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline void writeFile(const std::filesystem::path& path, const std::string& bytes, bool append = false) {
    std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out << bytes;
}

// A fresh folder of a name no other test or run can hold, removed with
// everything in it when it goes; a removal that fails leaves it behind
// rather than throw from the destructor.
class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "udp_test.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a scratch folder");
        path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A test with a scratch folder of its own in folder_.
class ScratchFolderTest : public ::testing::Test {
private:
    ScratchFolder scratch_;  // made before folder_ is read, removed after the test

protected:
    const std::filesystem::path folder_ = scratch_.path();
};

// Runs `operation` and checks that it raises InOutError with this code and text.
inline void expectInOutError(const std::function<void()>& operation, int code, const std::string& text) {
    try {
        operation();
        ADD_FAILURE() << "no InOutError, expected " << code << " \"" << text << "\"";
    } catch (const transfer::InOutError& error) {
        EXPECT_EQ(error.code(), code);
        EXPECT_EQ(std::string(error.what()), text);
    }
}

}  // namespace test_support
