// The installation's key file and the pinned peers' file, on real files: what
// is made, what is taken again, and what is refused and left as it is.
#include "platform/tls/identity.h"
#include "platform/tls/peer_trust.h"
#include "platform/tls/pins.h"
#include "platform/tls/texts.h"

#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace texts = platform::tls::texts;
using platform::tls::Fingerprint;
using platform::tls::Identity;
using platform::tls::Pin;
using platform::tls::PinStore;
using test_support::readFile;
using test_support::writeFile;

namespace {

mode_t modeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode;
}

uid_t nobody() {
    const passwd* entry = ::getpwnam("nobody");
    return entry ? entry->pw_uid : 65534;
}

// Runs `operation` and checks that it raises InOutError whose text names the
// file and says why.
void expectRefused(const std::function<void()>& operation, const fs::path& path, const std::string& why) {
    try {
        operation();
        ADD_FAILURE() << "not refused, expected: " << why;
    } catch (const transfer::InOutError& error) {
        EXPECT_EQ(std::string(error.what()), texts::refusedFile(path.string(), why));
    }
}

class TlsIdentity : public test_support::ScratchFolderTest {
protected:
    // A folder the program has never used, as on a first start.
    const fs::path config_ = folder_ / "config" / "udpfiletransfer";
    const fs::path keyFile_ = config_ / Identity::kFileName;
};

TEST_F(TlsIdentity, MadeOnceWithMode0600AndTakenAgain) {
    const Identity first = Identity::loadOrCreate(config_);
    EXPECT_EQ(modeOf(config_) & 07777, 0700u);
    EXPECT_EQ(modeOf(keyFile_) & 07777, 0600u);
    EXPECT_TRUE(S_ISREG(modeOf(keyFile_)));
    const std::string pem = readFile(keyFile_);
    EXPECT_NE(pem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    EXPECT_NE(pem.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    EXPECT_EQ(EVP_PKEY_id(first.key()), EVP_PKEY_ED25519);

    const Identity again = Identity::loadOrCreate(config_);
    EXPECT_EQ(again.fingerprint(), first.fingerprint());
    EXPECT_EQ(readFile(keyFile_), pem);
    // Only the key file is left in the folder, no temporary one.
    EXPECT_EQ(std::distance(fs::directory_iterator(config_), fs::directory_iterator()), 1);
}

// The window and the command line started at once: one key wins, and both
// end up with it.
TEST_F(TlsIdentity, CopiesStartingTogetherShareOneKey) {
    for (int round = 0; round < 10; ++round) {
        const fs::path folder = folder_ / std::to_string(round);
        std::vector<std::optional<Fingerprint>> seen(4);
        std::vector<std::thread> copies;
        for (auto& fingerprint : seen)
            copies.emplace_back([&] { fingerprint = Identity::loadOrCreate(folder).fingerprint(); });
        for (auto& copy : copies) copy.join();
        for (const auto& fingerprint : seen) EXPECT_EQ(fingerprint, Identity::loadOrCreate(folder).fingerprint());
    }
}

// Each file that is not safely this user's key is refused with the reason,
// and left exactly as it was: the user may want it back.
TEST_F(TlsIdentity, UnsafeOrDamagedKeyFilesAreRefusedAndKept) {
    // A real key file of another installation, to build the cases from.
    const fs::path other = folder_ / "other";
    Identity::loadOrCreate(other);
    const std::string pem = readFile(other / Identity::kFileName);
    const std::string certificate = pem.substr(pem.find("-----BEGIN CERTIFICATE-----"));
    const fs::path third = folder_ / "third";
    Identity::loadOrCreate(third);
    const std::string thirdPem = readFile(third / Identity::kFileName);
    const std::string thirdKey = thirdPem.substr(0, thirdPem.find("-----BEGIN CERTIFICATE-----"));

    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        std::string why;
    };
    const auto privateFile = [](const fs::path& path, const std::string& bytes) {
        writeFile(path, bytes);
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    };
    const std::vector<Case> cases = {
        {"not PEM", [&](const fs::path& p) { privateFile(p, "not a key\n"); }, texts::kDamaged},
        {"empty", [&](const fs::path& p) { privateFile(p, ""); }, texts::kDamaged},
        {"cut short", [&](const fs::path& p) { privateFile(p, pem.substr(0, pem.size() - 40)); }, texts::kDamaged},
        {"certificate alone", [&](const fs::path& p) { privateFile(p, certificate); }, texts::kDamaged},
        {"key of another certificate", [&](const fs::path& p) { privateFile(p, thirdKey + certificate); },
         texts::kKeyMismatch},
        {"too large", [&](const fs::path& p) { privateFile(p, pem + std::string(Identity::kMaxFileSize, '\n')); },
         texts::kTooLarge},
        {"group-readable",
         [&](const fs::path& p) {
             privateFile(p, pem);
             ::chmod(p.c_str(), 0640);
         },
         texts::kOpenToOthers},
        {"writable by others",
         [&](const fs::path& p) {
             privateFile(p, pem);
             ::chmod(p.c_str(), 0602);
         },
         texts::kOpenToOthers},
        {"another user's",
         [&](const fs::path& p) {
             privateFile(p, pem);
             ASSERT_EQ(::chown(p.c_str(), nobody(), static_cast<gid_t>(-1)), 0);
         },
         texts::kForeignOwner},
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, texts::kNotRegularFile},
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }, texts::kNotRegularFile},
        {"a link to a good key", [&](const fs::path& p) { fs::create_symlink(other / Identity::kFileName, p); },
         texts::kNotRegularFile},
    };
    for (const Case& planted : cases) {
        SCOPED_TRACE(planted.name);
        const fs::path folder = folder_ / "cases" / planted.name;
        fs::create_directories(folder);
        ::chmod(folder.c_str(), 0700);
        const fs::path path = folder / Identity::kFileName;
        planted.plant(path);
        const mode_t mode = modeOf(path);
        const std::string bytes = S_ISREG(mode) ? readFile(path) : std::string();
        expectRefused([&] { Identity::loadOrCreate(folder); }, path, planted.why);
        EXPECT_EQ(modeOf(path), mode);
        if (S_ISREG(mode)) {
            EXPECT_EQ(readFile(path), bytes);
        }
    }
}

// A folder where others may write could have its key swapped under it.
TEST_F(TlsIdentity, AFolderOthersCanWriteIsRefused) {
    fs::create_directories(config_);
    ::chmod(config_.c_str(), 0777);
    expectRefused([&] { Identity::loadOrCreate(config_); }, config_, texts::kFolderOpenToOthers);
    EXPECT_FALSE(fs::exists(keyFile_));
}

// --- The pinned peers ---

class TlsPins : public TlsIdentity {
protected:
    const fs::path pinFile_ = config_ / PinStore::kFileName;

    static Pin peer(std::uint8_t tag, std::string name = "laptop") {
        Fingerprint fingerprint{};
        fingerprint.fill(tag);
        return {fingerprint, std::move(name), "192.168.1." + std::to_string(tag),
                std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000 + tag))};
    }
};

TEST_F(TlsPins, PinnedLookedUpAndForgottenAcrossStores) {
    EXPECT_FALSE(PinStore(config_).lookup(peer(1).fingerprint));
    PinStore(config_).pin(peer(1, "書房的電腦"));
    PinStore(config_).pin(peer(2));
    EXPECT_EQ(modeOf(pinFile_) & 07777, 0600u);

    // A second store (the command line beside the window) sees both, and
    // pinning a known peer again gives it its new hints in place of the old.
    PinStore other(config_);
    EXPECT_EQ(other.lookup(peer(1).fingerprint), peer(1, "書房的電腦"));
    other.pin(peer(2, "renamed"));
    EXPECT_EQ(other.all(), (std::vector<Pin>{peer(1, "書房的電腦"), peer(2, "renamed")}));

    PinStore(config_).forget(peer(1).fingerprint);
    PinStore(config_).forget(peer(9).fingerprint);
    EXPECT_EQ(other.all(), std::vector<Pin>{peer(2, "renamed")});
    EXPECT_EQ(std::distance(fs::directory_iterator(config_), fs::directory_iterator()), 1);
}

TEST_F(TlsPins, BoundedInCountAndHints) {
    PinStore store(config_);
    EXPECT_TRUE(store.all().empty());  // makes the folder
    // A full list, written as the store writes it (a thousand renames would
    // only make the test slow), then one more.
    std::string text = "udpfiletransfer pinned peers 1\n";
    for (std::size_t i = 0; i < PinStore::kMaxPins; ++i) {
        Pin pin = peer(0, std::string(PinStore::kMaxHint, 'n'));
        pin.fingerprint[0] = static_cast<std::uint8_t>(i);
        pin.fingerprint[1] = static_cast<std::uint8_t>(i >> 8);
        text += transfer::toHex(pin.fingerprint) + "\t1700000000\t" + pin.nameHint + "\t" + pin.addressHint + "\n";
    }
    writeFile(pinFile_, text);
    ::chmod(pinFile_.c_str(), 0600);
    EXPECT_EQ(store.all().size(), PinStore::kMaxPins);
    test_support::expectInOutError([&] { store.pin(peer(0xFF)); }, transfer::io_code::AccessDenied,
                                   texts::kTooManyPins);

    // A hint the file could not hold back as it was is not kept.
    store.forget(store.all().front().fingerprint);
    for (const std::string& hint :
         {std::string(PinStore::kMaxHint + 1, 'n'), std::string("two\nlines"), std::string("a\ttab")})
        test_support::expectInOutError([&] { store.pin(peer(0xFE, hint)); }, transfer::io_code::AccessDenied,
                                       texts::kBadHint);
    EXPECT_EQ(store.all().size(), PinStore::kMaxPins - 1);
}

// Says yes to every new peer, as a user who compared the codes.
class TrustingUser final : public platform::tls::PeerTrust {
public:
    bool confirmNewPeer(const std::string&, const Fingerprint&, const std::string&) override { return true; }
    bool allowUnencrypted(const std::string&, const Pin&, platform::tls::PlainReason) override { return false; }
};

// A new peer is pinned with the name heard for its address and key (the
// copies found nearby); a name the file could not hold is left out, and the
// key is pinned all the same.
TEST_F(TlsPins, ANewPeerIsPinnedWithTheNameHeardForItsKey) {
    TrustingUser user;
    platform::tls::SecurePeers peers(config_, user);
    std::vector<std::pair<std::string, Fingerprint>> asked;
    std::string heard = "客廳電腦";
    peers.setNameHints([&](const std::string& address, const Fingerprint& key) {
        asked.emplace_back(address, key);
        return heard;
    });
    ASSERT_TRUE(peers.confirmNewPeer("123456", peer(1).fingerprint, "10.0.0.5"));
    EXPECT_EQ(asked, (std::vector<std::pair<std::string, Fingerprint>>{{"10.0.0.5", peer(1).fingerprint}}));
    EXPECT_EQ(PinStore(config_).lookup(peer(1).fingerprint)->nameHint, "客廳電腦");
    for (const std::string& hint : {std::string(PinStore::kMaxHint + 1, 'n'), std::string("two\nlines")}) {
        heard = hint;
        ASSERT_TRUE(peers.confirmNewPeer("123456", peer(2).fingerprint, "10.0.0.6"));
        EXPECT_EQ(PinStore(config_).lookup(peer(2).fingerprint)->nameHint, "");
    }
}

TEST_F(TlsPins, DamagedOrUnsafeFilesAreRefusedAndKept) {
    PinStore(config_).pin(peer(1));
    const std::string good = readFile(pinFile_);
    const std::string line = good.substr(good.find('\n') + 1);
    const std::vector<std::tuple<const char*, std::string, mode_t, std::string>> cases = {
        {"another kind of file", "[General]\nhosts=1\n", 0600, texts::kDamaged},
        {"line cut short", good.substr(0, good.size() - 1), 0600, texts::kDamaged},
        {"fingerprint not hexadecimal", good + std::string(64, 'g') + "\t1\t\t\n", 0600, texts::kDamaged},
        {"upper-case fingerprint", good + std::string(64, 'A') + "\t1\t\t\n", 0600, texts::kDamaged},
        {"a field too many", good + line.substr(0, line.size() - 1) + "\tmore\n", 0600, texts::kDamaged},
        {"negative time", good + std::string(64, 'a') + "\t-5\t\t\n", 0600, texts::kDamaged},
        {"readable by others", good, 0644, texts::kOpenToOthers},
    };
    for (const auto& [name, text, mode, why] : cases) {
        SCOPED_TRACE(name);
        writeFile(pinFile_, text);
        ::chmod(pinFile_.c_str(), mode);
        expectRefused([&] { PinStore(config_).lookup(peer(1).fingerprint); }, pinFile_, why);
        expectRefused([&] { PinStore(config_).pin(peer(2)); }, pinFile_, why);
        EXPECT_EQ(readFile(pinFile_), text);
    }
    writeFile(pinFile_, good);
    ::chmod(pinFile_.c_str(), 0600);
    ASSERT_EQ(::chown(pinFile_.c_str(), nobody(), static_cast<gid_t>(-1)), 0);
    expectRefused([&] { PinStore(config_).forget(peer(1).fingerprint); }, pinFile_, texts::kForeignOwner);
}

}  // namespace
