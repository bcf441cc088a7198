// The start of a TLS connection between two copies, before the transfer's
// own frames: the short code's three frames (wire.h, short_code.h), and on
// the accepting side the Offer that follows, read whole and kept, so that the
// receiving user is asked about the peer with an offer in hand and the
// receiver then reads the same bytes as if it had been there from the start.
//
// It runs as the connection's session until it is done; its owner then
// attaches the transfer's session. Nothing here knows TLS: the handshake's
// binding and the nonce come from the owner.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "transfer/clock.h"
#include "transfer/fast/session.h"
#include "transfer/fast/short_code.h"
#include "transfer/fast/wire.h"

namespace transfer {

class CodeOpening final : public FastSession {
public:
    enum class Role { Connecting, Accepting };
    struct Settings {
        Role role = Role::Connecting;
        fast::CodeBinding binding;
        fast::CodeNonce nonce{};  // fresh random bytes
        // The code frames must all have come by then.
        Clock::time_point deadline{};
        // The accepting side then waits this long for the Offer, while the
        // sending user compares the code.
        std::chrono::milliseconds offerWait{kOfferAnswerWait};
    };

    // `done` is called once, when the opening has succeeded or failed, at the
    // end of the call that settled it; what it raises goes on to the caller.
    CodeOpening(FastStream& stream, Clock& clock, Settings settings, std::function<void()> done = {});

    // The connecting side sends its commitment.
    void start();

    void bytesArrived(std::string_view& bytes) override;
    void connectionClosed() override;
    void checkDeadline() override;
    bool finished() const override { return state_ == State::Done || state_ == State::Failed; }

    bool succeeded() const noexcept { return state_ == State::Done; }
    // The code both users compare, once succeeded.
    const std::string& code() const noexcept { return code_; }
    // The accepting side: the nonce the Offer named, and every byte read after
    // the code frames (the Offer's, and none past it), for the receiver.
    std::optional<std::uint64_t> offerNonce() const noexcept { return offerNonce_; }
    std::string takeFollowing() { return std::move(following_); }

private:
    enum class State { Exchanging, ReadingOffer, Done, Failed };

    void takeCodeFrame(std::string_view& bytes);
    void readOffer(std::string_view& bytes);
    void settle(State state);
    void tellIfSettled();
    void fail();

    FastStream& stream_;
    Clock& clock_;
    Role role_;
    std::chrono::milliseconds offerWait_;
    Clock::time_point deadline_;
    std::function<void()> done_;
    std::variant<fast::ConnectingCode, fast::AcceptingCode> codes_;
    fast::CodeFrameReader reader_;
    fast::FrameDecoder offerDecoder_ = fast::FrameDecoder::fromSender();
    State state_ = State::Exchanging;
    std::string code_;
    std::string following_;
    std::optional<std::uint64_t> offerNonce_;
};

}  // namespace transfer
