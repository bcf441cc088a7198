#include "cli/command_start.h"

#include <cstring>
#include <string>

namespace cli {

int usageError(Console& console, const std::string& text) {
    console.error(text);
    return kExitUsage;
}

CommandEndpoint::CommandEndpoint(Console& console, const CommonOptions& options)
    : pump([&console](const std::string& text) { console.error(text); }), endpoint(pump, options.port) {
    endpoint.RemotePort = options.peerPort;
    if (!bound())
        console.error("無法使用 UDP 連接埠 " + std::to_string(options.port) + "(" +
                      std::strerror(endpoint.bindError()) + "),它已被另一個程式使用。");
}

}  // namespace cli
