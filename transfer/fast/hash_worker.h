// Hashing away from the connection: a session hands its SHA-256 work to a
// worker, so that the connection's thread moves bytes while another core
// hashes them, and the window stays live while a large file is hashed.
//
// A worker runs jobs one at a time, in the order given. A job runs in steps
// (a piece of a file each), so that a session that ends stops its work
// within a step. The shipped worker has a thread of its own; the inline one
// runs each job as it is given, which keeps tests and fuzzers deterministic.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "transfer/sha256.h"
#include "transfer/unique_fd.h"

namespace transfer {

class HashWorker {
public:
    // One step of a job: does a piece of its work and says whether more is
    // left. A failure leaves as an exception, which ends the job.
    using Job = std::function<bool()>;

    virtual ~HashWorker() = default;
    // Queues `job` after those given before.
    virtual void post(Job job) = 0;
    // Runs `job` to its end on the caller's thread when no job is queued or
    // running (a failure is kept for rethrowFailure() as on the worker);
    // queues it otherwise, so that the order stays.
    virtual void runHere(Job job) = 0;
    // Waits up to `limit` until every job given has run; true when none is
    // left.
    virtual bool waitIdle(std::chrono::milliseconds limit) = 0;
    // Rethrows the first failure of a job since the last call, if any.
    virtual void rethrowFailure() = 0;
    // Drops the jobs queued and ends the one running after its step; returns
    // once no step runs.
    virtual void cancel() = 0;
};

// Makes the worker of one session.
using HashWorkerFactory = std::function<std::unique_ptr<HashWorker>()>;

// Runs the jobs on a thread of its own, started with the first job and
// joined in the destructor. `becameIdle` is called on that thread each time
// the last job given has run: the platform wakes the session's thread by it.
class ThreadHashWorker final : public HashWorker {
public:
    explicit ThreadHashWorker(std::function<void()> becameIdle = {});
    ~ThreadHashWorker() override;
    ThreadHashWorker(const ThreadHashWorker&) = delete;
    ThreadHashWorker& operator=(const ThreadHashWorker&) = delete;

    void post(Job job) override;
    void runHere(Job job) override;
    bool waitIdle(std::chrono::milliseconds limit) override;
    void rethrowFailure() override;
    void cancel() override;

private:
    // With the lock held.
    void queue(Job job);
    void run(const std::stop_token& stop);

    std::function<void()> becameIdle_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::deque<Job> jobs_;  // the front one runs while running_
    bool running_ = false;
    std::uint64_t generation_ = 0;  // counts cancel(): a step of a cancelled job does not go on
    std::exception_ptr failure_;
    std::jthread thread_;  // last: stopped and joined before the rest goes
};

// Runs each job to its end inside post().
class InlineHashWorker final : public HashWorker {
public:
    void post(Job job) override;
    void runHere(Job job) override { post(std::move(job)); }
    bool waitIdle(std::chrono::milliseconds) override { return true; }
    void rethrowFailure() override;
    void cancel() override {}

private:
    std::exception_ptr failure_;
};

// The SHA-256 of a file's bytes, hashed on a worker as the owner goes
// through them: first a prefix read back from a descriptor of its own
// (pread: the bytes a receiver held, or a file sent straight from its
// descriptor), then the bytes the owner hands over as it sends or writes them.
// Handing them over spares a second read of every byte through the page
// cache, which cost a sixth of each side's processor time. A small file is
// hashed on the owner's thread while the worker is idle: a set of small files
// would otherwise pay two thread wake-ups for each.
class FileHash {
public:
    // Files of at most this many bytes are hashed on the owner's thread.
    static constexpr std::int64_t kHashedHere = 64 * 1024;
    // Bytes handed over that the worker has not hashed yet; add() waits
    // while there are more, so that memory stays flat however fast bytes come.
    // On two busy processors the worker falls this far behind, so it is what
    // a transfer adds to a copy's peak memory: 1 MiB, which keeps the rate
    // (within the noise of 2 MiB's on all processors and on two).
    static constexpr std::size_t kMostWaiting = 4 * kSha256ReadSize;

    // Hashes, from a duplicate of `fd`, the first `available` bytes of a file
    // of `size` bytes.
    FileHash(HashWorker& worker, int fd, std::int64_t available, std::int64_t size);
    // The first `available` bytes are there to be read back (never fewer
    // than said before, and only before any add()).
    void extend(std::int64_t available);
    // The bytes that follow those said before, handed over (copied).
    void add(std::string_view bytes);
    // Every byte said to be there or handed over is hashed. A failed read
    // (a file that shrank) shows through the worker's rethrowFailure().
    bool complete() const;
    // Their digest, once complete().
    Sha256::Digest finish();

private:
    struct State {
        UniqueFd fd;
        std::mutex mutex;
        std::condition_variable roomMade;
        std::int64_t readBack = 0;   // the first bytes, read from fd
        std::int64_t available = 0;  // those and the bytes handed over
        std::int64_t hashed = 0;
        std::deque<std::vector<char>> waiting;  // handed over, not hashed yet
        std::size_t waitingBytes = 0;
        std::vector<std::vector<char>> spare;  // pieces hashed, for the next add()
        bool queued = false;                   // a job runs or waits for these bytes
        bool failed = false;                   // a read failed: no more is hashed
        Sha256 hash;
        std::vector<char> piece;
    };
    void schedule();
    static bool step(State& state);
    static bool readBackStep(State& state, std::unique_lock<std::mutex>& lock);
    static bool handedOverStep(State& state, std::unique_lock<std::mutex>& lock);

    HashWorker& worker_;
    bool here_;                     // a small file: hashed on the owner's thread
    int ownersFd_;                  // the owner's descriptor of the file, open while it calls
    std::shared_ptr<State> state_;  // shared with the job, which may outlive this
};

}  // namespace transfer
