#include "platform/fast/worker_wake_up.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "transfer/errors.h"

namespace {

int madeEventFd() {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) throw transfer::InOutError::fromErrno(errno);
    return fd;
}

}  // namespace

WorkerWakeUp::WorkerWakeUp(std::function<void()> woken)
    : fd_(std::make_shared<UniqueFd>(madeEventFd())),
      woken_(std::move(woken)),
      notifier_(fd_->get(), QSocketNotifier::Read) {
    QObject::connect(&notifier_, &QSocketNotifier::activated, [this] { onWoken(); });
}

transfer::HashWorkerFactory WorkerWakeUp::factory() const {
    return [fd = fd_] {
        return std::make_unique<transfer::ThreadHashWorker>([fd] {
            const std::uint64_t one = 1;
            // A counter that is full already wakes the thread as well.
            [[maybe_unused]] const ssize_t written = ::write(fd->get(), &one, sizeof one);
        });
    };
}

void WorkerWakeUp::onWoken() {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(fd_->get(), &count, sizeof count);
    woken_();
}
