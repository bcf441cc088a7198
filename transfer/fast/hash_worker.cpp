#include "transfer/fast/hash_worker.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>

#include "transfer/errors.h"

namespace transfer {

ThreadHashWorker::ThreadHashWorker(std::function<void()> becameIdle) : becameIdle_(std::move(becameIdle)) {}

// The thread is asked to stop and joined (thread_ goes first); a step that
// runs finishes before it does.
ThreadHashWorker::~ThreadHashWorker() = default;

void ThreadHashWorker::post(Job job) {
    const std::lock_guard lock(mutex_);
    queue(std::move(job));
}

void ThreadHashWorker::runHere(Job job) {
    {
        const std::lock_guard lock(mutex_);
        if (!jobs_.empty() || running_) return queue(std::move(job));
    }
    // Nothing runs or waits, and only the session's thread gives jobs: this
    // one is next wherever it runs.
    try {
        while (job()) {
        }
    } catch (...) {
        const std::lock_guard lock(mutex_);
        if (!failure_) failure_ = std::current_exception();
    }
}

void ThreadHashWorker::queue(Job job) {
    jobs_.push_back(std::move(job));
    // A session that never hashes (a stranger's connection, a refused
    // offer) never has a thread.
    if (!thread_.joinable()) thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
    changed_.notify_all();
}

bool ThreadHashWorker::waitIdle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return jobs_.empty() && !running_; });
}

void ThreadHashWorker::rethrowFailure() {
    std::exception_ptr failure;
    {
        const std::lock_guard lock(mutex_);
        failure = std::exchange(failure_, nullptr);
    }
    if (failure) std::rethrow_exception(failure);
}

void ThreadHashWorker::cancel() {
    std::unique_lock lock(mutex_);
    ++generation_;
    jobs_.clear();
    failure_ = nullptr;
    changed_.wait(lock, [&] { return !running_; });
}

// Takes the jobs in order and runs each step with the lock released, so
// that post() and the waits never wait for a step to end.
void ThreadHashWorker::run(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    while (changed_.wait(lock, stop, [&] { return !jobs_.empty(); })) {
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        running_ = true;
        const std::uint64_t generation = generation_;
        for (bool more = true; more && generation == generation_ && !stop.stop_requested();) {
            lock.unlock();
            std::exception_ptr failed;
            try {
                more = job();
            } catch (...) {
                failed = std::current_exception();
                more = false;
            }
            lock.lock();
            if (failed && !failure_ && generation == generation_) failure_ = failed;
        }
        running_ = false;
        const bool wake = jobs_.empty() && generation == generation_ && becameIdle_;
        changed_.notify_all();
        if (wake) {
            lock.unlock();
            becameIdle_();
            lock.lock();
        }
    }
}

void InlineHashWorker::post(Job job) {
    try {
        while (job()) {
        }
    } catch (...) {
        if (!failure_) failure_ = std::current_exception();
    }
}

void InlineHashWorker::rethrowFailure() {
    if (auto failure = std::exchange(failure_, nullptr)) std::rethrow_exception(failure);
}

FileHash::FileHash(HashWorker& worker, int fd, std::int64_t available, std::int64_t size)
    : worker_(worker), here_(size <= kHashedHere), ownersFd_(fd), state_(std::make_shared<State>()) {
    extend(available);
}

void FileHash::extend(std::int64_t available) {
    // A descriptor of its own, once there is something to read back: the
    // owner may close its file while a step still reads. A file whose bytes
    // are all handed over needs none.
    UniqueFd own;
    if (available > 0 && !state_->fd) {
        own.reset(::fcntl(ownersFd_, F_DUPFD_CLOEXEC, 0));
        if (!own) throw InOutError::fromErrno(errno);
    }
    {
        const std::lock_guard lock(state_->mutex);
        assert(state_->available == state_->readBack);  // nothing handed over yet
        if (own) state_->fd = std::move(own);
        state_->readBack = state_->available = std::max(state_->readBack, available);
        if (state_->queued || state_->hashed >= state_->available) return;
        state_->queued = true;
    }
    // Outside the lock: the job may run right here.
    schedule();
}

void FileHash::add(std::string_view bytes) {
    if (bytes.empty()) return;
    State& state = *state_;
    std::unique_lock lock(state.mutex);
    state.roomMade.wait(lock, [&] { return state.waitingBytes < kMostWaiting || state.failed; });
    if (state.failed) return;
    std::vector<char> piece;
    if (!state.spare.empty()) {
        piece = std::move(state.spare.back());
        state.spare.pop_back();
    }
    piece.assign(bytes.begin(), bytes.end());
    state.waitingBytes += piece.size();
    state.available += std::ssize(piece);
    state.waiting.push_back(std::move(piece));
    if (state.queued) return;
    state.queued = true;
    lock.unlock();
    schedule();
}

void FileHash::schedule() {
    HashWorker::Job job = [state = state_] { return step(*state); };
    if (here_)
        worker_.runHere(std::move(job));
    else
        worker_.post(std::move(job));
}

bool FileHash::complete() const {
    const std::lock_guard lock(state_->mutex);
    return state_->hashed >= state_->available;
}

Sha256::Digest FileHash::finish() { return state_->hash.finish(); }

// Hashes the next piece, read back or handed over; the job ends when it has
// caught up, and the next extend() or add() gives a new one. After a failed
// read nothing more is hashed, and an add() that waits for room goes on.
bool FileHash::step(State& state) {
    std::unique_lock lock(state.mutex);
    try {
        if (state.hashed < state.readBack) return readBackStep(state, lock);
        if (!state.waiting.empty()) return handedOverStep(state, lock);
    } catch (...) {
        if (!lock.owns_lock()) lock.lock();
        state.failed = true;
        state.queued = false;
        state.waiting.clear();
        state.waitingBytes = 0;
        state.roomMade.notify_all();
        throw;
    }
    state.queued = false;
    return false;
}

bool FileHash::readBackStep(State& state, std::unique_lock<std::mutex>& lock) {
    const std::int64_t offset = state.hashed;
    const auto wanted = static_cast<std::size_t>(
        std::min<std::int64_t>(state.readBack - offset, static_cast<std::int64_t>(kSha256ReadSize)));
    lock.unlock();
    // The buffer grows with what a file asks of it, not to a whole piece at
    // once: a set of small files makes one state each, and zeroing 256 KiB
    // for each of them cost more than hashing their bytes.
    if (state.piece.size() < wanted)
        state.piece.resize(std::max(wanted, std::min(2 * state.piece.size(), kSha256ReadSize)));
    ssize_t got = 0;
    do {
        got = ::pread(state.fd.get(), state.piece.data(), wanted, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    if (got < 0) throw InOutError::fromErrno(errno);
    if (got == 0) throw InOutError(io_code::ReadBeyondEnd);  // the file shrank
    state.hash.update({state.piece.data(), static_cast<std::size_t>(got)});
    lock.lock();
    state.hashed += got;
    return true;
}

bool FileHash::handedOverStep(State& state, std::unique_lock<std::mutex>& lock) {
    std::vector<char> piece = std::move(state.waiting.front());
    state.waiting.pop_front();
    lock.unlock();
    state.hash.update({piece.data(), piece.size()});
    lock.lock();
    state.hashed += std::ssize(piece);
    state.waitingBytes -= piece.size();
    // Two kept are enough for a connection that hands over a piece while
    // the worker hashes another.
    if (state.spare.size() < 2) state.spare.push_back(std::move(piece));
    state.roomMade.notify_all();
    return true;
}

}  // namespace transfer
