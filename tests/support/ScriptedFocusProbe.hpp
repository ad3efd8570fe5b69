#pragma once
// A FocusProbe that answers what the test says, and counts how often it was asked.

#include "tamberlo/x11/FocusProbe.hpp"

namespace testsupport {

class ScriptedFocusProbe final : public tamberlo::FocusProbe {
public:
    Focus focus;
    int lookups = 0;

    Focus focusedElement() override {
        ++lookups;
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
