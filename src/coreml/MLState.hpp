#pragma once
// The persistent buffers of a stateful model (caches of streaming models), carried from one
// prediction to the next.
//
// Made by MLModel::makeState() with every buffer zero-filled; a prediction given the state
// reads and updates the buffers in place. One state serves one stream: predictions that share
// a state are serialised on it (the second waits for the first), predictions with different
// states run in parallel.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "coreml/MLMultiArray.hpp"

namespace coreml {

class MLModel;

class MLState {
public:
    // The most elements one state buffer may declare: 2^28 (512 MiB in float16), many times the
    // caches of any speech model. A bundle declaring more is refused at load, before a buffer
    // of that size is made.
    static constexpr std::int64_t maxElements = std::int64_t{1} << 28;

    explicit MLState(std::map<std::string, std::shared_ptr<MLMultiArray>> buffers) : buffers_(std::move(buffers)) {}
    MLState(const MLState&) = delete;
    MLState& operator=(const MLState&) = delete;

    std::set<std::string> stateNames() const;

    // The buffer named `name` (shared, not copied). Throws MLModelError invalidState when the
    // state has no such buffer. Reading or writing it while a prediction uses the state is a race.
    std::shared_ptr<MLMultiArray> multiArray(const std::string& name) const;

    // Runs `body` with the buffer while no prediction uses this state, and returns its result.
    template <typename F>
    decltype(auto) withMultiArray(const std::string& name, F&& body) {
        std::lock_guard lock(mutex_);
        return body(*multiArray(name));
    }

private:
    friend class MLModel;

    std::map<std::string, std::shared_ptr<MLMultiArray>> buffers_;
    std::mutex mutex_;  // held for the whole of a prediction that uses the state
};

}  // namespace coreml
