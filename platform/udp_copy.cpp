#include "platform/udp_copy.h"

namespace {

transfer::SendSettings sendSettings(const UdpCopy::Settings& settings) {
    transfer::SendSettings send;
    send.remotePort = settings.remotePort;
    send.decimalSeparator = settings.decimalSeparator;
    send.failWhenRefused = settings.failWhenRefused;
    return send;
}

}  // namespace

UdpCopy::UdpCopy(EventPump& pump, transfer::WindowOps& window, const Settings& settings,
                 std::optional<transfer::RunningCopy::Receiving> receiving)
    : endpoint_(pump, settings.localPort, settings.resolveHostName),
      core_(window, endpoint_, clock_, sendSettings(settings), receiving) {
    endpoint_.RemotePort = settings.remotePort;
    endpoint_.setOnDataReceived(
        [this](int numberBytes, const std::string& fromIP, int port) { dataReceived(numberBytes, fromIP, port); });
}

void UdpCopy::dataReceived(int numberBytes, const std::string& fromIP, int port) {
    if (!onFailure_) return core_.dataReceived(numberBytes, fromIP, port);
    try {
        core_.dataReceived(numberBytes, fromIP, port);
    } catch (...) {
        onFailure_(std::current_exception());
    }
}
