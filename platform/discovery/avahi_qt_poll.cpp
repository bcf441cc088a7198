#include "platform/discovery/avahi_qt_poll.h"

#include <QSocketNotifier>
#include <QTimer>

#include <sys/time.h>

#include <algorithm>
#include <chrono>

using platform::discovery::AvahiQtPoll;

namespace {

// A notifier or timer goes through deleteLater(): Avahi frees a watch from
// inside that watch's own callback, while Qt is still delivering its signal.
// Until then it is disabled and disconnected, so that it calls nothing.
struct LaterDeleter {
    void operator()(QObject* object) const {
        object->disconnect();
        object->deleteLater();
    }
};
template <class T>
using LaterPtr = std::unique_ptr<T, LaterDeleter>;

// Time left until the absolute time `tv` (Avahi's times are of
// gettimeofday), rounded up so that a timer never fires before it and then
// spins.
std::chrono::milliseconds untilTime(const struct timeval& tv) {
    struct timeval now {};
    gettimeofday(&now, nullptr);
    const auto left =
        std::chrono::seconds(tv.tv_sec - now.tv_sec) + std::chrono::microseconds(tv.tv_usec - now.tv_usec);
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(left), std::chrono::milliseconds(0));
}

template <class T, class Item>
void eraseFrom(std::list<std::unique_ptr<T>>& items, Item* item) {
    items.remove_if([item](const std::unique_ptr<T>& held) { return held.get() == item; });
}

}  // namespace

struct AvahiWatch {
    AvahiQtPoll* poll = nullptr;
    int fd = -1;
    AvahiWatchCallback callback = nullptr;
    void* userdata = nullptr;
    LaterPtr<QSocketNotifier> read;
    LaterPtr<QSocketNotifier> write;
    // The events being handled, for watch_get_events(); none outside a callback.
    AvahiWatchEvent handling = static_cast<AvahiWatchEvent>(0);

    void notifier(LaterPtr<QSocketNotifier>& slot, QSocketNotifier::Type type, AvahiWatchEvent event) {
        slot.reset(new QSocketNotifier(fd, type, &poll->owner_));  // owned by poll->owner_ and slot
        QObject::connect(slot.get(), &QSocketNotifier::activated, [this, event] { fire(event); });
    }
    void fire(AvahiWatchEvent event) {
        handling = event;
        // The callback may free this watch: nothing of it is read after.
        callback(this, fd, event, userdata);
    }
    void update(AvahiWatchEvent events) {
        read->setEnabled((events & (AVAHI_WATCH_IN | AVAHI_WATCH_HUP | AVAHI_WATCH_ERR)) != 0);
        write->setEnabled((events & AVAHI_WATCH_OUT) != 0);
    }
};

struct AvahiTimeout {
    AvahiQtPoll* poll = nullptr;
    AvahiTimeoutCallback callback = nullptr;
    void* userdata = nullptr;
    LaterPtr<QTimer> timer;

    void update(const struct timeval* tv) {
        if (tv == nullptr) {
            timer->stop();
            return;
        }
        timer->start(untilTime(*tv));
    }
};

namespace platform::discovery {

AvahiQtPoll::AvahiQtPoll() {
    api_.userdata = this;
    api_.watch_new = &AvahiQtPoll::watchNew;
    api_.watch_update = &AvahiQtPoll::watchUpdate;
    api_.watch_get_events = &AvahiQtPoll::watchGetEvents;
    api_.watch_free = &AvahiQtPoll::watchFree;
    api_.timeout_new = &AvahiQtPoll::timeoutNew;
    api_.timeout_update = &AvahiQtPoll::timeoutUpdate;
    api_.timeout_free = &AvahiQtPoll::timeoutFree;
}

// The notifiers and timers still held go with owner_, at once: the event
// loop may not run again to delete them later.
AvahiQtPoll::~AvahiQtPoll() {
    for (auto& watch : watches_) {
        watch->read.release();
        watch->write.release();
    }
    for (auto& timeout : timeouts_) timeout->timer.release();
}

AvahiWatch* AvahiQtPoll::watchNew(const AvahiPoll* api, int fd, AvahiWatchEvent events, AvahiWatchCallback callback,
                                  void* userdata) {
    auto* poll = static_cast<AvahiQtPoll*>(api->userdata);
    auto watch = std::make_unique<AvahiWatch>();
    watch->poll = poll;
    watch->fd = fd;
    watch->callback = callback;
    watch->userdata = userdata;
    watch->notifier(watch->read, QSocketNotifier::Read, AVAHI_WATCH_IN);
    watch->notifier(watch->write, QSocketNotifier::Write, AVAHI_WATCH_OUT);
    watch->update(events);
    poll->watches_.push_back(std::move(watch));
    return poll->watches_.back().get();
}

void AvahiQtPoll::watchUpdate(AvahiWatch* watch, AvahiWatchEvent events) { watch->update(events); }

AvahiWatchEvent AvahiQtPoll::watchGetEvents(AvahiWatch* watch) { return watch->handling; }

void AvahiQtPoll::watchFree(AvahiWatch* watch) { eraseFrom(watch->poll->watches_, watch); }

AvahiTimeout* AvahiQtPoll::timeoutNew(const AvahiPoll* api, const struct timeval* tv, AvahiTimeoutCallback callback,
                                      void* userdata) {
    auto* poll = static_cast<AvahiQtPoll*>(api->userdata);
    auto timeout = std::make_unique<AvahiTimeout>();
    timeout->poll = poll;
    timeout->callback = callback;
    timeout->userdata = userdata;
    timeout->timer.reset(new QTimer(&poll->owner_));  // owned by poll->owner_ and the timeout
    timeout->timer->setSingleShot(true);
    AvahiTimeout* raw = timeout.get();
    QObject::connect(raw->timer.get(), &QTimer::timeout, [raw] { raw->callback(raw, raw->userdata); });
    timeout->update(tv);
    poll->timeouts_.push_back(std::move(timeout));
    return raw;
}

void AvahiQtPoll::timeoutUpdate(AvahiTimeout* timeout, const struct timeval* tv) { timeout->update(tv); }

void AvahiQtPoll::timeoutFree(AvahiTimeout* timeout) { eraseFrom(timeout->poll->timeouts_, timeout); }

}  // namespace platform::discovery
