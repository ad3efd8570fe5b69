#pragma once
// The focused element as the desktop's accessibility bus (AT-SPI) describes it.
//
// AT-SPI has no query for "the focus": the probe finds the application whose window is
// active and walks its tree for the element in the focused state; when no application on the
// bus has an active window, the focus is in a program that cannot be inspected. Every call into another
// program is bounded by 0.2 s and the whole walk by a budget; a bus that cannot be reached,
// a call that times out, or a walk that runs out of budget all give `failed`. This process
// itself is skipped: its own accessibility bridge answers on the thread that would wait.
//
// Reads the bus address the usual way (the session bus, or AT_SPI_BUS_ADDRESS) on first
// use. May be called from any thread: every call into the bus runs on one thread of the
// probe's own, and the caller waits for it.

#include <chrono>

#include "tamberlo/x11/FocusProbe.hpp"

namespace tamberlo {

class AtspiFocusProbe final : public FocusProbe {
public:
    static constexpr std::chrono::milliseconds callTimeout{200};
    static constexpr std::chrono::milliseconds walkBudget{1000};
    static constexpr int maximumElements = 5000;

    Focus focusedElement() override;

private:
    static Focus focusedElementHere();
};

}  // namespace tamberlo
