#pragma once
// A fixture shared by the download tests: a sleeper that records the waits of the retry loop
// instead of sleeping.

#include <chrono>
#include <mutex>
#include <vector>

#include "sonwright/download/RetryPolicy.hpp"

namespace testsupport {

class RecordingSleeper {
public:
    RecordingSleeper()
        : previous_(sonwright::RetryPolicy::exchangeSleeper([this](std::chrono::nanoseconds d, std::stop_token) {
              std::lock_guard lock(mutex_);
              waits_.push_back(std::chrono::duration<double>(d).count());
          })) {}
    ~RecordingSleeper() { sonwright::RetryPolicy::exchangeSleeper(previous_); }
    RecordingSleeper(const RecordingSleeper&) = delete;
    RecordingSleeper& operator=(const RecordingSleeper&) = delete;

    std::vector<double> waits() const {
        std::lock_guard lock(mutex_);
        return waits_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<double> waits_;
    sonwright::RetryPolicy::Sleeper previous_;
};

}  // namespace testsupport
