#include "transfer/running_copy.h"

#include <array>

#include "transfer/discovery/wire.h"
#include "transfer/wire.h"

namespace transfer {

RunningCopy::RunningCopy(WindowOps& window, EndpointOps& endpoint, Clock& clock, SendSettings settings,
                         std::optional<Receiving> receiving)
    : endpoint_(endpoint),
      answerAtSource_(receiving && receiving->answerAtSource),
      probes_(window, endpoint, clock,
              settings.newNonce ? settings.newNonce : std::function<std::uint64_t()>([] { return std::uint64_t{0}; })),
      sender_(window, endpoint, clock, probes_, std::move(settings)) {
    if (receiving)
        receiver_ = std::make_unique<ReceivingSide>(window, endpoint, receiving->policy, receiving->events, clock,
                                                    [this] { return sender_.fileBeingSent(); });
}

void RunningCopy::dataReceived(int numberBytes, const std::string& fromIP, int port) {
    // The first kReceiveBufferSize bytes of the datagram; what a longer one
    // loses is said beside that constant.
    std::array<char, wire::kReceiveBufferSize> buffer{};
    const int n = endpoint_.read(buffer);
    if (n < 2) return;  // too short, or a failed read
    const std::string_view datagram(buffer.data(), static_cast<std::size_t>(n));
    switch (wire::classify(datagram)) {
        case wire::Kind::Ack:
            replyReceived(Reply::Accepted, fromIP);
            break;
        case wire::Kind::Refusal:
            replyReceived(Reply::Refused, fromIP);
            break;
        default:
            if (datagram.starts_with(discovery::kQueryTag) || datagram.starts_with(discovery::kAnswerTag)) {
                discoveryDatagram(datagram, fromIP, port);
                break;
            }
            if (probes_.datagramReceived(datagram, fromIP, port)) break;
            if (!receiver_) break;
            if (answerAtSource_) endpoint_.setRemoteHost(fromIP);
            // A copy of ours that probed lately takes its answers at its
            // source, whatever the IP box says; a classic peer where it always did.
            receiver_->datagramReceived(datagram, static_cast<std::size_t>(std::max(numberBytes, n)),
                                        Source{fromIP, port},
                                        probes_.answeredProbeFrom(fromIP) ? AnswerTo::Source : AnswerTo::RemoteHost);
            break;
    }
}

void RunningCopy::discoveryDatagram(std::string_view datagram, const std::string& fromIP, int port) {
    if (discovery_ == nullptr) return;
    if (const auto answer = discovery_->datagramReceived(datagram, fromIP)) endpoint_.sendTo(fromIP, port, *answer);
    if (discoveryHeard_) discoveryHeard_();
}

// Only a reply from the host this copy last sent to answers its request.
void RunningCopy::replyReceived(Reply reply, const std::string& fromIP) {
    if (endpoint_.lastDestination() == fromIP) sender_.replyArrived(reply);
}

}  // namespace transfer
