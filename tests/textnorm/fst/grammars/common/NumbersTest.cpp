/*
 * Checks the number builders: integers spelled by groups of three digits, and the written forms
 * that are reduced to plain digits or read digit by digit. Each grammar is loaded and run through
 * the engine, and an empty optional marks input it must refuse, such as a leading zero or a number
 * that is too long.
 */
#include "textnorm/fst/grammars/common/Numbers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/TinyGrammars.hpp"
#include "textnorm/fst/Engine.hpp"

namespace kit = textnorm::grammarkit;
namespace numbers = textnorm::grammars::numbers;

namespace {

std::optional<std::string> runNumbers(const kit::Fst& fst, const char* text) {
    return textnorm::fst::engine::apply(*testsupport::loadGrammar(fst), text);
}

}  // namespace

TEST(NumberGrammars, EachGroupIsSpelledKnowingItsPlaceAndNeighbours) {
    // A group written as [magnitude:value] (values above 9 as «n», which keeps the tables small)
    // and its flags: p(revious), h(igher), l(ower) non-zero.
    const kit::Fst spelled = numbers::spelledGroups(3, [](const numbers::Group& g) {
        // The output is a trace of what the callback was told, so a wrong flag shows up in the
        // text. A group of zeros is passed on too and is not skipped.
        std::string out = "[" + std::to_string(g.magnitude) + ":" + (g.value < 10 ? std::to_string(g.value) : "n");
        if (g.previousNonZero) out += "p";
        if (g.higherNonZero) out += "h";
        if (g.lowerNonZero) out += "l";
        return out + "]";
    });
    // In 20000005 the groups are 20, 000 and 005. The last gets h, because 20 is not zero, but no
    // p, because the group just before it is. Three groups allow nine digits, so ten are refused.
    const struct {
        const char* digits;
        std::optional<std::string> groups;
    } cases[] = {
        {"7", "[0:7]"},
        {"1000", "[1:1][0:0ph]"},
        {"1002003", "[2:1l][1:2phl][0:3ph]"},
        {"20000005", "[2:nl][1:0phl][0:5h]"},
        {"500000000", "[2:n][1:0ph][0:0h]"},
        {"123456012", "[2:nl][1:nphl][0:nph]"},
        {"0", std::nullopt},
        {"012", std::nullopt},
        {"1234567890", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(runNumbers(spelled, c.digits), c.groups) << c.digits;
}

TEST(NumberGrammars, WrittenIntegersRangesAndDigits) {
    const kit::Fst grouped = numbers::groupedDigits(kit::accep("."), 3);
    // Padding concerns only the written form: 05 is read but 5 is not, and the output drops the
    // zero. 00 still leaves a 0.
    const kit::Fst minutes = numbers::numberRange(0, 59, numbers::Padding::required);
    const kit::Fst days = numbers::numberRange(1, 31, numbers::Padding::optional);
    // The words are indexed by digit, starting with zero, so 305 gives «iii o v». The 2 is the
    // fewest digits it accepts.
    const kit::Fst digits = numbers::digitByDigit({"o", "i", "ii", "iii", "iv", "v", "vi", "vii", "viii", "ix"}, 2);
    const struct {
        const char* what;
        kit::Fst fst;
        const char* text;
        std::optional<std::string> expected;
    } cases[] = {
        {"integer", numbers::integerDigits(3), "120", "120"},
        {"integer: leading zero", numbers::integerDigits(3), "012", std::nullopt},
        {"integer: too long", numbers::integerDigits(3), "1200", std::nullopt},
        {"grouped", grouped, "1.234.567", "1234567"},
        {"grouped: one separator at least", grouped, "1234", std::nullopt},
        {"grouped: groups of three", grouped, "1.23", std::nullopt},
        {"grouped: too many groups", grouped, "1.234.567.890", std::nullopt},
        {"minutes padded", minutes, "05", "5"},
        {"minutes must be padded", minutes, "5", std::nullopt},
        {"minutes: zero", minutes, "00", "0"},
        {"days: either", days, "5", "5"},
        {"days: padded", days, "05", "5"},
        {"days: out of range", days, "32", std::nullopt},
        {"digits", digits, "305", "iii o v"},
        {"digits: at least two", digits, "3", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(runNumbers(c.fst, c.text), c.expected) << c.what;
}
