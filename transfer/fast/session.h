// What both sides of a fast-mode transfer share: the connection a session
// writes to, what the connection tells a session, and how long each side
// waits. The sides themselves are FastSender (sender.h) and FastReceiver
// (receiver.h); the exchange between them is in wire.h.
//
// Each side is a state machine fed by its connection: the bytes that arrive,
// the connection's room for more, its end, and a regular look at the clock.
// Neither knows sockets or Qt: the platform layer's TCP connection drives
// them, and tests drive them over an in-memory pair.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "transfer/sha256.h"
#include "transfer/waits.h"

namespace transfer {

namespace fast {
// The piece of a file that a sender reads, hashes and sends at a time, and
// that a receiver hashes a held prefix by: as much as a hash reads at once.
inline constexpr std::size_t kPieceSize = kSha256ReadSize;
}  // namespace fast

// One connection to the other copy, as a session writes to it.
class FastStream {
public:
    virtual ~FastStream() = default;
    // Sends the bytes after everything given before. The stream holds what
    // the connection does not take at once; sessions write only frames (at
    // most one Offer, 1 MiB) and, for a file with no descriptor, one piece
    // of the file at a time, once pending() is 0.
    virtual void write(std::string_view bytes) = 0;
    // Bytes given to write() that the connection has not taken yet.
    virtual std::size_t pending() const = 0;
    // Sends up to `length` bytes of the file open on `fd` from `offset`,
    // after whatever write() holds, as many as the connection takes now; 0
    // when it takes none (the session's writable() comes when it has room).
    // A connection that reads them into memory to send them (TLS encrypts
    // them there) shows the bytes it took to `taken` first, so that the
    // session hashes them without reading them again; bytes that go from the
    // file to the socket itself (sendfile) are not shown.
    using BytesTaken = std::function<void(std::string_view)>;
    virtual std::size_t sendFileRange(int fd, std::int64_t offset, std::size_t length, const BytesTaken& taken) = 0;
    // Ends the connection; nothing is sent or delivered after it.
    virtual void close() = 0;
};

// What a connection tells the session it carries. None of these is called
// while another runs (a save dialog shown from inside bytesArrived waits
// with the connection's reading held back), but hungUpDuringCall.
class FastSession {
public:
    virtual ~FastSession() = default;
    // Takes bytes from the front of `bytes`; a session takes them all, and
    // drops those that come after its end.
    virtual void bytesArrived(std::string_view& bytes) = 0;
    // The connection has room for more: after a sendFileRange that took less
    // than asked, and when the bytes held from write() have all gone.
    virtual void writable() {}
    // The peer closed the connection, or it broke.
    virtual void connectionClosed() = 0;
    // The peer closed the connection while another call runs (it waits in a
    // dialog): the one call that may come then, so that the session can end
    // that wait. connectionClosed still follows once that call has returned.
    virtual void hungUpDuringCall() {}
    // A look at the clock, at least once a second while the session runs.
    virtual void checkDeadline() = 0;
    virtual bool finished() const = 0;
};

// How long each side waits, on its own clock.
struct FastLimits {
    // The offer must come this soon after the connection was made.
    std::chrono::milliseconds offer{5000};
    // Its first bytes, up to the probe's nonce, this soon: a sender writes
    // them as it connects, and a connection that shows no nonce of a probe
    // this copy answered is a stranger's, which must not hold the port.
    std::chrono::milliseconds nonce{2000};
    // The receiving user chooses where to save (as for a classic offer).
    std::chrono::milliseconds answer{kOfferAnswerWait};
    // The sender gives up when the connection takes no byte for this long,
    // or when the Verdict does not come this long after the last byte; the
    // receiver ends a reception when no byte of the file (nor its digest)
    // comes for this long. As long as a classic sender waits for each
    // acknowledgement.
    std::chrono::milliseconds progress{kProgressWait};
};

}  // namespace transfer
