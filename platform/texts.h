// The platform layer's own texts for the user (Traditional Chinese).
#pragma once

#include <cstring>
#include <string>

namespace platform::texts {

// Why the endpoint could not bind its port: `error` is the bind's errno.
inline std::string portUnavailable(int port, int error) {
    return "無法使用 UDP 連接埠 " + std::to_string(port) + "(" + std::strerror(error) +
           "),它已被另一個程式或本程式的另一份使用。";
}

}  // namespace platform::texts
