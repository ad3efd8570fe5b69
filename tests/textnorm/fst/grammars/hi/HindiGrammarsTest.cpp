// The Hindi grammars as a whole: the cardinals against ICU, and every token classify writes read
// by verbalize.
#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/rbnf.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/TinyGrammars.hpp"
#include "tests/textnorm/fst/grammars/ReadingTable.hpp"
#include "textnorm/fst/Languages.hpp"

namespace {

std::string withHindiSpelling(std::string text) {
    // ICU writes पन्द्रह, the standard orthography पंद्रह.
    const std::string from = "पन्द्रह";
    const std::string to = "पंद्रह";
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

}  // namespace

// ICU's Hindi spell-out over numbers of every length, read as cardinal tokens (a ten-digit
// number in a text may be a telephone number): the same words, but for one spelling that ICU
// writes with a half letter where the standard orthography has the anusvara.
TEST(HindiGrammars, CardinalsAgreeWithIcuSpellOut) {
    const auto verbalize = textnorm::fst::hi::VERBALIZE.get();
    UErrorCode status = U_ZERO_ERROR;
    icu::RuleBasedNumberFormat icuHindi(icu::URBNF_SPELLOUT, icu::Locale("hi"), status);
    ASSERT_TRUE(U_SUCCESS(status));
    std::mt19937_64 random(86);
    int mismatches = 0;
    for (int trial = 0; trial < 3000 && mismatches < 10; ++trial) {
        const int digits = 1 + trial % 15;
        std::int64_t low = 1;
        for (int d = 1; d < digits; ++d) low *= 10;
        const std::int64_t value = low == 1 ? static_cast<std::int64_t>(random() % 10)
                                            : low + static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(9 * low));
        icu::UnicodeString spelled;
        icuHindi.format(static_cast<int64_t>(value), spelled);
        std::string icuSpelling;
        spelled.toUTF8String(icuSpelling);
        const std::string expected = withHindiSpelling(icuSpelling);
        const std::string actual = grammartest::spokenCardinal(*verbalize, std::to_string(value));
        if (actual != expected) {
            ++mismatches;
            ADD_FAILURE() << value << ": " << actual << " (ICU: " << expected << ")";
        }
    }
}

TEST(HindiGrammars, VerbalizeReadsEveryTokenClassifyWrites) {
    const auto classify = textnorm::fst::hi::CLASSIFY.get();
    const auto verbalize = textnorm::fst::hi::VERBALIZE.get();
    std::mt19937 random(7);
    const auto number = [&](int maxDigits) {
        std::string digits(1, static_cast<char>('1' + random() % 9));
        const int length = static_cast<int>(random() % static_cast<unsigned>(maxDigits));
        for (int i = 0; i < length; ++i) digits += static_cast<char>('0' + random() % 10);
        return digits;
    };
    const auto exactly = [&](int count) {
        std::string digits;
        for (int i = 0; i < count; ++i) digits += static_cast<char>('0' + random() % 10);
        return digits;
    };
    const auto pick = [&](std::initializer_list<const char*> options) {
        return std::string(*(options.begin() + random() % options.size()));
    };
    for (int sentence = 0; sentence < 300; ++sentence) {
        const std::string two = std::to_string(10 + random() % 90);
        std::string text;
        for (int part = 0; part < 6; ++part) {
            switch (random() % 14) {
            case 0: text += number(16); break;
            case 1: text += pick({"₹", "Rs. ", "$", "€", "£"}) + number(7) + pick({"", ".50", ".5", ".05", " लाख", "/-"}); break;
            case 2: text += number(3) + pick({" kg", "%", "°C", " km", "ml"}); break;
            case 3: text += std::to_string(1 + random() % 28) + pick({"/", "-", "."}) + std::to_string(1 + random() % 12) + "/19" + two; break;
            case 4: text += std::to_string(1 + random() % 28) + pick({" अगस्त ", " मार्च "}) + "20" + two; break;
            case 5: text += std::to_string(random() % 24) + ":" + two.substr(0, 1) + std::to_string(random() % 10) + pick({"", " बजे", " pm"}); break;
            case 6: text += number(3) + pick({"ला", "रा", "वीं", "वें", "वाँ"}); break;
            case 7: text += pick({"-", ""}) + number(4) + "." + number(3); break;
            case 8: text += pick({"", "3 "}) + number(1) + "/" + number(2); break;
            case 9: text += pick({"+91 9", "9", "011-"}) + exactly(4) + pick({" ", "-", ""}) + exactly(5); break;
            case 10: text += number(3) + "-" + number(3); break;
            case 11: text += pick({"COVID-", "A"}) + number(2); break;
            case 12: text += pick({"सन् ", ""}) + "19" + two + pick({" में", ""}); break;
            default: text += pick({"और", "(", ")", "।", ",", "है", "किताब"}); break;
            }
            text += pick({" ", " ", ", ", " ("});
        }
        EXPECT_EQ(testsupport::tokensNotVerbalized(*classify, *verbalize, text), std::vector<std::string>{}) << text;
    }
}
