// The English number readings against ICU's English spell-out rules, over random values of
// every length up to sixteen digits.

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/rbnf.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

#include "EnglishReadings.hpp"
#include "textnorm/OrdinalSuffix.hpp"

#ifndef TEXTNORM_EMBEDS_REAL_GRAMMARS
namespace {

// ICU's reading of `value`, with the hyphens of "twenty-one" as spaces.
std::string icuSpelled(icu::RuleBasedNumberFormat& format, std::int64_t value) {
    // Both formats pass through here, so ordinals lose their hyphens as well: "twenty-first"
    // becomes "twenty first".
    icu::UnicodeString spelled;
    format.format(static_cast<int64_t>(value), spelled);
    std::string out;
    spelled.toUTF8String(out);
    std::replace(out.begin(), out.end(), '-', ' ');
    return out;
}

// Values with a length of 1 to 16 digits, each length as likely.
std::vector<std::int64_t> randomValues(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<std::int64_t> values;
    for (std::size_t i = 0; i < count; ++i) {
        // Drawing the length first keeps short numbers in the sample; drawn evenly from the whole
        // range, nearly all values would have 15 or 16 digits.
        const int digits = 1 + static_cast<int>(random() % 16);
        std::int64_t low = 1;
        // For three digits low becomes 100 and high 999. At sixteen digits low * 10 is 10^16,
        // which still fits in 64 bits.
        for (int k = 1; k < digits; ++k) low *= 10;
        const std::int64_t high = low * 10 - 1;
        // One digit is a case of its own so that 0 can occur, as low would start at 1. Otherwise
        // the remainder runs from 0 to high - low, so both ends can be drawn.
        values.push_back(digits == 1 ? static_cast<std::int64_t>(random() % 10)
                                     : low + static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(high - low + 1)));
    }
    return values;
}

}  // namespace

TEST(EnglishNumberReadings, CardinalsAndOrdinalsAgreeWithIcuSpellOut) {
    UErrorCode status = U_ZERO_ERROR;
    icu::RuleBasedNumberFormat cardinal(icu::URBNF_SPELLOUT, icu::Locale::getUS(), status);
    icu::RuleBasedNumberFormat ordinal(icu::URBNF_SPELLOUT, icu::Locale::getUS(), status);
    ordinal.setDefaultRuleSet(icu::UnicodeString("%spellout-ordinal"), status);
    // One check covers all three calls above, because ICU functions do nothing once the status
    // they are given holds an error.
    ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);

    int mismatches = 0;
    for (const std::int64_t value : randomValues(2000, 84)) {
        const std::string written = std::to_string(value);
        const std::string expected = icuSpelled(cardinal, value);
        const std::string spoken = textnorm::fst::en::normalize(written);
        // Both loops share this counter, so at most five mismatches are printed in all, while the
        // last check still sees the full number.
        if (spoken != expected && ++mismatches <= 5) ADD_FAILURE() << written << ": " << spoken << " / ICU: " << expected;
    }
    for (const std::int64_t value : randomValues(1000, 1984)) {
        // Adds the written suffix to the digits, so 21 is tested as "21st".
        const std::string written = std::to_string(value) + std::string(textnorm::ordinalSuffix(value));
        const std::string expected = icuSpelled(ordinal, value);
        const std::string spoken = textnorm::fst::en::normalize(written);
        if (spoken != expected && ++mismatches <= 5) ADD_FAILURE() << written << ": " << spoken << " / ICU: " << expected;
    }
    EXPECT_EQ(mismatches, 0);
}
#endif
