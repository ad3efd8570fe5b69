#include "sonwright/diarizer/core/AudioValidation.hpp"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

TEST(AudioValidation, IsAStatelessHolder) {
    static_assert(std::is_empty_v<sonwright::AudioValidation>);
    [[maybe_unused]] sonwright::AudioValidation validation;
    SUCCEED();
}

}  // namespace
