#include "cli/command_start.h"

#include <unistd.h>

#include <exception>

#include "platform/texts.h"
#include "platform/tls/identity.h"

namespace cli {

ConsoleSettings consoleSettings(const CommonOptions& options) {
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    return {options.json, options.quiet, options.progress || (terminal && !options.quiet)};
}

int usageError(Console& console, const std::string& text) {
    console.error(text);
    return kExitUsage;
}

namespace {

// The key's fingerprint, as the hint a receiving copy announces; none when
// the key cannot be loaded (the secure connection then says why).
std::string fingerprintHint() {
    try {
        const auto identity = platform::tls::Identity::loadOrCreate(platform::tls::Identity::defaultFolder());
        return transfer::toHex(identity.fingerprint());
    } catch (const std::exception&) {
        return {};
    }
}

NetworkCopy::Settings copySettings(const CommonOptions& options, bool receives, platform::tls::PeerTrust& trust) {
    NetworkCopy::Settings settings;
    settings.trust = &trust;
    settings.localPort = options.port;
    settings.remotePort = options.peerPort;
    settings.failWhenRefused = true;
    settings.fastMode = !options.classic;
    settings.discovery.enabled = options.discovery;
    settings.discovery.name = options.name;
    if (options.discovery && receives) settings.discovery.fingerprintHex = fingerprintHint();
    return settings;
}

}  // namespace

CommandCopy::CommandCopy(Console& console, const CommonOptions& options,
                         std::optional<transfer::RunningCopy::Receiving> receiving)
    : pump([&console](const std::string& text) { console.error(text); }),
      window(console, pump),
      trust(console, options.trust),
      copy(pump, window, copySettings(options, receiving.has_value(), trust), receiving) {
    if (!bound()) console.error(platform::texts::portUnavailable(options.port, copy.endpoint().bindError()));
    if (keyFileRefused()) console.error(copy.secureError());
}

}  // namespace cli
