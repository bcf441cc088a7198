// Fuzz target for the two sides of a fast-mode transfer: a FastReceiver fed
// what an arbitrary "sender" sends, or a FastSender fed what an arbitrary
// "receiver" sends, in arbitrary pieces, with the clock moved, the
// connection given room or closed as the input says. A model kept here,
// apart from the sessions, is checked after every step:
//  - nothing crashes, no exception leaves a session but a failure of the
//    receiver's save dialog or of making the file it chose (access denied
//    for the file this copy is sending), and memory stays within the frame
//    decoder's cap and the sender's one piece of the file, however long the
//    stream;
//  - the receiver writes only into the partial file beside the path its
//    dialog chose (for a set of one file, the path in the chosen folder),
//    which may hold bytes already, never more than the offer announced nor
//    past the admitted limit, and exactly the held bytes and those that
//    followed the offer; with version 2 and held bytes, only once a Continue
//    or a Restart came first, and after a Restart only the bytes that
//    followed it, from byte 0; the partial takes the chosen name only when
//    the reception completes, and until then a file the chosen path held
//    stays as it was; at the end the partial is gone after a digest that
//    differed, kept (and named by the reception) when it holds bytes and
//    gone when not, and gone when a sender of version 1 left before any
//    byte after held bytes; partial files of other versions of the file go
//    once it is whole, and nothing else beside it changes; the file it is
//    sending stays untouched; it reports a completed reception only when the
//    file is the announced size and hashes to the digest the stream sent,
//    and always when the stream sent that; it answers (with the held bytes)
//    and judges in frames that match what it reported; it takes offers only
//    of the versions it speaks;
//  - the sender sends exactly its offer (of the lower of its version and
//    the one the receiver named), then, with version 2 and held bytes, a
//    Continue when they are its own first bytes and a Restart when not,
//    then the file's bytes from the held ones on (from 0 after a Restart)
//    and their digest, never beyond them and no byte of the file before an
//    accepted answer; with version 1 and held bytes that are not its own it
//    fails before any byte of the file; it completes only after an accepted
//    answer and a verdict that says the copy is good, and always when it got
//    those (held bytes or not, with version 2); it is refused only by a
//    refusal, and gives up unanswered only when the connection closed or
//    nothing went out for the whole progress limit;
//  - the receiver's file is open exactly while its reception runs, the
//    sender's at most once and only while its send runs, and the
//    connection is closed exactly when the session has finished.
//
// Input: two bytes of settings, then records until the input ends.
//   settings[0] bit 0: 0 a receiver is fuzzed (the stream comes from a
//               sender), 1 a sender (the stream comes from a receiver)
//     receiver: bits 1-3 the save dialog or the folder dialog of a set of
//               one file (Dialog), bits 4-5 the policy (Policy), bit 6 the
//               offer's nonce is not one this copy answered, bit 7 another
//               save dialog is shown
//     sender:   bits 1-3 the file sent (of sourceFiles(), modulo their
//               number), bit 4 the connection takes nothing until a record
//               gives it room, bit 5 the receiver's probe answer named
//               version 1 (otherwise fast::kVersion)
//   settings[1]: the receiver's admitted limit in units of 256 bytes, and the
//               bytes the partial file of the file offered holds before the
//               offer in units of 16 (up to the file's size); or the sender's
//               nonce
//   record control byte c, by c & 3:
//     0  bytes: a length of two bytes (little-endian, cut to what is left),
//        then the bytes, which arrive 2^min(10, (c >> 2) & 15) times in a row
//        (at most kMaxDelivered bytes in all)
//     1  the clock moves by 1 + ((c >> 2) & 15) units of kClockUnits[c >> 6],
//        then the session looks at it
//     2  the peer closes the connection; the input ends there
//     3  the connection takes (c >> 2) * 4 KiB more, or everything from now
//        on when that is 0; then it tells the session it has room
// fuzz/make_corpus.py writes inputs in this form.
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
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "transfer/events.h"
#include "transfer/fast_session.h"
#include "transfer/fast_wire.h"
#include "transfer/interfaces.h"

// The sanitizer's count of the bytes allocated and not freed; absent from a
// coverage build, which then skips the memory check.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

namespace fs = std::filesystem;
namespace fast = transfer::fast;
using namespace std::chrono_literals;

constexpr std::uint64_t kMaxDelivered = 4 << 20;
// A piece arrives at most 2^10 times in a row: with pieces of 4 KiB, that
// reaches kMaxDelivered, and tiny pieces stay quick.
constexpr unsigned kMostRepeated = 10;
constexpr std::chrono::nanoseconds kClockUnits[] = {1ms, 100ms, 1s, 60s};
// What the harness and the library hold beside the bounded buffers: paths,
// titles, hash contexts, the decoded frames of a step.
constexpr std::size_t kMemorySlack = 64 * 1024;
const std::string kSendingText = "傳送檔案:";

// --- Bytes, digests and files, read the plain way ---

std::string bigEndian(std::uint64_t value, int width) {
    std::string bytes(static_cast<std::size_t>(width), '\0');
    for (int i = width - 1; i >= 0; --i, value >>= 8) bytes[static_cast<std::size_t>(i)] = static_cast<char>(value);
    return bytes;
}

std::uint64_t readBigEndian(std::string_view bytes) {
    std::uint64_t value = 0;
    for (const char byte : bytes) value = (value << 8) | static_cast<unsigned char>(byte);
    return value;
}

std::string frame(std::uint8_t type, std::string_view body) {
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

std::string sha256(std::string_view bytes) {
    Hash hash;
    hash.update(bytes);
    return hash.digest();
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// `length` bytes of a file from `offset`, all there.
std::string readFile(const fs::path& path, std::uint64_t offset, std::uint64_t length) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string bytes(length, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(length));
    FUZZ_CHECK(static_cast<std::uint64_t>(in.gcount()) == length, "a file can be read back");
    return bytes;
}

void writeFile(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The address the receiving session's peer connects from.
constexpr const char* kPeerAddress = "10.0.0.1";

// The name of the partial file a file is received into, beside its target,
// from the format's description: the file name of `path` (the relative path
// in a set, the chosen file's name for one file), cut at a character so that
// the rest fits 255 bytes, then 16 hex digits of a SHA-256 over the path,
// the size, the modification time and the sender's address, then ".part".
std::string partialNameOf(const std::string& path, std::int64_t size, std::int64_t modifiedNs) {
    const std::string digest =
        sha256(path + '\0' + std::to_string(size) + '\0' + std::to_string(modifiedNs) + '\0' + kPeerAddress);
    std::string digits;
    for (std::size_t i = 0; i < 8; ++i) {
        const auto byte = static_cast<unsigned char>(digest[i]);
        digits += "0123456789abcdef"[byte >> 4];
        digits += "0123456789abcdef"[byte & 15];
    }
    std::string stem = path.substr(path.rfind('/') + 1);
    std::size_t room = 255 - 1 - digits.size() - 5;
    if (stem.size() > room) {
        while (room > 0 && (static_cast<unsigned char>(stem[room]) & 0xC0) == 0x80) --room;
        stem.resize(room);
    }
    return stem + "." + digits + ".part";
}

std::string pattern(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + seed + i / 251) & 0xFF);
    return bytes;
}

// Calls visit(name) for every entry of a folder. This and the next read with
// plain system calls: they run after every step.
template <typename Visit>
void forEachEntry(const fs::path& folder, Visit visit) {
    const std::unique_ptr<DIR, int (*)(DIR*)> entries(::opendir(folder.c_str()), ::closedir);
    FUZZ_CHECK(entries != nullptr, "a folder of the harness can be read");
    while (const dirent* entry = ::readdir(entries.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") visit(name);
    }
}

// Descriptors of this process open on regular files in `folder` (not on
// the folders a set's files are made in).
int openDescriptorsIn(const fs::path& folder) {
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

std::int64_t modificationTimeNs(const fs::path& path) {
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

const Scratch& scratch() {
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

std::size_t allocatedBytes() {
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

// --- The receiver ---

// What the save dialog does; the folder dialog of a set of one file does the
// same with the receiving folder (a missing one for MissingFolder), and a
// set of several files is always cancelled. The window's save place is the
// save dialog's choice, which may replace a file (WindowOps' default).
enum class Dialog {
    SuggestedName,
    FixedName,  // "saved.bin", where an older file of that name is
    Cancel,
    MissingFolder,   // a path in a folder that is not there
    FileBeingSent,   // the path of the file this copy is sending
    StopWhileShown,  // the program stops the transfer, then the user saves
    SlowUser,        // the user takes 40 s, then saves
    FailsWhileShown  // a failure while it is shown ends it, as the event pump does
};
enum class Policy { Admit, Decline, Busy, AdmitWithLimit };

// What the receiver was told, read from the start of the stream the plain way.
struct OfferFacts {
    std::uint64_t dataStart = 0;  // the first byte after the offer frame
    std::uint64_t version = 0;
    std::int64_t size = 0;  // its first entry's
    std::uint64_t nonce = 0;
    std::uint64_t count = 0;  // entries
    std::string path;         // its first entry's
    std::int64_t modifiedNs = 0;
    // Several entries, or one in a folder: a set, which goes to a folder.
    bool isSet() const { return count != 1 || path.find('/') != std::string::npos; }
};

OfferFacts readOffer(const Delivered& stream) {
    OfferFacts facts;
    facts.dataStart = fast::kHeaderSize + readBigEndian(stream.copy(1, 4));
    facts.version = readBigEndian(stream.copy(fast::kHeaderSize, 2));
    facts.nonce = readBigEndian(stream.copy(fast::kHeaderSize + 4, 8));
    facts.count = readBigEndian(stream.copy(fast::kHeaderSize + 20, 4));
    const std::uint64_t pathLength = readBigEndian(stream.copy(fast::kHeaderSize + 24, 2));
    facts.path = stream.copy(fast::kHeaderSize + 26, pathLength);
    facts.size = static_cast<std::int64_t>(readBigEndian(stream.copy(fast::kHeaderSize + 26 + pathLength, 8)));
    facts.modifiedNs = static_cast<std::int64_t>(readBigEndian(stream.copy(fast::kHeaderSize + 34 + pathLength, 8)));
    return facts;
}

class ReceiverStream final : public transfer::FastStream {
public:
    void write(std::string_view bytes) override {
        FUZZ_CHECK(!closed, "nothing is written after the connection's close");
        written.append(bytes);
        FUZZ_CHECK(written.size() <= 2048, "a receiver writes only its answer and its verdict");
    }
    std::size_t pending() const override { return 0; }
    std::size_t sendFileRange(int, std::int64_t, std::size_t) override {
        FUZZ_CHECK(false, "a receiver sends no file");
        return 0;
    }
    void close() override { closed = true; }

    std::string written;
    bool closed = false;
};

class ReceiverDrive final : public Drive, transfer::AdmissionPolicy, transfer::ReceptionEvents {
public:
    ReceiverDrive(std::uint8_t settings, std::uint8_t limit, std::string_view records)
        : Drive(records, fast::kHeaderSize + fast::kMaxOfferBody + kMemorySlack),
          dialog_(static_cast<Dialog>((settings >> 1) & 7)),
          policy_(static_cast<Policy>((settings >> 4) & 3)),
          nonceAnswered_((settings & 0x40) == 0),
          choicePending_((settings & 0x80) != 0),
          limit_(std::int64_t{limit} * 256),
          planted_(std::int64_t{limit} * 16) {
        window_.saveDialog = [this](const std::string& suggestion) { return chooseSaveLocation(suggestion); };
        window_.folderDialog = [this] { return chooseSaveFolder(); };
        transfer::FastReceiver::Settings sessionSettings;
        sessionSettings.probeAnswered = [this](std::uint64_t nonce) {
            FUZZ_CHECK(!nonceAsked_, "the nonce is asked about once");
            nonceAsked_ = nonce;
            return nonceAnswered_;
        };
        sessionSettings.choicePending = [this] { return choicePending_; };
        sessionSettings.fileBeingSent = [] {
            struct stat info {};
            FUZZ_CHECK(::stat(scratch().beingSent().c_str(), &info) == 0, "the file being sent is there");
            return std::optional<transfer::FileIdentity>({info.st_dev, info.st_ino});
        };
        receiver_.emplace(window_, stream_, static_cast<transfer::AdmissionPolicy&>(*this),
                          static_cast<transfer::ReceptionEvents&>(*this), clock_, kPeer, std::move(sessionSettings));
    }

private:
    inline static const transfer::Source kPeer{kPeerAddress, 40000};

    transfer::FastSession& session() override { return *receiver_; }
    void start() override {}
    void room(std::optional<std::size_t>) override {}

    void deliver(std::string_view bytes) override {
        try {
            Drive::deliver(bytes);
        } catch (const transfer::Exception& error) {
            FUZZ_CHECK((chosen_ || dialog_ == Dialog::FailsWhileShown) && !saving_,
                       "only the dialog or making the chosen file fails, and leaves the session");
            FUZZ_CHECK(receiver_->finished(), "a failure ends the transfer");
            const auto* inOut = dynamic_cast<const transfer::InOutError*>(&error);
            if (chosen_ == scratch().beingSent())
                FUZZ_CHECK(inOut && inOut->code() == transfer::io_code::AccessDenied,
                           "the path of the file being sent is refused as access denied");
            if (chosen_ && !offer_->isSet() && !fs::exists(chosen_->parent_path()))
                FUZZ_CHECK(inOut != nullptr, "a path in a missing folder fails as a file error");
        }
    }

    void finish() override {
        receiver_.reset();  // as when the program ends, with the transfer maybe still open
        FUZZ_CHECK(openDescriptorsIn(scratch().receiveFolder()) == 0, "an ended session leaves no file open");
        checkPlaces();
        verifyFile();
        FUZZ_CHECK(readFile(scratch().beingSent()) == Scratch::beingSentBytes(), "the file being sent stays as it is");
    }

    // The policy: the window's rule first, then what the input says.
    transfer::Admission admit(const transfer::OfferQuery& query) override {
        FUZZ_CHECK(query.choicePending == choicePending_, "the policy hears of a dialog shown for another offer");
        if (query.choicePending) return transfer::Admission::decline("busy", "another choice");
        switch (policy_) {
            case Policy::Admit:
                return transfer::Admission::admit();
            case Policy::Decline:
                return transfer::Admission::decline("too-large", "too large");
            case Policy::Busy:
                return transfer::Admission::decline("busy", "busy");
            case Policy::AdmitWithLimit:
                return transfer::Admission::admit(limit_);
        }
        return {};
    }

    std::optional<fs::path> chooseSaveLocation(const std::string& suggestion) {
        FUZZ_CHECK(offer_ && !chosen_, "one save dialog, for an offer");
        FUZZ_CHECK(suggestion != "." && suggestion != "..", "a suggested name names a file");
        FUZZ_CHECK(suggestion.find('/') == std::string::npos && suggestion.find('\0') == std::string::npos,
                   "a suggested name stays in the folder");
        FUZZ_CHECK(fuzz::isValidUtf8(suggestion), "a suggested name is valid UTF-8");
        const fs::path folder = scratch().receiveFolder();
        switch (dialog_) {
            case Dialog::Cancel:
                return std::nullopt;
            case Dialog::MissingFolder:
                return chosen_ = folder / "missing" / "saved.bin";  // nothing is left there: the folder stays missing
            case Dialog::FileBeingSent:
                chosen_ = scratch().beingSent();
                break;
            case Dialog::StopWhileShown:
                receiver_->stop();
                chosen_ = folder / "saved.bin";
                break;
            case Dialog::SlowUser:
                clock_.advance(40s);
                chosen_ = folder / "saved.bin";
                break;
            case Dialog::FixedName:
                chosen_ = folder / "saved.bin";
                writeFile(*chosen_, pattern(300, 55));
                break;
            case Dialog::FailsWhileShown:
                throw transfer::UDPSockError("Null Remote Address");
            case Dialog::SuggestedName:
                chosen_ = folder / (suggestion.empty() ? "saved.bin" : suggestion);
                break;
        }
        partial_ =
            chosen_->parent_path() / partialNameOf(chosen_->filename().string(), offer_->size, offer_->modifiedNs);
        plant();
        return chosen_;
    }

    // The folder dialog: a set of one file goes into the receiving folder,
    // where a partial file of it may hold its first bytes already; a set of
    // several files is cancelled.
    std::optional<fs::path> chooseSaveFolder() {
        FUZZ_CHECK(offer_ && offer_->isSet() && !chosen_, "one folder dialog, for a set");
        if (offer_->count != 1) return std::nullopt;
        fs::path folder = scratch().receiveFolder();
        switch (dialog_) {
            case Dialog::Cancel:
                return std::nullopt;
            case Dialog::FailsWhileShown:
                throw transfer::UDPSockError("Null Remote Address");
            case Dialog::MissingFolder:
                folder /= "missing";
                break;
            case Dialog::StopWhileShown:
                receiver_->stop();
                break;
            case Dialog::SlowUser:
                clock_.advance(40s);
                break;
            default:
                break;
        }
        chosen_ = folder / offer_->path;
        partial_ = chosen_->parent_path() / partialNameOf(offer_->path, offer_->size, offer_->modifiedNs);
        plant();
        return folder;
    }

    // Leaves what an earlier transfer could have left beside the chosen path
    // while the dialog was shown: up to planted_ first bytes in the partial
    // file, as a transfer broken off would (they are not the stream's), a
    // partial of another version of the file (another size), which goes once
    // the file is whole, and names that only look like partials of it, which
    // stay. What the chosen path holds then stays until the file is whole.
    void plant() {
        if (dialog_ == Dialog::MissingFolder) return;  // the folder stays missing
        std::error_code error;
        const std::int64_t count = std::min(planted_, offer_->size);
        if (count > 0) {
            fs::create_directories(partial_->parent_path(), error);
            const std::string bytes = pattern(static_cast<std::size_t>(count), 77);
            if (!error) writeFile(*partial_, bytes);  // unless a folder of the path is taken by a file
            if (fs::file_size(*partial_, error) == bytes.size()) held_ = bytes;
        }
        if (fs::is_regular_file(*chosen_, error)) previous_ = readFile(*chosen_);
        if (!fs::is_directory(partial_->parent_path(), error)) return;  // a folder of the path is missing or a file
        const std::string name = partial_->filename().string();
        const std::string stem = name.substr(0, name.size() - 22);  // without ".<16 hex>.part"
        const std::string chosenPath = offer_->isSet() ? offer_->path : chosen_->filename().string();
        const auto beside = [&](const std::string& besideName, bool stale, bool folder) {
            const fs::path path = partial_->parent_path() / besideName;
            if (folder)
                fs::create_directory(path, error);
            else
                writeFile(path, besideName);
            if (fs::exists(path, error)) besides_.push_back({path, stale, folder});
        };
        beside(partialNameOf(chosenPath, offer_->size ^ 1, offer_->modifiedNs), true, false);
        // Not a partial's digits, not a file, another name's.
        beside(stem + ".0123456789ABCDEF.part", false, false);
        beside(partialNameOf(chosenPath, offer_->size ^ 2, offer_->modifiedNs), false, true);
        beside("_" + name, false, false);
    }

    // Where the file's bytes start in the stream and in the file; nothing
    // while a sender of version 2 has not said whose the held bytes are.
    struct Layout {
        std::uint64_t streamStart = 0;
        std::uint64_t fileStart = 0;
        bool restarted = false;
    };
    std::optional<Layout> layout() const {
        const std::uint64_t start = offer_->dataStart;
        if (held_.empty() || offer_->version < 2) return Layout{start, held_.size(), false};
        if (delivered().holds(start, frame(6, bigEndian(0, 4)))) return Layout{start + 9, held_.size(), false};
        if (delivered().holds(start, frame(5, bigEndian(0, 4)))) return Layout{start + 9, 0, true};
        return std::nullopt;
    }

    // --- The events, checked as they come ---

    void offerArrived(const transfer::OfferArrival& offer) override {
        FUZZ_CHECK(!offer_, "one offer per connection");
        offer_ = readOffer(delivered());
        FUZZ_CHECK(nonceAsked_ == offer_->nonce, "the nonce asked about is the offer's");
        FUZZ_CHECK(nonceAnswered_, "an offer with a nonce this copy never answered goes no further");
        FUZZ_CHECK(offer_->version >= 1 && offer_->version <= fast::kVersion,
                   "only offers of the versions this copy speaks are taken");
        FUZZ_CHECK(offer.source == kPeer && offer.fileCount == offer_->count &&
                       (offer_->isSet() || offer.name == offer_->path),
                   "the offer is told as it came");
    }
    void offerDeclined(const transfer::OfferArrival&, transfer::DeclineReason,
                       const transfer::Admission& why) override {
        FUZZ_CHECK(offer_ && !saving_ && !declined_, "an offer is declined once, instead of taken");
        declined_ = why.admitted ? "user" : why.reason;
    }
    void savingTo(const transfer::Reception& reception) override {
        FUZZ_CHECK(offer_ && chosen_ && !saving_ && !declined_, "a reception opens once, for the chosen path");
        FUZZ_CHECK(reception.path == *chosen_ && reception.received == std::ssize(held_),
                   "the reception starts at that path, with the bytes held of it");
        FUZZ_CHECK(
            policy_ != Policy::Decline && policy_ != Policy::Busy && !choicePending_ && dialog_ != Dialog::Cancel,
            "only an admitted offer the user saved is taken");
        FUZZ_CHECK(*chosen_ != scratch().beingSent(), "no reception opens for the path of the file being sent");
        saving_ = true;
        verified_ = held_.size();
        written_.update(held_);
    }
    void blockReceived(const transfer::Reception& reception) override {
        FUZZ_CHECK(saving_ && !ended_, "bytes are written only during the reception");
        FUZZ_CHECK(reception.received == static_cast<std::int64_t>(fs::file_size(*partial_)),
                   "the count told is the bytes written");
    }
    void completed(const transfer::Reception& reception) override {
        FUZZ_CHECK(saving_ && !ended_, "a reception ends once");
        FUZZ_CHECK(reception.received == offer_->size, "a completed reception has the announced size");
        ended_ = true;
        completed_ = true;
    }
    // The partial stays when it holds bytes, for a later offer to resume,
    // and the reception names it; not after a digest that differed, nor when
    // a sender of version 1 left before any byte after held bytes (they are
    // others' bytes: the next offer starts over).
    void unfinished(const transfer::Reception& reception, transfer::UnfinishedReason why) override {
        using Reason = transfer::UnfinishedReason;
        FUZZ_CHECK(saving_ && !ended_, "a reception ends once");
        ended_ = true;
        unfinished_ = why;
        const bool leftHeldBytes = why == Reason::ConnectionLost && offer_->version < 2 && !held_.empty() &&
                                   reception.received == std::ssize(held_);
        partialKept_ = why != Reason::ContentDiffers && !leftHeldBytes && reception.received > 0;
        FUZZ_CHECK(fs::exists(*partial_) == partialKept_,
                   "an unfinished reception keeps its partial file exactly when it holds bytes of use");
        FUZZ_CHECK(reception.partial == (partialKept_ ? partial_ : std::nullopt),
                   "an unfinished reception names the partial file it kept");
        if (partialKept_)
            FUZZ_CHECK(fs::file_size(*partial_) == static_cast<std::uint64_t>(reception.received),
                       "the partial file kept holds the bytes counted");
    }

    // --- The model, after every step ---

    void check(bool files) override {
        if (files) {
            scratch().checkRoot();
            checkFolder();
            checkPlaces();
            verifyFile();
            const bool open = saving_ && !ended_;
            FUZZ_CHECK(openDescriptorsIn(scratch().receiveFolder()) == (open ? 1 : 0),
                       "the file is open exactly while the reception runs");
        }
        checkCompletion();
        checkFrames();
        FUZZ_CHECK(stream_.closed == receiver_->finished(), "the connection is closed exactly when the session ends");
        FUZZ_CHECK(!peerClosed_ || receiver_->finished(), "the peer's close ends the session");
    }

    // Nothing in the folder but the file being sent, whole (its bytes are
    // compared at the end), what was left there before the offer, the chosen
    // file and its partial, or a set's top folder once it was chosen
    // (checkPlaces tells when each may be there).
    void checkFolder() const {
        const fs::path folder = scratch().receiveFolder();
        forEachEntry(folder, [&](std::string_view name) {
            const fs::path path = folder / name;
            const bool chosen = path == chosen_ || path == partial_ ||
                                std::any_of(besides_.begin(), besides_.end(),
                                            [&](const Beside& beside) { return beside.path == path; });
            const bool setFolder =
                offer_ && offer_->isSet() && chosen_ && name == offer_->path.substr(0, offer_->path.find('/'));
            FUZZ_CHECK(name == "sending.bin" || chosen || setFolder, "files appear only at the chosen path");
        });
        struct stat info {};
        FUZZ_CHECK(::stat(scratch().beingSent().c_str(), &info) == 0 &&
                       static_cast<std::size_t>(info.st_size) == Scratch::beingSentBytes().size(),
                   "the file being sent stays as it is");
    }

    // Where the file is: its partial file beside the chosen path while it
    // comes (as planted until the reception opens), under the chosen name
    // once it is whole, and the partial gone then. Until then the chosen
    // path holds what it held before, and the partial files of other
    // versions of the file stay; what only looks like a partial of it stays
    // always.
    void checkPlaces() const {
        if (!chosen_ || !partial_) return;
        std::error_code error;
        if (completed_) {
            FUZZ_CHECK(!fs::exists(fs::symlink_status(*partial_, error)), "the partial file takes the chosen name");
        } else if (previous_) {
            FUZZ_CHECK(fs::is_regular_file(fs::symlink_status(*chosen_, error)) && readFile(*chosen_) == *previous_,
                       "the file the chosen path held stays as it was until the new one is whole");
        } else {
            FUZZ_CHECK(!fs::exists(fs::symlink_status(*chosen_, error)),
                       "the chosen path gets a file only once it is whole");
        }
        if (!saving_) {
            if (held_.empty())
                FUZZ_CHECK(!fs::exists(fs::symlink_status(*partial_, error)),
                           "no partial file is made before the reception opens");
            else
                FUZZ_CHECK(readFile(*partial_) == held_, "a partial file stays as it was until the reception opens");
        } else if (!ended_) {
            FUZZ_CHECK(fs::is_regular_file(fs::symlink_status(*partial_, error)),
                       "the bytes go into the partial file beside the chosen path");
        } else if (!completed_) {
            FUZZ_CHECK(fs::exists(fs::symlink_status(*partial_, error)) == partialKept_,
                       "a partial file removed at the end stays removed, one kept stays");
        }
        for (const Beside& beside : besides_) {
            const fs::file_status status = fs::symlink_status(beside.path, error);
            if (beside.stale && completed_)
                FUZZ_CHECK(!fs::exists(status), "a partial file of another version goes once the file is whole");
            else if (beside.folder)
                FUZZ_CHECK(fs::is_directory(status), "a folder that only looks like a partial file stays");
            else
                FUZZ_CHECK(fs::is_regular_file(status) && readFile(beside.path) == beside.path.filename().string(),
                           "what else is beside the chosen path stays as it is");
        }
    }

    // The file holds exactly the bytes held and those that followed the
    // offer (and the word on the held bytes), or after a Restart only those
    // that followed it, within the announced size and the limit; read as it
    // grows, and hashed.
    void verifyFile() {
        if (!saving_) return;
        const std::optional<Layout> layout = this->layout();
        if (layout && layout->restarted && !restarted_) {
            restarted_ = true;
            verified_ = 0;
            written_ = Hash();
        }
        if (ended_ && !completed_ && !partialKept_) return;  // removed at the end
        const fs::path file = completed_ ? *chosen_ : *partial_;
        FUZZ_CHECK(fs::is_regular_file(file), "the file received is there");
        const std::uint64_t size = fs::file_size(file);
        FUZZ_CHECK(size >= verified_, "the file never shrinks but at a Restart");
        FUZZ_CHECK(size <= static_cast<std::uint64_t>(offer_->size), "never more than the offer announced");
        FUZZ_CHECK(policy_ != Policy::AdmitWithLimit || size <= static_cast<std::uint64_t>(limit_),
                   "never more than the admitted limit");
        if (size == verified_) return;
        FUZZ_CHECK(layout.has_value(), "no byte is written before the sender said whose the held bytes are");
        const std::string added = readFile(file, verified_, size - verified_);
        FUZZ_CHECK(delivered().holds(layout->streamStart + verified_ - layout->fileStart, added),
                   "the file holds the bytes sent, in order");
        written_.update(added);
        verified_ = size;
    }

    // The digest frame the sender owes after the file, for these bytes.
    static std::string digestFrame(std::string_view digest) { return frame(3, bigEndian(0, 4) + std::string(digest)); }

    void checkCompletion() {
        const auto size = static_cast<std::uint64_t>(offer_ ? offer_->size : 0);
        const std::optional<Layout> layout = saving_ ? this->layout() : std::nullopt;
        if (completed_) {
            FUZZ_CHECK(verified_ == size, "a completed file has the announced size");
            FUZZ_CHECK(layout && delivered().holds(layout->streamStart + size - layout->fileStart,
                                                   digestFrame(written_.digest())),
                       "a completed file hashes to the digest the sender sent");
            FUZZ_CHECK(window_.last == "接收完成!", "a completed reception shows 接收完成!");
            if (!wholeChecked_) {
                wholeChecked_ = true;
                FUZZ_CHECK(sha256(readFile(*chosen_)) == written_.digest(),
                           "the chosen path holds the whole file received");
            }
        }
        if (unfinished_ && *unfinished_ != transfer::UnfinishedReason::Stopped)
            FUZZ_CHECK(window_.last.starts_with("接收失敗!"), "a reception that fails shows 接收失敗!");
        // The other way: the whole file and its right digest complete the
        // reception, unless it ended first for a sender that sent nothing
        // for the progress limit (the bytes after that are dropped).
        if (unfinished_ == transfer::UnfinishedReason::NoProgress) return;
        if (!saving_ || !layout || completed_ || peerClosed_ || rightDigestSent_) return;
        if (policy_ == Policy::AdmitWithLimit && limit_ < offer_->size) return;
        const std::uint64_t end = layout->streamStart + size - layout->fileStart;
        if (delivered().size() < end + fast::kHeaderSize + 36) return;
        Hash sent;
        sent.update(std::string_view(held_).substr(0, layout->fileStart));
        delivered().visit(layout->streamStart, size - layout->fileStart,
                          [&](std::string_view part) { sent.update(part); });
        rightDigestSent_ = delivered().holds(end, digestFrame(sent.digest()));
        FUZZ_CHECK(!*rightDigestSent_, "the whole file and its right digest complete the reception");
    }

    // The receiver's frames say what it reported: an answer to an offer it
    // took or declined, a verdict for a reception that ended other than by
    // the connection's end or a stop.
    void checkFrames() const {
        std::string expected;
        if (declined_)
            expected += frame(2, std::string(1, static_cast<char>(*declined_ == "busy" ? 3 : 2)) + bigEndian(0, 4));
        if (saving_) {
            const std::string heldDigest = held_.empty() ? std::string(32, '\0') : sha256(held_);
            expected += frame(2, "\x01" + bigEndian(1, 4) + bigEndian(held_.size(), 8) + heldDigest);
        }
        std::string_view rest = stream_.written;
        FUZZ_CHECK(rest.starts_with(expected), "the answer says whether the offer was taken");
        rest.remove_prefix(expected.size());
        std::optional<fast::VerdictCode> verdict;
        if (completed_) verdict = fast::VerdictCode::Ok;
        if (unfinished_ == transfer::UnfinishedReason::ContentDiffers) verdict = fast::VerdictCode::DigestMismatch;
        if (unfinished_ == transfer::UnfinishedReason::OverLimit) verdict = fast::VerdictCode::Other;
        if (unfinished_ == transfer::UnfinishedReason::WriteFailed) verdict = fast::VerdictCode::WriteError;
        if (!verdict) {
            FUZZ_CHECK(rest.empty(), "no verdict without a reception that ended so");
            return;
        }
        FUZZ_CHECK(rest.size() >= 6 && rest[0] == 4 && readBigEndian(rest.substr(1, 4)) == rest.size() - 5 &&
                       rest[5] == static_cast<char>(*verdict),
                   "one verdict, that tells how the reception ended");
    }

    const Dialog dialog_;
    const Policy policy_;
    const bool nonceAnswered_;
    const bool choicePending_;
    const std::int64_t limit_;
    const std::int64_t planted_;  // the most the partial file holds before the offer
    ReceiverStream stream_;
    std::optional<transfer::FastReceiver> receiver_;

    // A file or folder left beside the chosen path before the offer (its
    // name is a file's bytes).
    struct Beside {
        fs::path path;
        bool stale = false;   // a partial of another version of the file
        bool folder = false;  // a folder, not a file
    };

    std::optional<std::uint64_t> nonceAsked_;
    std::optional<OfferFacts> offer_;
    std::optional<fs::path> chosen_;
    std::optional<fs::path> partial_;      // the partial file for chosen_
    std::optional<std::string> previous_;  // what chosen_ held before the offer
    std::vector<Beside> besides_;
    std::string held_;                     // the bytes the partial held before the offer
    bool partialKept_ = false;             // an unfinished reception kept the partial
    bool wholeChecked_ = false;            // the completed file was read back whole
    bool restarted_ = false;               // the sender said Restart
    std::optional<std::string> declined_;  // the policy's reason, or "user"
    bool saving_ = false;
    bool ended_ = false;
    bool completed_ = false;
    std::optional<transfer::UnfinishedReason> unfinished_;
    std::uint64_t verified_ = 0;           // bytes of the file compared with the stream
    Hash written_;                         // and their digest
    std::optional<bool> rightDigestSent_;  // the stream holds the file and its right digest
};

// --- The sender ---

struct SourceFile {
    fs::path path;
    std::optional<std::string> bytes;  // nothing: it cannot be opened
    bool inSendFolder = true;
    // Read whole at opening, without a descriptor to hash its first bytes
    // from: bytes a receiver holds of it never count as its own.
    bool readWhole = false;
};

// Files of 0 and 1 bytes, one of several blocks, one of two pieces, one
// whose size says nothing of its contents, and one that is not there.
const std::vector<SourceFile>& sourceFiles() {
    static const std::vector<SourceFile> files = [] {
        const fs::path folder = scratch().sendFolder();
        std::vector<SourceFile> made;
        for (const std::size_t size :
             {std::size_t{0}, std::size_t{1}, std::size_t{5000}, transfer::FastSender::kPieceSize + 3}) {
            const fs::path path = folder / ("file" + std::to_string(size) + ".bin");
            writeFile(path, pattern(size, static_cast<unsigned>(size)));
            made.push_back({path, pattern(size, static_cast<unsigned>(size))});
        }
        made.push_back({"/proc/version", readFile("/proc/version"), false, true});
        made.push_back({folder / "missing.bin", std::nullopt});
        return made;
    }();
    return files;
}

// The offer a sender of `file` makes in `version`, built here from the
// format's description.
std::string expectedOffer(const SourceFile& file, std::uint64_t nonce, std::uint16_t version) {
    const std::string name = file.path.filename().string();
    const std::uint64_t size = file.bytes->size();
    return frame(1, bigEndian(version, 2) + bigEndian(0, 2) + bigEndian(nonce, 8) + bigEndian(size, 8) +
                        bigEndian(1, 4) + bigEndian(name.size(), 2) + name + bigEndian(size, 8) +
                        bigEndian(static_cast<std::uint64_t>(modificationTimeNs(file.path)), 8));
}

const std::string kAccepted = frame(2, "\x01" + bigEndian(1, 4) + std::string(40, '\0'));
// An accepted answer with any count of held bytes and any digest of them:
// the sender resumes after the held bytes when they are its own first ones.
const std::string kAcceptedAnyHeld = kAccepted.substr(0, fast::kHeaderSize + 5);
const std::string kDeclined = frame(2, "\x02" + bigEndian(0, 4));
const std::string kBusy = frame(2, "\x03" + bigEndian(0, 4));

// What an accepted answer of one entry asks of a sender whose file is
// `file`: nothing while the answer is not whole, or when it does not fit the
// file (the send then fails).
struct Resumption {
    std::uint64_t held = 0;  // the receiver's count
    bool ours = false;       // the held bytes are the file's first ones
};

std::optional<Resumption> resumptionAsked(const Delivered& stream, const SourceFile& file) {
    const std::size_t size = kAccepted.size();
    if (!stream.holds(0, kAcceptedAnyHeld) || stream.size() < size) return std::nullopt;
    const std::string answer = stream.copy(0, size);
    const std::uint64_t held = readBigEndian(std::string_view(answer).substr(kAcceptedAnyHeld.size(), 8));
    const std::string digest = answer.substr(kAcceptedAnyHeld.size() + 8);
    if (held > file.bytes->size() || (held == 0 && digest != std::string(32, '\0'))) return std::nullopt;
    const bool ours = held == 0 || (!file.readWhole && sha256(std::string_view(*file.bytes).substr(0, held)) == digest);
    return Resumption{held, ours};
}

// Whether the stream from `offset` holds a whole verdict of success.
bool holdsOkVerdict(const Delivered& stream, std::uint64_t offset) {
    if (stream.size() < offset + fast::kHeaderSize + 1) return false;
    const std::string header = stream.copy(offset, fast::kHeaderSize + 1);
    const std::uint64_t length = readBigEndian(header.substr(1, 4));
    if (header[0] != 4 || length < 1 || length > 1 + fast::kMaxReasonBytes || header[5] != 1) return false;
    if (stream.size() < offset + fast::kHeaderSize + length) return false;
    const std::string reason = stream.copy(offset + fast::kHeaderSize + 1, length - 1);
    return fuzz::isValidUtf8(reason) && reason.find('\0') == std::string::npos;
}

// The connection as the sender writes to it: every byte is compared with
// what the sender may send (its offer, the word on the held bytes, its file,
// the file's digest), and bytes go on only while there is room; what write()
// gets is held until then.
class SenderStream final : public transfer::FastStream {
public:
    SenderStream(std::string offer, std::string_view file, std::string digest, bool roomy)
        : offer_(std::move(offer)), file_(file), digest_(std::move(digest)), room_(roomy ? kAll : 0) {}

    // An answer accepted the file: after the offer come `word` (a Continue,
    // a Restart or nothing), the file from byte `skipped` on and its digest.
    void accept(std::string word, std::uint64_t skipped) {
        accepted_ = true;
        word_ = std::move(word);
        skipped_ = skipped;
    }

    void write(std::string_view bytes) override {
        FUZZ_CHECK(!closed, "nothing is written after the connection's close");
        take(bytes);
        held_ += bytes.size();
        carry();
    }
    std::size_t pending() const override { return held_; }
    std::size_t sendFileRange(int fd, std::int64_t offset, std::size_t length) override {
        FUZZ_CHECK(!closed, "nothing is written after the connection's close");
        FUZZ_CHECK(accepted_ && sent_ >= head() && offset == static_cast<std::int64_t>(skipped_ + sent_ - head()),
                   "the file goes on from its next byte");
        FUZZ_CHECK(static_cast<std::uint64_t>(offset) + length <= file_.size(), "a sender never sends beyond its file");
        if (held_ > 0) return 0;
        std::string bytes(std::min(length, room_), '\0');
        const ssize_t got = ::pread(fd, bytes.data(), bytes.size(), offset);
        FUZZ_CHECK(got == static_cast<ssize_t>(bytes.size()), "the descriptor given reads the file");
        take(bytes);
        if (room_ != kAll) room_ -= bytes.size();
        return bytes.size();
    }
    void close() override { closed = true; }

    // The connection takes `bytes` more, or everything from now on.
    void widen(std::optional<std::size_t> bytes) {
        room_ = bytes && room_ != kAll ? room_ + *bytes : kAll;
        carry();
    }

    std::uint64_t sent() const { return sent_; }
    std::uint64_t dataSent() const {
        return std::clamp<std::uint64_t>(sent_, head(), head() + file_.size() - skipped_) - head();
    }
    std::uint64_t total() const { return head() + file_.size() - skipped_ + digest_.size(); }

    bool closed = false;
    std::function<void()> onSent;

private:
    static constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();

    // What goes before the file's bytes.
    std::uint64_t head() const { return offer_.size() + word_.size(); }

    void take(std::string_view bytes) {
        FUZZ_CHECK(sent_ + bytes.size() <= total(), "a sender sends nothing beyond its offer, file and digest");
        if (sent_ + bytes.size() > offer_.size())
            FUZZ_CHECK(accepted_, "no byte after the offer goes before an accepted answer");
        for (std::size_t i = 0; i < bytes.size(); ++i)
            FUZZ_CHECK(bytes[i] == expectedAt(sent_ + i),
                       "a sender sends its offer, then its word on the held bytes, its file and its digest");
        sent_ += bytes.size();
        if (!bytes.empty() && onSent) onSent();
    }
    char expectedAt(std::uint64_t position) const {
        if (position < offer_.size()) return offer_[position];
        position -= offer_.size();
        if (position < word_.size()) return word_[position];
        position = position - word_.size() + skipped_;
        if (position < file_.size()) return file_[position];
        return digest_[position - file_.size()];
    }
    void carry() {
        const std::size_t moved = std::min(held_, room_);
        held_ -= moved;
        if (room_ != kAll) room_ -= moved;
    }

    const std::string offer_;
    const std::string_view file_;
    const std::string digest_;
    std::size_t room_;
    std::size_t held_ = 0;
    std::uint64_t sent_ = 0;
    bool accepted_ = false;
    std::string word_;
    std::uint64_t skipped_ = 0;  // the file's first bytes, held by the receiver and not sent
};

class SenderDrive final : public Drive {
public:
    SenderDrive(std::uint8_t settings, std::uint8_t nonce, std::string_view records)
        : Drive(records,
                transfer::FastSender::kPieceSize + fast::FrameDecoder::fromReceiver().maxBuffered() + kMemorySlack),
          file_(sourceFiles()[((settings >> 1) & 7) % sourceFiles().size()]),
          roomy_((settings & 0x10) == 0),
          answeredVersion_((settings & 0x20) != 0 ? 1 : fast::kVersion),
          version_(std::min(answeredVersion_, fast::kVersion)),
          nonce_(nonce * 0x9E3779B97F4A7C15ULL),
          stream_(file_.bytes ? expectedOffer(file_, nonce_, version_) : std::string(),
                  file_.bytes ? std::string_view(*file_.bytes) : std::string_view(),
                  file_.bytes ? frame(3, bigEndian(0, 4) + sha256(*file_.bytes)) : std::string(), roomy_),
          sender_(std::in_place, window_, stream_, clock_, transfer::singleFile(file_.path),
                  transfer::FastSender::Settings{.nonce = nonce_, .version = answeredVersion_}) {
        stream_.onSent = [this] { lastSentAt_ = clock_.now(); };
    }

private:
    transfer::FastSession& session() override { return *sender_; }

    void start() override {
        lastSentAt_ = clock_.now();
        sender_->start();
        if (!file_.bytes) {
            FUZZ_CHECK(sender_->finished() && sender_->outcome().result == transfer::SendOutcome::Result::Failed &&
                           stream_.sent() == 0 && window_.titles == 0,
                       "a file that cannot be opened fails the send before anything is offered or shown");
        } else {
            FUZZ_CHECK(window_.first == kSendingText + file_.path.filename().string(),
                       "the send shows the file's name");
        }
    }

    // Once the receiver's answer is whole, the stream learns what the
    // sender owes after its offer.
    void deliver(std::string_view bytes) override {
        if (file_.bytes && !answerRead_ && delivered().size() >= kAccepted.size()) {
            answerRead_ = true;
            resumption_ = resumptionAsked(delivered(), file_);
            if (resumption_ && (resumption_->held == 0 || version_ < 2)) {
                stream_.accept({}, resumption_->held);  // version 1 sends nothing of a file whose held bytes differ
            } else if (resumption_) {
                const std::uint8_t word =
                    static_cast<std::uint8_t>(resumption_->ours ? fast::FrameType::Continue : fast::FrameType::Restart);
                stream_.accept(frame(word, bigEndian(0, 4)), resumption_->ours ? resumption_->held : 0);
            }
        }
        Drive::deliver(bytes);
    }

    static bool isFormatError(const std::exception_ptr& error) {
        try {
            if (error) std::rethrow_exception(error);
        } catch (const fast::FormatError&) {
            return true;
        } catch (...) {
        }
        return false;
    }

    // Held bytes that are not the file's own, which a sender of version 1
    // cannot start over.
    bool heldBytesDifferForVersion1() const { return resumption_ && !resumption_->ours && version_ < 2; }

    void room(std::optional<std::size_t> bytes) override { stream_.widen(bytes); }

    void finish() override {
        sender_.reset();
        FUZZ_CHECK(openDescriptorsIn(scratch().sendFolder()) == 0, "an ended send leaves no file open");
    }

    void check(bool files) override {
        // The file is opened for its size while the offer is made, and again
        // once the answer accepts it: never more than once, never after the end.
        const bool mayBeOpen = !sender_->finished() && file_.inSendFolder;
        FUZZ_CHECK(stream_.closed == sender_->finished(), "the connection is closed exactly when the send ends");
        if (files)
            FUZZ_CHECK(openDescriptorsIn(scratch().sendFolder()) <= (mayBeOpen ? 1 : 0),
                       "the file is open at most once, and only while the send runs");
        FUZZ_CHECK(sender_->outcome().bytesSent == static_cast<std::int64_t>(stream_.dataSent()),
                   "the bytes counted are the file's bytes sent");
        FUZZ_CHECK(!peerClosed_ || sender_->finished(), "the peer's close ends the send");
        if (heldBytesDifferForVersion1())
            FUZZ_CHECK(sender_->finished() && stream_.dataSent() == 0,
                       "with version 1 held bytes that differ end the send before any byte of the file");
        checkPromptOutcome();
        if (sender_->finished() && file_.bytes) checkOutcome();
    }

    void checkOutcome() {
        using Result = transfer::SendOutcome::Result;
        const transfer::SendOutcome& outcome = sender_->outcome();
        // Ended at the offer: no answer was taken.
        const bool atOffer = outcome.step == transfer::SendStep::Offer && stream_.sent() > 0;
        if (atOffer && outcome.result == Result::Failed && isFormatError(outcome.error))
            FUZZ_CHECK(sender_->offerUnheard(), "bytes that are not our frames before any answer took no offer");
        if (sender_->offerUnheard()) {
            FUZZ_CHECK(
                atOffer && !resumption_ && (outcome.result == Result::Unanswered || isFormatError(outcome.error)),
                "only a close or broken bytes before any answer leave the send to the classic protocol");
            FUZZ_CHECK(window_.last == window_.first, "a send left to the classic protocol keeps its title");
            return;
        }
        FUZZ_CHECK(window_.last == (outcome.completed() ? "傳送完成!" : "傳送失敗!"),
                   "the last title tells the outcome");
        switch (outcome.result) {
            case Result::Completed:
                FUZZ_CHECK(stream_.sent() == stream_.total(), "a completed send sent the whole file and its digest");
                FUZZ_CHECK(resumption_ && holdsOkVerdict(delivered(), kAccepted.size()),
                           "a send completes only after an accepted answer and a verdict of success");
                break;
            case Result::Refused:
                FUZZ_CHECK(delivered().holds(0, kDeclined) || delivered().holds(0, kBusy),
                           "only a refusal refuses a send");
                break;
            case Result::Unanswered:
                FUZZ_CHECK(peerClosed_ || clock_.now() - lastSentAt_ > transfer::FastLimits{}.progress,
                           "a send gives up only when the connection closed or nothing went out for its limit");
                break;
            case Result::Failed:
                FUZZ_CHECK(outcome.error != nullptr, "a failed send says why");
                try {
                    std::rethrow_exception(outcome.error);
                } catch (const transfer::HeldBytesDiffer&) {
                    FUZZ_CHECK(heldBytesDifferForVersion1(), "only version 1 fails for held bytes that differ");
                } catch (...) {
                }
                break;
            case Result::NotStarted:
                FUZZ_CHECK(false, "a started send has an outcome");
        }
    }

    // With room for everything and nothing but the stream so far, an accepted
    // answer and a verdict of success complete the send, whatever bytes the
    // receiver held (but for version 1 and bytes that are not the file's),
    // and a refusal refuses it.
    void checkPromptOutcome() const {
        if (!roomy_ || !onlyBytesSoFar_ || !file_.bytes) return;
        if (resumption_ && !heldBytesDifferForVersion1() && holdsOkVerdict(delivered(), kAccepted.size()))
            FUZZ_CHECK(sender_->outcome().completed(), "an accepted answer and a verdict of success complete the send");
        if (delivered().holds(0, kDeclined) || delivered().holds(0, kBusy))
            FUZZ_CHECK(sender_->outcome().result == transfer::SendOutcome::Result::Refused,
                       "a refusal refuses the send");
    }

    const SourceFile& file_;
    const bool roomy_;
    const std::uint16_t answeredVersion_;  // the receiver's probe answer's
    const std::uint16_t version_;          // the one spoken
    const std::uint64_t nonce_;
    SenderStream stream_;
    std::optional<transfer::FastSender> sender_;
    transfer::Clock::time_point lastSentAt_{};
    bool answerRead_ = false;
    std::optional<Resumption> resumption_;  // what the whole answer asked, when it fits the file
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::string_view records(reinterpret_cast<const char*>(data) + 2, size - 2);
    if ((data[0] & 1) == 0) {
        scratch().prepareReception();
        ReceiverDrive(data[0], data[1], records).run();
    } else {
        sourceFiles();  // made once, before any memory is counted
        SenderDrive(data[0], data[1], records).run();
    }
    return 0;
}
