// The harness both fast-mode session targets share: a private scratch
// folder, the fake clock and window, the bytes handed to a session (kept as
// views of the input), the reader of the input's records, and the drive that
// runs the records on a session, calling the side's model after every step
// and checking what holds for either side: nothing crashes, a session takes
// every byte it is given, and memory stays within the bound the side gives
// (its frame decoder's cap, and for a sender its one piece of the file),
// however long the stream. Digests, files and folders are read here the
// plain way (OpenSSL's digest calls, streams and system calls), apart from
// the code under test.
//
// An input is two bytes of settings, which each target reads its own way,
// then records until it ends: the top of each target tells both.
#pragma once

#include <dirent.h>
#include <limits.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "transfer/fast/hash_worker.h"
#include "transfer/fast/session.h"
#include "transfer/fast/wire.h"
#include "transfer/window_ops.h"
#include "transfer/clock.h"

// The sanitizer's count of the bytes allocated and not freed; absent from a
// coverage build, which then skips the memory check.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace fuzz::session {

namespace fs = std::filesystem;
namespace fast = transfer::fast;
using namespace std::chrono_literals;

inline constexpr std::uint64_t kMaxDelivered = 4 << 20;
// A piece arrives at most 2^10 times in a row: with pieces of 4 KiB, that
// reaches kMaxDelivered, and tiny pieces stay quick.
inline constexpr unsigned kMostRepeated = 10;
inline constexpr std::chrono::nanoseconds kClockUnits[] = {1ms, 100ms, 1s, 60s};
// What the harness and the library hold beside the bounded buffers: paths,
// titles, hash contexts, the decoded frames of a step.
inline constexpr std::size_t kMemorySlack = 64 * 1024;

// The sessions hash inline, so that each step has done its work when it
// returns and a run depends on its input alone.
inline std::unique_ptr<transfer::HashWorker> inlineWorker() { return std::make_unique<transfer::InlineHashWorker>(); }

// --- Bytes, digests and files, read the plain way ---

inline std::string bigEndian(std::uint64_t value, int width) {
    std::string bytes(static_cast<std::size_t>(width), '\0');
    for (int i = width - 1; i >= 0; --i, value >>= 8) bytes[static_cast<std::size_t>(i)] = static_cast<char>(value);
    return bytes;
}

inline std::uint64_t readBigEndian(std::string_view bytes) {
    std::uint64_t value = 0;
    for (const char byte : bytes) value = (value << 8) | static_cast<unsigned char>(byte);
    return value;
}

inline std::string frame(std::uint8_t type, std::string_view body) {
    return static_cast<char>(type) + bigEndian(body.size(), 4) + std::string(body);
}

// SHA-256 through OpenSSL's plain digest calls, apart from transfer::Sha256.
class Hash {
public:
    Hash() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
        FUZZ_CHECK(context_ && EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) == 1, "a digest starts");
    }
    void update(std::string_view bytes) { EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()); }
    std::string digest() const {
        const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        std::string result(32, '\0');
        unsigned length = 0;
        EVP_MD_CTX_copy_ex(copy.get(), context_.get());
        EVP_DigestFinal_ex(copy.get(), reinterpret_cast<unsigned char*>(result.data()), &length);
        return result;
    }

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

inline std::string sha256(std::string_view bytes) {
    Hash hash;
    hash.update(bytes);
    return hash.digest();
}

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// `length` bytes of a file from `offset`, all there.
inline std::string readFile(const fs::path& path, std::uint64_t offset, std::uint64_t length) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string bytes(length, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(length));
    FUZZ_CHECK(static_cast<std::uint64_t>(in.gcount()) == length, "a file can be read back");
    return bytes;
}

inline void writeFile(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string pattern(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + seed + i / 251) & 0xFF);
    return bytes;
}

// Calls visit(name) for every entry of a folder. This and the next read with
// plain system calls: they run after every step.
template <typename Visit>
inline void forEachEntry(const fs::path& folder, Visit visit) {
    const std::unique_ptr<DIR, int (*)(DIR*)> entries(::opendir(folder.c_str()), ::closedir);
    FUZZ_CHECK(entries != nullptr, "a folder of the harness can be read");
    while (const dirent* entry = ::readdir(entries.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") visit(name);
    }
}

// Descriptors of this process open on regular files in `folder` (not on
// the folders a set's files are made in).
inline int openDescriptorsIn(const fs::path& folder) {
    const std::unique_ptr<DIR, int (*)(DIR*)> descriptors(::opendir("/proc/self/fd"), ::closedir);
    FUZZ_CHECK(descriptors != nullptr, "/proc/self/fd can be read");
    const std::string prefix = folder.string() + "/";
    std::array<char, PATH_MAX> target;
    int count = 0;
    while (const dirent* entry = ::readdir(descriptors.get())) {
        const ssize_t n = ::readlinkat(::dirfd(descriptors.get()), entry->d_name, target.data(), target.size());
        struct stat info {};
        if (n > 0 && std::string_view(target.data(), static_cast<std::size_t>(n)).starts_with(prefix) &&
            ::fstatat(::dirfd(descriptors.get()), entry->d_name, &info, 0) == 0 && S_ISREG(info.st_mode))
            ++count;
    }
    return count;
}

// A path to read the file with no name (made with O_TMPFILE) that this
// process holds open in `folder` or a folder inside it; nothing when it holds
// none.
inline std::optional<fs::path> unnamedFileIn(const fs::path& folder) {
    const std::unique_ptr<DIR, int (*)(DIR*)> descriptors(::opendir("/proc/self/fd"), ::closedir);
    FUZZ_CHECK(descriptors != nullptr, "/proc/self/fd can be read");
    const std::string prefix = folder.string() + "/";
    std::array<char, PATH_MAX> target;
    while (const dirent* entry = ::readdir(descriptors.get())) {
        const ssize_t n = ::readlinkat(::dirfd(descriptors.get()), entry->d_name, target.data(), target.size());
        const std::string_view link(target.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
        if (link.starts_with(prefix) && link.ends_with(" (deleted)") &&
            link.substr(link.rfind('/') + 1).starts_with('#'))
            return fs::path("/proc/self/fd") / entry->d_name;
    }
    return std::nullopt;
}

inline std::int64_t modificationTimeNs(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

// --- The scratch folder, made once per process ---

// A private root with "send" (the sender's files, made once) and "receive"
// (where the receiver's dialog points; emptied before every input but for
// the file this copy is sending).
class Scratch {
public:
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "fast_session_fuzz.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        root_ = fs::canonical(pattern);
        fs::create_directory(sendFolder());
        fs::create_directory(receiveFolder());
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    fs::path sendFolder() const { return root_ / "send"; }
    fs::path receiveFolder() const { return root_ / "receive"; }
    fs::path beingSent() const { return receiveFolder() / "sending.bin"; }
    static std::string beingSentBytes() { return pattern(100, 9); }

    void prepareReception() const {
        for (const auto& entry : fs::directory_iterator(receiveFolder())) fs::remove_all(entry.path());
        writeFile(beingSent(), beingSentBytes());
    }

    // Nothing but the two folders in the root.
    void checkRoot() const {
        forEachEntry(root_, [](std::string_view name) {
            FUZZ_CHECK(name == "send" || name == "receive",
                       "nothing is written outside the folder the dialog points to");
        });
    }

private:
    fs::path root_;
};

inline const Scratch& scratch() {
    static const Scratch folder;
    return folder;
}

// --- Fakes shared by both sides ---

class FakeClock final : public transfer::Clock {
public:
    time_point now() override { return now_; }
    void advance(std::chrono::nanoseconds step) { now_ += step; }

private:
    time_point now_ = time_point{} + 1h;
};

class Window final : public transfer::WindowOps {
public:
    std::function<std::optional<fs::path>(const std::string&)> saveDialog;
    std::function<std::optional<fs::path>()> folderDialog;

    void setStatusText(const std::string& text) override {
        FUZZ_CHECK(fuzz::isValidUtf8(text), "every title is valid UTF-8");
        if (titles == 0) first = text;
        last = text;
        ++titles;
    }
    std::string ipText() const override { return "10.0.0.1"; }
    std::optional<fs::path> chooseFileToSend(const std::string&) override {
        FUZZ_CHECK(false, "a session never shows the open dialog");
        return std::nullopt;
    }
    std::optional<fs::path> chooseSaveLocation(const std::string& title, const std::string& suggestion) override {
        FUZZ_CHECK(saveDialog != nullptr, "only the receiver shows the save dialog");
        FUZZ_CHECK(!title.empty(), "the save dialog has a title");
        return saveDialog(suggestion);
    }
    std::optional<fs::path> chooseSaveFolder(const std::string& title, const std::string&) override {
        FUZZ_CHECK(folderDialog != nullptr, "only the receiver shows the folder dialog");
        FUZZ_CHECK(!title.empty(), "the folder dialog has a title");
        return folderDialog();
    }
    void waitForEvents(std::chrono::nanoseconds) override { FUZZ_CHECK(false, "a session never waits for events"); }

    std::string first;
    std::string last;
    int titles = 0;
};

// The bytes handed to the session so far, kept as views of the input (a
// piece may arrive many times in a row), so that a long stream costs no copy.
class Delivered {
public:
    explicit Delivered(std::size_t records) { pieces_.reserve(records); }

    // Adds `bytes` once more, unless that would pass kMaxDelivered.
    bool add(std::string_view bytes) {
        if (bytes.empty() || size_ + bytes.size() > kMaxDelivered) return false;
        if (!pieces_.empty() && pieces_.back().bytes.data() == bytes.data() &&
            pieces_.back().bytes.size() == bytes.size())
            ++pieces_.back().times;
        else
            pieces_.push_back({bytes, 1});
        size_ += bytes.size();
        return true;
    }
    std::uint64_t size() const { return size_; }

    // Calls visit(view) on the bytes [offset, offset + length), in order.
    template <typename Visit>
    void visit(std::uint64_t offset, std::uint64_t length, Visit visit) const {
        std::uint64_t start = 0;
        for (const Piece& piece : pieces_) {
            if (length == 0) return;
            const std::uint64_t end = start + piece.bytes.size() * piece.times;
            while (length > 0 && offset >= start && offset < end) {
                const std::uint64_t within = (offset - start) % piece.bytes.size();
                const std::uint64_t count = std::min(length, piece.bytes.size() - within);
                visit(piece.bytes.substr(within, count));
                offset += count;
                length -= count;
            }
            start = end;
        }
    }
    std::string copy(std::uint64_t offset, std::uint64_t length) const {
        std::string bytes;
        visit(offset, length, [&](std::string_view part) { bytes.append(part); });
        return bytes;
    }
    bool holds(std::uint64_t offset, std::string_view expected) const {
        return offset + expected.size() <= size_ && copy(offset, expected.size()) == expected;
    }

private:
    struct Piece {
        std::string_view bytes;
        std::uint64_t times;
    };
    std::vector<Piece> pieces_;
    std::uint64_t size_ = 0;
};

struct Record {
    unsigned control = 0;
    std::string_view bytes;
};

class Records {
public:
    explicit Records(std::string_view input) : rest_(input) {}
    std::optional<Record> next() {
        if (rest_.empty()) return std::nullopt;
        Record record{static_cast<unsigned char>(rest_[0]), {}};
        rest_.remove_prefix(1);
        if ((record.control & 3) == 0) {
            std::size_t length = 0;
            for (std::size_t i = 0; i < 2 && !rest_.empty(); ++i, rest_.remove_prefix(1))
                length |= static_cast<std::size_t>(static_cast<unsigned char>(rest_[0])) << (8 * i);
            record.bytes = rest_.substr(0, length);
            rest_.remove_prefix(record.bytes.size());
        }
        return record;
    }

private:
    std::string_view rest_;
};

inline std::size_t allocatedBytes() {
    return __sanitizer_get_current_allocated_bytes ? __sanitizer_get_current_allocated_bytes() : 0;
}

// Runs the records on a session through the hooks a side gives, checking
// after every step; the files are looked at after the steps that can touch
// them (bytes, the close, a session's end). Each side derives from it.
class Drive {
public:
    Drive(std::string_view records, std::size_t memoryBound)
        : records_(records), delivered_(records.size() / 3 + 1), memoryBound_(memoryBound) {}
    virtual ~Drive() = default;

    void run() {
        baseline_ = allocatedBytes();
        start();
        checkStep(true);
        while (const std::optional<Record> record = records_.next()) {
            const bool wasFinished = session().finished();
            const bool more = step(*record);
            checkStep((record->control & 3) == 0 || !more || session().finished() != wasFinished);
            if (!more) break;
        }
        finish();
    }

protected:
    virtual transfer::FastSession& session() = 0;
    virtual void start() = 0;
    // Checks the model; the files too when `files` is set.
    virtual void check(bool files) = 0;
    virtual void room(std::optional<std::size_t> bytes) = 0;
    virtual void finish() = 0;
    // Hands bytes to the session, which delivered() holds by now; a side may
    // catch an exception it expects.
    virtual void deliver(std::string_view bytes) {
        session().bytesArrived(bytes);
        FUZZ_CHECK(bytes.empty(), "a session takes every byte it is given");
    }

    const Delivered& delivered() const { return delivered_; }
    FakeClock clock_;
    Window window_;
    bool peerClosed_ = false;
    bool onlyBytesSoFar_ = true;  // no clock, no room, no close before this step

private:
    bool step(const Record& record) {
        switch (record.control & 3) {
            case 0:
                for (std::size_t i = 0; i < repetitions(record.control); ++i) {
                    if (!delivered_.add(record.bytes)) break;
                    deliver(record.bytes);
                }
                return true;
            case 1:
                onlyBytesSoFar_ = false;
                clock_.advance((1 + ((record.control >> 2) & 15)) * kClockUnits[record.control >> 6]);
                session().checkDeadline();
                return true;
            case 2:
                onlyBytesSoFar_ = false;
                peerClosed_ = true;
                session().connectionClosed();
                return false;
            default:
                onlyBytesSoFar_ = false;
                room(record.control >> 2 == 0 ? std::nullopt
                                              : std::optional<std::size_t>((record.control >> 2) * 4096));
                session().writable();
                return true;
        }
    }

    static std::size_t repetitions(unsigned control) {
        return std::size_t{1} << std::min(kMostRepeated, (control >> 2) & 15);
    }

    void checkStep(bool files) {
        check(files);
        if (baseline_ != 0)
            FUZZ_CHECK(allocatedBytes() <= baseline_ + memoryBound_,
                       "memory stays within the decoder's cap and one piece, however long the stream");
    }

    Records records_;
    Delivered delivered_;
    std::size_t memoryBound_;
    std::size_t baseline_ = 0;
};

}  // namespace fuzz::session
