// Sets an optional for as long as a scope lasts, however the scope ends: a
// failure or an exception that leaves a wait does not leave it set.
#pragma once

#include <optional>
#include <utility>

namespace transfer {

template <typename T>
class ScopedValue {
public:
    ScopedValue(std::optional<T>& slot, T value) : slot_(slot) { slot_ = std::move(value); }
    ~ScopedValue() { slot_.reset(); }
    ScopedValue(const ScopedValue&) = delete;
    ScopedValue& operator=(const ScopedValue&) = delete;

private:
    std::optional<T>& slot_;
};

}  // namespace transfer
