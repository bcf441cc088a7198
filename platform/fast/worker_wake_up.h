// Wakes the program's thread when a session's hash worker has done what it
// was given, so that the session goes on at once instead of at its
// connection's next tick: the worker's thread writes to an eventfd, which a
// socket notifier watches on the program's thread.
#pragma once

#include <QSocketNotifier>

#include <functional>
#include <memory>

#include "transfer/fast/hash_worker.h"
#include "transfer/unique_fd.h"

class WorkerWakeUp {
public:
    // `woken` runs on this thread, through the event loop, after a worker
    // made by factory() has become idle. Raises InOutError when no eventfd
    // can be made.
    explicit WorkerWakeUp(std::function<void()> woken);
    WorkerWakeUp(const WorkerWakeUp&) = delete;
    WorkerWakeUp& operator=(const WorkerWakeUp&) = delete;

    // Makes workers that wake this. A worker may outlive this: it shares
    // the eventfd, which nobody reads then.
    transfer::HashWorkerFactory factory() const;

private:
    void onWoken();

    std::shared_ptr<UniqueFd> fd_;
    std::function<void()> woken_;
    QSocketNotifier notifier_;
};
