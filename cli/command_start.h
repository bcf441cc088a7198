// What both commands do as they start: tell a problem with their arguments,
// and make the event processing and the UDP endpoint they run on.
#pragma once

#include <string>

#include "cli/commands.h"
#include "cli/console.h"
#include "platform/event_pump.h"
#include "platform/tnmudp.h"

namespace cli {

// Prints `text`, a problem with the command's arguments; kExitUsage.
int usageError(Console& console, const std::string& text);

// The event processing and the UDP endpoint a command runs on.
struct CommandEndpoint {
    // Binds the endpoint to options.port and sends to options.peerPort.
    // Errors that reach the main loop are printed; so is why the port cannot
    // be bound, when it cannot.
    CommandEndpoint(Console& console, const CommonOptions& options);

    // Without its port a command can neither receive nor hear replies.
    bool bound() const noexcept { return endpoint.bindError() == 0; }

    EventPump pump;  // made first: the endpoint registers with it
    TNMUDP endpoint;
};

}  // namespace cli
