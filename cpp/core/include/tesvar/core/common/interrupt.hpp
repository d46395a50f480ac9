// Cooperative interruption of long native loops.
//
// The core knows nothing of signals: a caller that wants a loop to stop early
// hands in an Interrupt holding a check (the binding layer's check asks the
// interpreter for pending signals and throws when one arrived). Loops call
// tick() often; the check itself runs at most once per `interval` of wall
// time, so a tight loop pays one counter increment per tick. Work done before
// the throw is released by the callers' destructors, as for any exception.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

namespace tesvar::core {

class Interrupt {
public:
    using Check = std::function<void()>;
    using Clock = std::chrono::steady_clock;

    // Never interrupts: the default for callers with nothing to check.
    Interrupt() = default;
    explicit Interrupt(Check check,
                       std::chrono::milliseconds interval = std::chrono::milliseconds(50))
        : check_(std::move(check)), interval_(interval), last_(Clock::now()) {}

    // Cheap enough for inner loops: the clock is read every 256 ticks.
    void tick() {
        if (!check_ || (++count_ & 0xFFu) != 0) return;
        poll();
    }
    // Reads the clock now (for loops whose iterations are already long).
    void poll() {
        if (!check_) return;
        const Clock::time_point now = Clock::now();
        if (now - last_ < interval_) return;
        last_ = now;
        check_();
    }
    // Runs the check unconditionally (before or after a long step).
    void check_now() const {
        if (check_) check_();
    }
    bool active() const { return static_cast<bool>(check_); }

private:
    Check check_;
    std::chrono::milliseconds interval_{50};
    Clock::time_point last_{};
    std::uint32_t count_ = 0;
};

}  // namespace tesvar::core
