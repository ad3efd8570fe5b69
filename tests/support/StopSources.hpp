#pragma once
// Stop sources for the tests that hand a library call a stop token.

#include <stop_token>

namespace testsupport {

// A new stop source, its stop already requested when `stopped`. Made here rather than as a
// local of the test body: GCC 12 at -Og reports std::stop_source's own constructor, inlined
// into some test bodies, as maybe using the object uninitialized (a false positive).
inline std::stop_source newStopSource(bool stopped = false) {
    std::stop_source source;
    if (stopped) source.request_stop();
    return source;
}

}  // namespace testsupport
