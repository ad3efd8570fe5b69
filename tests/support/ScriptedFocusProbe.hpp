#pragma once
// A FocusProbe that answers what the test says, and counts how often it was asked. It may be
// asked from another thread; `beforeAnswer` (when set) runs there first, so that a test can hold
// the answer back, as a busy program's accessibility answers are.

#include <atomic>
#include <functional>

#include "tamberlo/x11/FocusProbe.hpp"

namespace testsupport {

class ScriptedFocusProbe final : public tamberlo::FocusProbe {
public:
    Focus focus;
    std::atomic<int> lookups = 0;
    std::function<void()> beforeAnswer;

    Focus focusedElement() override {
        ++lookups;
        if (beforeAnswer) beforeAnswer();
        return focus;
    }

    static Focus found(std::optional<std::string> role, bool editable = false, bool hasTextSelection = false) {
        return {Lookup::found, {std::move(role), editable, hasTextSelection}};
    }
    static Focus nothingFocused() { return {Lookup::nothingFocused, {}}; }
    static Focus notInspectable() { return {Lookup::notInspectable, {}}; }
    static Focus failed() { return {Lookup::failed, {}}; }
};

}  // namespace testsupport
