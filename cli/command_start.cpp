#include "cli/command_start.h"

#include <unistd.h>

#include <exception>

#include "platform/texts.h"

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

NetworkCopy::Settings copySettings(const CommonOptions& options, platform::tls::PeerTrust& trust) {
    NetworkCopy::Settings settings;
    settings.trust = &trust;
    settings.localPort = options.port;
    settings.remotePort = options.peerPort;
    settings.failWhenRefused = true;
    settings.fastMode = !options.classic;
    settings.discovery.enabled = options.discovery;
    settings.discovery.name = options.name;
    return settings;
}

}  // namespace

CommandCopy::CommandCopy(Console& console, const CommonOptions& options,
                         std::optional<transfer::RunningCopy::Receiving> receiving)
    : pump([&console](const std::string& text) { console.error(text); }),
      window(console, pump),
      trust(console, options.trust),
      copy(pump, window, copySettings(options, trust), receiving) {
    if (!bound()) console.error(platform::texts::portUnavailable(options.port, copy.endpoint().bindError()));
    if (keyFileRefused()) console.error(copy.secureError());
}

}  // namespace cli
