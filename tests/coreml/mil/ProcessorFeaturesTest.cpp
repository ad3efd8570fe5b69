/*
 * Checks how sets of processor features are named, ordered and limited. Named classes are turned
 * into feature sets and narrowed against one another, against the processor's own features and
 * against a class taken from the environment. Narrowing must only take features away.
 */
#include "coreml/mil/ProcessorFeatures.hpp"

#include <gtest/gtest.h>

#include "support/ScopedEnvironment.hpp"

namespace {

using coreml::ProcessorFeatures;

// An unknown name is reported as a failure and yields an empty feature set, so the calling test
// goes on instead of throwing on an empty optional.
ProcessorFeatures ofClass(const char* name) {
    const auto f = ProcessorFeatures::ofClass(name);
    EXPECT_TRUE(f.has_value()) << name;
    return f.value_or(ProcessorFeatures{});
}

TEST(ProcessorFeatures, ClassesNestAndNameWhatTheyMultiply) {
    struct Case {
        const char* name;
        const char* shown;
        bool bfloat16;
    };
    // The order matters: each entry must contain the one before it, as the loop checks pair by
    // pair.
    const Case cases[] = {
        {"baseline", "baseline x86-64", false},
        {"avx2", "AVX2", false},
        {"avx512", "AVX-512", false},
        {"avx512-bf16", "AVX-512 with bfloat16", true},
        {"amx", "AVX-512 with bfloat16 and AMX", true},
    };
    // The first round compares the baseline with a default-constructed set, so that set must
    // already be contained in the baseline.
    ProcessorFeatures narrower;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessorFeatures f = ofClass(c.name);
        EXPECT_EQ(f.name(), c.shown);
        EXPECT_EQ(f.multipliesBfloat16(), c.bfloat16);
        // Each class holds the one before it.
        EXPECT_EQ(f.narrowedTo(narrower), narrower);
        EXPECT_EQ(narrower.narrowedTo(f), narrower);
        narrower = f;
    }
    // Names are matched with their case, and the empty name is no class.
    EXPECT_FALSE(ProcessorFeatures::ofClass("AVX2").has_value());
    EXPECT_FALSE(ProcessorFeatures::ofClass("").has_value());
}

TEST(ProcessorFeatures, NarrowingNeverAddsWhatTheProcessorLacks) {
    // An AMX processor without AVX512_BF16 (as a class given to it might claim).
    ProcessorFeatures tiles = ofClass("avx512");
    tiles.amxBfloat16 = true;
    EXPECT_TRUE(tiles.multipliesBfloat16());
    EXPECT_EQ(tiles.name(), "AVX-512 with AMX");
    EXPECT_EQ(ofClass("avx2").narrowedTo(tiles), ofClass("avx2"));
    EXPECT_FALSE(tiles.narrowedTo(ofClass("avx512-bf16")).multipliesBfloat16());
    // Vector features without the narrower ones they build on count for nothing.
    ProcessorFeatures odd;
    // The two wide features are set without any of the narrower ones, so narrowing has to drop
    // both.
    odd.avx512 = odd.avx512Bfloat16 = true;
    EXPECT_EQ(odd.narrowedTo(ofClass("amx")), ProcessorFeatures{});
    // What this processor reports is consistent in the same way.
    const ProcessorFeatures here = ProcessorFeatures::detected();
    EXPECT_EQ(here.narrowedTo(ofClass("amx")), here);
    EXPECT_EQ(ProcessorFeatures::current().narrowedTo(here), ProcessorFeatures::current());
}

TEST(ProcessorFeatures, TheEnvironmentNarrowsToAClassByItsName) {
    const ProcessorFeatures all = ofClass("amx");
    {
        testsupport::ScopedEnvironment environment({{"SONWRIGHT_PROCESSOR_CLASS", "avx512"}});
        EXPECT_EQ(ProcessorFeatures::requested(all), ofClass("avx512"));
        // A request can't widen: asking for avx512 on an AVX2 set leaves AVX2.
        EXPECT_EQ(ProcessorFeatures::requested(ofClass("avx2")), ofClass("avx2"));
    }
    {
        testsupport::ScopedEnvironment environment({{"SONWRIGHT_PROCESSOR_CLASS", "no such class"}});
        // An unknown class name is ignored and leaves the features as they were.
        EXPECT_EQ(ProcessorFeatures::requested(all), all);
    }
    testsupport::ScopedEnvironment environment;
    EXPECT_EQ(ProcessorFeatures::requested(all), all);
}

}  // namespace
