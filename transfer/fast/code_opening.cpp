#include "transfer/fast/code_opening.h"

#include <utility>

namespace transfer {

namespace {

fast::CodeFrameType firstExpected(CodeOpening::Role role) {
    return role == CodeOpening::Role::Connecting ? fast::CodeFrameType::Nonce : fast::CodeFrameType::Commitment;
}

}  // namespace

CodeOpening::CodeOpening(FastStream& stream, Clock& clock, Settings settings, std::function<void()> done)
    : stream_(stream),
      clock_(clock),
      role_(settings.role),
      offerWait_(settings.offerWait),
      deadline_(settings.deadline),
      done_(std::move(done)),
      codes_(settings.role == Role::Connecting
                 ? decltype(codes_)(fast::ConnectingCode(settings.binding, settings.nonce))
                 : decltype(codes_)(fast::AcceptingCode(settings.binding, settings.nonce))),
      reader_(firstExpected(settings.role)) {}

void CodeOpening::start() {
    if (role_ != Role::Connecting || state_ != State::Exchanging) return;
    stream_.write(
        fast::encodeCodeFrame(fast::CodeFrameType::Commitment, std::get<fast::ConnectingCode>(codes_).commitment()));
}

void CodeOpening::bytesArrived(std::string_view& bytes) {
    try {
        while (!bytes.empty() && !finished()) {
            if (state_ == State::Exchanging)
                takeCodeFrame(bytes);
            else
                readOffer(bytes);
        }
    } catch (const Exception&) {
        // A broken frame or a reveal that is not what was committed to: the
        // peer is not playing by the rules, and nothing is shown to the user.
        fail();
    }
    // Bytes past the end belong to no one: the connecting side's peer sends
    // nothing until it has read the Offer.
    bytes = {};
    // Outside the catch: what the owner does next (the receiver reading the
    // offer) fails in its own right, not as the opening.
    tellIfSettled();
}

void CodeOpening::connectionClosed() {
    fail();
    tellIfSettled();
}

// The connecting side reads the nonce and answers with its reveal; the
// accepting side reads the commitment, answers with its nonce, then checks
// the reveal.
void CodeOpening::takeCodeFrame(std::string_view& bytes) {
    const auto body = reader_.feed(bytes);
    if (!body) return;
    if (auto* connecting = std::get_if<fast::ConnectingCode>(&codes_)) {
        stream_.write(fast::encodeCodeFrame(fast::CodeFrameType::Reveal, connecting->reveal(*body)));
        code_ = connecting->code();
        return settle(State::Done);
    }
    auto& accepting = std::get<fast::AcceptingCode>(codes_);
    if (!accepting.code().empty()) return;
    if (reader_.expected() == fast::CodeFrameType::Commitment) {
        stream_.write(fast::encodeCodeFrame(fast::CodeFrameType::Nonce, accepting.answer(*body)));
        reader_ = fast::CodeFrameReader(fast::CodeFrameType::Reveal);
        return;
    }
    accepting.check(*body);
    code_ = accepting.code();
    state_ = State::ReadingOffer;
    deadline_ = clock_.now() + offerWait_;
}

// The bytes up to the end of the first frame are kept as they came; the
// decoder only says where that end is, and whether it is an Offer.
void CodeOpening::readOffer(std::string_view& bytes) {
    const std::string_view before = bytes;
    const auto frame = offerDecoder_.feed(bytes);
    following_.append(before.substr(0, before.size() - bytes.size()));
    if (!frame) return;
    if (const auto* offer = std::get_if<fast::Offer>(&*frame)) offerNonce_ = offer->nonce;
    settle(State::Done);
}

void CodeOpening::checkDeadline() {
    if (!finished() && clock_.now() > deadline_) fail();
    tellIfSettled();
}

// A failed opening hands out nothing: no code, no half-read offer.
void CodeOpening::fail() {
    if (finished()) return;
    stream_.close();
    code_.clear();
    following_.clear();
    offerNonce_.reset();
    settle(State::Failed);
}

void CodeOpening::settle(State state) { state_ = state; }

void CodeOpening::tellIfSettled() {
    if (finished() && done_) std::exchange(done_, {})();
}

}  // namespace transfer
