// Avahi's main-loop interface (AvahiPoll) over Qt's event loop: a watch is
// a QSocketNotifier per direction, a timeout a single-shot QTimer. The
// client library then runs inside the program's one thread and its event
// loop, without a thread or a poll loop of its own, and sleeps when nothing
// happens. (Debian's avahi-qt glue is built for Qt 5 only.)
//
// Everything Avahi registers through it is freed by Avahi before the client
// is, and what is left when the poll goes is freed with it: destroy the
// poll after the client that uses it.
#pragma once

#include <avahi-common/watch.h>

#include <QObject>

#include <list>
#include <memory>

struct AvahiWatch;
struct AvahiTimeout;

namespace platform::discovery {

class AvahiQtPoll {
public:
    AvahiQtPoll();
    ~AvahiQtPoll();
    AvahiQtPoll(const AvahiQtPoll&) = delete;
    AvahiQtPoll& operator=(const AvahiQtPoll&) = delete;

    const AvahiPoll* api() const { return &api_; }

private:
    static AvahiWatch* watchNew(const AvahiPoll* api, int fd, AvahiWatchEvent events, AvahiWatchCallback callback,
                                void* userdata);
    static void watchUpdate(AvahiWatch* watch, AvahiWatchEvent events);
    static AvahiWatchEvent watchGetEvents(AvahiWatch* watch);
    static void watchFree(AvahiWatch* watch);
    static AvahiTimeout* timeoutNew(const AvahiPoll* api, const struct timeval* tv, AvahiTimeoutCallback callback,
                                    void* userdata);
    static void timeoutUpdate(AvahiTimeout* timeout, const struct timeval* tv);
    static void timeoutFree(AvahiTimeout* timeout);

    AvahiPoll api_{};
    // The parent of every notifier and timer, so that none outlives the poll.
    QObject owner_;
    std::list<std::unique_ptr<AvahiWatch>> watches_;
    std::list<std::unique_ptr<AvahiTimeout>> timeouts_;

    friend struct ::AvahiWatch;
    friend struct ::AvahiTimeout;
};

}  // namespace platform::discovery
