// What both commands do as they start: tell a problem with their arguments,
// and make the running copy they work with.
#pragma once

#include <optional>
#include <string>

#include "cli/commands.h"
#include "cli/console.h"
#include "cli/peer_trust.h"
#include "cli/terminal_window.h"
#include "platform/event_pump.h"
#include "platform/network_copy.h"

namespace cli {

// What the console prints for these options: the live line where standard
// error is a terminal (progress goes there, never into standard output),
// unless quiet, or wherever --progress asks for it.
ConsoleSettings consoleSettings(const CommonOptions& options);

// Prints `text`, a problem with the command's arguments; kExitUsage.
int usageError(Console& console, const std::string& text);

// The event processing, the terminal as the copy's window, and the running
// copy a command works with.
struct CommandCopy {
    // Binds the copy's endpoint to options.port and sends to
    // options.peerPort. Errors that reach the main loop are printed; so is
    // why the port cannot be bound, when it cannot. Without `receiving` the
    // copy only sends. A request the system refuses ends a send at once.
    // With options.discovery a receiving copy announces itself (named
    // options.name), and any copy may look for the others.
    CommandCopy(Console& console, const CommonOptions& options,
                std::optional<transfer::RunningCopy::Receiving> receiving);

    // Without its port a command can neither receive nor hear replies.
    bool bound() noexcept { return copy.endpoint().bindError() == 0; }
    // The key file or the pinned peers' file was refused (its error has been
    // printed): the command ends, with kExitKeyFileRefused, rather than run
    // without the fast mode the user expects.
    bool keyFileRefused() const noexcept { return !copy.secureError().empty(); }

    EventPump pump;  // made first: the endpoint registers with it
    TerminalWindow window;
    ConsoleTrust trust;
    NetworkCopy copy;
};

}  // namespace cli
