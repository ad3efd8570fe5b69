#pragma once
// Checks of a language's embedded grammars: tables of written texts and their hand-worked
// spoken forms through the language's entry point (textnorm::fst::hi::normalize and the
// others), cardinal readings against ICU's spell-out rules, and the random pieces of text that
// the verbalize-reads-every-token checks string together.

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/rbnf.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>

#include "textnorm/fst/Engine.hpp"

namespace grammartest {

struct Reading {
    const char* written;
    const char* spoken;
};

template <typename Normalize>
void expectReadings(Normalize normalize, std::initializer_list<Reading> readings) {
    for (const Reading& reading : readings) {
        EXPECT_EQ(normalize(std::string_view(reading.written)), reading.spoken) << "«" << reading.written << "»";
    }
}

// What comes before and after a reading inside a sentence.
struct Context {
    const char* before;
    const char* after;
};

// Every reading inside every context: the context stays as written around the spoken form
// (white space at the end aside, which the driver trims).
template <typename Normalize>
void expectReadingsInContexts(Normalize normalize, std::initializer_list<Reading> readings,
                              std::initializer_list<Context> contexts) {
    for (const Reading& reading : readings) {
        for (const Context& context : contexts) {
            const std::string written = std::string(context.before) + reading.written + context.after;
            std::string spoken = std::string(context.before) + reading.spoken + context.after;
            while (!spoken.empty() && spoken.back() == ' ') spoken.pop_back();
            EXPECT_EQ(normalize(std::string_view(written)), spoken) << "«" << written << "»";
        }
    }
}

// The cardinal token of `digits` as the driver renders it.
inline std::string cardinalToken(const std::string& digits) { return " tokens {  cardinal { integer: \"" + digits + "\"  }  } "; }

// What `verbalize` says for the cardinal token of `digits`.
inline std::string spokenCardinal(const textnorm::fst::Grammar& verbalize, const std::string& digits) {
    return textnorm::fst::engine::apply(verbalize, cardinalToken(digits)).value_or("<nothing>");
}

// The cardinal reading of 3000 random numbers, of one to `maxDigits` digits in turn, against
// ICU's spell-out in `locale` passed through `fromIcu` (spelling conventions, another script);
// at most ten mismatches are reported.
inline void expectCardinalsAgreeWithIcu(const textnorm::fst::Grammar& verbalize, const char* locale, int maxDigits,
                                        const std::function<std::string(const std::string&)>& fromIcu) {
    UErrorCode status = U_ZERO_ERROR;
    icu::RuleBasedNumberFormat spellOut(icu::URBNF_SPELLOUT, icu::Locale(locale), status);
    ASSERT_TRUE(U_SUCCESS(status));
    std::mt19937_64 random(86);
    int mismatches = 0;
    for (int trial = 0; trial < 3000 && mismatches < 10; ++trial) {
        const int digits = 1 + trial % maxDigits;
        std::int64_t low = 1;
        for (int d = 1; d < digits; ++d) low *= 10;
        const std::int64_t value = low == 1 ? static_cast<std::int64_t>(random() % 10)
                                            : low + static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(9 * low));
        icu::UnicodeString spelled;
        spellOut.format(static_cast<int64_t>(value), spelled);
        std::string icuText;
        spelled.toUTF8String(icuText);
        const std::string expected = fromIcu(icuText);
        const std::string actual = spokenCardinal(verbalize, std::to_string(value));
        if (actual != expected) {
            ++mismatches;
            ADD_FAILURE() << value << ": " << actual << " (ICU: " << icuText << ", read as " << expected << ")";
        }
    }
}

// Random pieces of a test corpus.
class CorpusRandom {
public:
    explicit CorpusRandom(unsigned seed) : random_(seed) {}

    // A number of one to `maxDigits` digits without a leading zero.
    std::string number(int maxDigits) {
        std::string digits(1, static_cast<char>('1' + random_() % 9));
        const int length = static_cast<int>(random_() % static_cast<unsigned>(maxDigits));
        for (int i = 0; i < length; ++i) digits += static_cast<char>('0' + random_() % 10);
        return digits;
    }
    // Exactly `count` digits.
    std::string digits(int count) {
        std::string digits;
        for (int i = 0; i < count; ++i) digits += static_cast<char>('0' + random_() % 10);
        return digits;
    }
    std::string pick(std::initializer_list<const char*> options) {
        return std::string(*(options.begin() + random_() % options.size()));
    }
    unsigned below(unsigned bound) { return static_cast<unsigned>(random_() % bound); }

private:
    std::mt19937 random_;
};

}  // namespace grammartest
