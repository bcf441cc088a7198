// A resolver for the tests that keeps a lookup waiting, as a silent name
// server does, until the test lets it answer.
#pragma once

#include <netinet/in.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/host_name_lookups.h"

namespace test_support {

// A resolver that answers only when the test says so, like a name server that
// keeps silent until then. Counts the lookups asked of it.
class GatedResolver {
public:
    HostNameLookups::Resolver resolver() {
        return [state = state_](const std::string&) {
            std::unique_lock lock(state->mutex);
            ++state->calls;
            state->changed.wait(lock, [&] { return state->open; });
            return state->answer;
        };
    }
    void open(std::optional<in_addr> answer) {
        const std::lock_guard lock(state_->mutex);
        state_->answer = answer;
        state_->open = true;
        state_->changed.notify_all();
    }
    void fail() { open(std::nullopt); }
    int calls() const {
        const std::lock_guard lock(state_->mutex);
        return state_->calls;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
        std::optional<in_addr> answer;
        int calls = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace test_support
