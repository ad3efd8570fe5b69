#pragma once
// Captures what the process writes to file descriptor 2 while the object lives.

#include <string>

namespace testsupport {

class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Everything written so far.
    std::string text() const;

private:
    int savedFd_ = -1;
    int captureFd_ = -1;
};

}  // namespace testsupport
