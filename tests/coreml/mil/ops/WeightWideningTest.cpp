#include "coreml/mil/ops/WeightWidening.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "coreml/mil/ops/VectorMath.hpp"

namespace {

using coreml::Float16;
using coreml::ProcessorFeatures;

// Every class this processor can run, narrowest first.
std::vector<ProcessorFeatures> classesHere() {
    std::vector<ProcessorFeatures> classes;
    for (const char* name : {"baseline", "avx2", "avx512", "avx512-bf16"}) {
        const auto f = ProcessorFeatures::ofClass(name)->narrowedTo(ProcessorFeatures::current());
        if (classes.empty() || !(f == classes.back())) classes.push_back(f);
    }
    return classes;
}

// Every 8-bit integer and every float16 (in lengths that leave vector tails) widens to the
// value it stands for on every kernel: float32, and bfloat16 bits without rounding.
TEST(WeightWidening, EveryStoredValueWidensExactlyOnEveryKernel) {
    std::vector<std::int8_t> integers;
    for (int round = 0; round < 3; ++round) {
        for (int v = -128; v < 128; ++v) integers.push_back(static_cast<std::int8_t>(v));
    }
    integers.resize(integers.size() - 5);
    std::vector<Float16> halves;
    for (std::uint32_t bits = 0; bits < 0x10000; ++bits) halves.push_back(Float16{static_cast<std::uint16_t>(bits)});
    halves.resize(halves.size() - 7);
    for (const ProcessorFeatures& processor : classesHere()) {
        SCOPED_TRACE(processor.name());
        const auto n = static_cast<std::int64_t>(integers.size());
        std::vector<float> floats(integers.size());
        std::vector<std::uint16_t> bfloat16(integers.size());
        coreml::widening::widen(integers.data(), floats.data(), n, processor);
        coreml::widening::widen(integers.data(), bfloat16.data(), n, processor);
        for (std::size_t i = 0; i < integers.size(); ++i) {
            ASSERT_EQ(floats[i], static_cast<float>(integers[i])) << i;
            ASSERT_EQ(bfloat16[i], coreml::vectormath::bfloat16Bits(static_cast<float>(integers[i]))) << i;
        }
        std::vector<float> widened(halves.size());
        coreml::widening::widen(halves.data(), widened.data(), static_cast<std::int64_t>(halves.size()), processor);
        for (std::size_t i = 0; i < halves.size(); ++i) {
            const float expected = halves[i].toFloat();
            if (std::isnan(expected)) {
                ASSERT_TRUE(std::isnan(widened[i])) << i;
            } else {
                ASSERT_EQ(std::bit_cast<std::uint32_t>(widened[i]), std::bit_cast<std::uint32_t>(expected)) << i;
            }
        }
    }
}

// At load: integers narrow into 8 bits and values a float16 holds into float16 unchanged, and
// a float16 is said to hold a run of values only when it holds every one of them.
TEST(WeightWidening, NarrowingAtLoadKeepsTheValues) {
    std::vector<float> values;
    for (int v = -128; v < 128; ++v) values.push_back(static_cast<float>(v));
    std::vector<std::int8_t> integers(values.size());
    coreml::widening::narrow(values.data(), integers.data(), static_cast<std::int64_t>(values.size()));
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(static_cast<float>(integers[i]), values[i]);

    std::vector<float> held(3000);
    for (std::size_t i = 0; i < held.size(); ++i) held[i] = coreml::halfBitsToFloat(static_cast<std::uint16_t>(i * 21 % 0x7c00));
    held[17] = -0.0f;
    EXPECT_TRUE(coreml::widening::float16Holds(held.data(), static_cast<std::int64_t>(held.size())));
    std::vector<Float16> halves(held.size());
    coreml::widening::narrow(held.data(), halves.data(), static_cast<std::int64_t>(held.size()));
    for (std::size_t i = 0; i < held.size(); ++i) EXPECT_EQ(std::bit_cast<std::uint32_t>(halves[i].toFloat()), std::bit_cast<std::uint32_t>(held[i]));
    // One value past a float16's precision, or its range, anywhere in the run.
    for (const std::size_t at : {std::size_t{0}, std::size_t{1500}, held.size() - 1}) {
        for (const float odd : {1.0f + 0x1p-12f, 70000.0f}) {
            std::vector<float> values2 = held;
            values2[at] = odd;
            EXPECT_FALSE(coreml::widening::float16Holds(values2.data(), static_cast<std::int64_t>(values2.size()))) << at << " " << odd;
        }
    }
}

}  // namespace
