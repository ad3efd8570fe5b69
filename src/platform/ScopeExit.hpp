#pragma once
// Runs an action when the enclosing scope ends, however it ends (return, exception): the one
// guard for cleanups that have no type of their own, such as removing a temporary file,
// returning a pooled array or leaving a nesting level.
//
//     const platform::ScopeExit removeTemporary([&] { std::filesystem::remove(temporary, ignored); });
//
// The action must not throw: it may run while an exception unwinds. A guard is neither
// copied nor moved; a function may still return one as a prvalue:
//
//     [[nodiscard]] auto enterLevel() { ++depth_; return platform::ScopeExit([this] { --depth_; }); }

#include <type_traits>
#include <utility>

namespace platform {

template <typename Action>
    requires std::is_invocable_v<Action&>
class [[nodiscard]] ScopeExit {
public:
    explicit ScopeExit(Action action) noexcept(std::is_nothrow_move_constructible_v<Action>)
        : action_(std::move(action)) {}
    ~ScopeExit() { action_(); }

    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    Action action_;
};

}  // namespace platform
