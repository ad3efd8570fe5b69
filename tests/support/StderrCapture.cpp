/*
 * Points descriptor 2 at an unlinked temporary file until the destructor puts the saved descriptor
 * back.
 */
#include "support/StderrCapture.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace testsupport {

StderrCapture::StderrCapture() {
    // Text still buffered belongs to the old target.
    std::fflush(stderr);
    char name[] = "/tmp/sonwright-stderr-XXXXXX";
    captureFd_ = mkstemp(name);
    if (captureFd_ < 0) throw std::runtime_error("mkstemp failed");
    unlink(name);
    savedFd_ = dup(STDERR_FILENO);
    dup2(captureFd_, STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
    std::fflush(stderr);
    dup2(savedFd_, STDERR_FILENO);
    close(savedFd_);
    close(captureFd_);
}

std::string StderrCapture::text() const {
    std::fflush(stderr);
    std::string out;
    char buffer[4096];
    off_t offset = 0;
    ssize_t n;
    // pread leaves the file offset alone, which descriptor 2 shares and its writes go on from.
    while ((n = pread(captureFd_, buffer, sizeof buffer, offset)) > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
    return out;
}

}  // namespace testsupport
