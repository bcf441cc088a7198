/*
 * Carries SIGINT and SIGTERM from signal context into the event loop. onSignal() finds the pipe
 * through the file-wide signalPipe, so one StopSignals may live at a time. The constructor sets
 * that descriptor before it installs the handlers, and the destructor restores the default actions
 * before clearing it.
 */
#include "cli/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "transfer/errors.h"

namespace cli {

namespace {

volatile std::sig_atomic_t signalPipe = -1;

void onSignal(int signal) {
    // write() may change errno, which the interrupted code may be about to read.
    const int savedErrno = errno;
    const char number = static_cast<char>(signal);
    (void)::write(signalPipe, &number, 1);
    errno = savedErrno;
}

void handle(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, nullptr);
}

}  // namespace

StopSignals::StopSignals(EventPump& pump, Handler handler) : pump_(pump), handler_(std::move(handler)) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) throw transfer::Exception("pipe: " + std::to_string(errno));
    readEnd_.reset(ends[0]);
    writeEnd_.reset(ends[1]);
    signalPipe = writeEnd_.get();
    notifier_ = std::make_unique<QSocketNotifier>(readEnd_.get(), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { readSignal(); });
    handle(SIGINT, onSignal);
    handle(SIGTERM, onSignal);
}

StopSignals::~StopSignals() {
    handle(SIGINT, SIG_DFL);
    handle(SIGTERM, SIG_DFL);
    signalPipe = -1;
}

void StopSignals::readSignal() {
    char number = 0;
    // The read end does not block, so a wake-up without a byte ends here.
    if (::read(readEnd_.get(), &number, 1) != 1) return;
    pump_.dispatch([&] { handler_(number); });
}

}  // namespace cli
