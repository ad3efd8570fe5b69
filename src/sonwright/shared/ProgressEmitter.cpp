#include "sonwright/shared/ProgressEmitter.hpp"

#include <cmath>

namespace sonwright {

ProgressEmitter::Stream ProgressEmitter::ensureSession() {
    std::lock_guard lock(mutex_);
    if (stream_) return stream_;
    stream_ = std::make_shared<platform::Channel<double>>();
    isActive_ = true;
    stream_->send(0.0);
    return stream_;
}

void ProgressEmitter::report(double progress) {
    std::lock_guard lock(mutex_);
    // A NaN fraction would put a reader's progress display out of order; nothing is known, so
    // nothing is said.
    if (!stream_ || std::isnan(progress)) return;
    stream_->send(progress <= 0.0 ? 0.0 : (progress > 1.0 ? 1.0 : progress));
}

void ProgressEmitter::finishSession() {
    std::lock_guard lock(mutex_);
    if (!stream_) return;
    stream_->send(1.0);
    stream_->finish();
    stream_.reset();
    isActive_ = false;
}

void ProgressEmitter::failSession(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    if (stream_) stream_->fail(std::move(error));
    stream_.reset();
    isActive_ = false;
}

bool ProgressEmitter::isActive() const {
    std::lock_guard lock(mutex_);
    return isActive_;
}

}  // namespace sonwright
