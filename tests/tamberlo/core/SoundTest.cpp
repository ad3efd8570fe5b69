/*
 * Checks the built-in sounds as sample arrays and the quiet failure of playback. An unknown name
 * gives no samples, and playAndWait returns false instead of throwing, whether the name or the
 * sound server is missing.
 */
#include "tamberlo/core/Sound.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "support/TemporaryDirectory.hpp"

using tamberlo::Sound;

TEST(Sound, MakesItsThreeSoundsShortQuietAtTheEdgesAndWithinRange) {
    for (const char* name : {"Tink", "Pop", "Basso"}) {
        const auto samples = Sound::samples(name);
        ASSERT_TRUE(samples.has_value()) << name;
        EXPECT_GT(samples->size(), 1000u) << name;
        // sampleRate samples last one second, so this bounds the sound's length.
        EXPECT_LT(samples->size(), static_cast<std::size_t>(Sound::sampleRate)) << name;
        float peak = 0;
        for (float s : *samples) peak = std::max(peak, std::abs(s));
        EXPECT_GT(peak, 0.1f) << name;
        EXPECT_LE(peak, 1.0f) << name;
        // A sound that began or ended far from zero would be heard as a click.
        EXPECT_LT(std::abs(samples->front()), 0.01f) << name;
        EXPECT_LT(std::abs(samples->back()), 0.01f) << name;
    }
}

TEST(Sound, AnUnknownNameHasNoSoundAndPlaysNothing) {
    EXPECT_FALSE(Sound::samples("Glass").has_value());
    EXPECT_FALSE(Sound::playAndWait("Glass", 0.3f, std::nullopt));
    Sound::play("Glass", 0.3f);  // returns at once, does nothing
}

TEST(Sound, WithoutASoundServerItIsSilentAndDoesNotFail) {
    testsupport::TemporaryDirectory folder;
    EXPECT_FALSE(Sound::playAndWait("Pop", 0.35f, "unix:" + (folder / "no-server").string()));
}
