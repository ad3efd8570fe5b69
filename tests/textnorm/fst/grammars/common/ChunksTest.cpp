/*
 * Checks the grammars that split unspaced text into name and number tokens, and the helper that
 * delays a unit's first write. Each test builds a small grammar from kit pieces, loads it and runs
 * the engine on written text, then compares the tagged output as one string. The helpers that
 * spell the expected tokens must therefore match it exactly, down to the trailing space. The last
 * test also counts composed states, so it checks what a grammar costs besides what it says.
 */
#include "textnorm/fst/grammars/common/Chunks.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/TinyGrammars.hpp"
#include "textnorm/fst/Engine.hpp"
#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"

namespace kit = textnorm::grammarkit;
namespace tags = textnorm::grammars::tags;
using kit::Fst;

namespace {

// The grammar is loaded anew on each call and lives until the return expression ends, so the
// engine can use it. An empty optional means that the grammar does not accept the text.
std::optional<std::string> classifyWith(const Fst& grammar, std::string_view text) {
    return textnorm::fst::engine::apply(*testsupport::loadGrammar(grammar), text);
}

std::string name(const std::string& value) { return "tokens { name: \"" + value + "\" } "; }
std::string number(const std::string& value) { return "tokens { cardinal { integer: \"" + value + "\" } } "; }

}  // namespace

TEST(Chunks, WithoutSpacesNamesAndUnitsTakeTurns) {
    // Full-width digits are read as well and written as ASCII, so «１２» gives the integer 12.
    const Fst digit = kit::charRange(U'0', U'9') | textnorm::grammars::chars::asciiDigitFrom(U'\uFF10');
    const Fst cardinal = kit::weighted(tags::token(tags::group("cardinal", tags::field("integer", kit::plus(digit)))), 1.0F);
    // Number and counter form one piece at 0.5, below the 1.0 of the bare cardinal, so it wins
    // where both fit. In «12个苹果» it cuts the text after 个, which gives 个 and 苹果 a token each.
    const Fst counted = kit::weighted(tags::token(tags::group("cardinal", tags::field("integer", kit::plus(digit)))) +
                                          tags::nameToken(kit::accep("个") | kit::accep("kg")),
                                      0.5F);
    const Fst grammar = textnorm::grammars::chunks::unspacedText({cardinal, counted}, digit, 1.0F);
    // White space between chunks stays inside a name: the two spaces and the tab before 2024
    // become one space at the end of «今日は », and the space after 2024 opens « です».
    const struct {
        const char* text;
        std::string expected;
    } cases[] = {
        {"我有12个苹果", name("我有") + number("12") + name("个") + name("苹果")},
        {"１２个", number("12") + name("个")},
        {"今日は  \t2024 です", name("今日は ") + number("2024") + name(" です")},
        {"5kg", number("5") + name("kg")},
        {"5kgs", number("5") + name("kgs")},  // no unit ends inside a word of letters
        {"1 2", number("1") + name(" ") + number("2")},
        {"12个3个", number("12") + name("个") + number("3") + name("个")},  // units meet after a counter
        {"5kg3", number("5") + name("kg") + number("3")},
        {"说 \"好\" 3", name("说 \"好\"") + number("3")},  // no space after a quote, where it would end the value
    };
    for (const auto& c : cases) {
        const auto classified = classifyWith(grammar, c.text);
        // A rejected text becomes an empty string, which no case here expects, so it fails.
        EXPECT_EQ(classified.value_or(""), c.expected) << c.text;
    }
}

// A sign belongs to the number after white space, a mark or a word of other letters; after a
// word of ASCII letters, a name ending in a sign or another unit it is a hyphen or an operator.
TEST(Chunks, ASignStartsANumberOnlyWhereItCannotJoinWhatStandsBefore) {
    const Fst digit = kit::charRange(U'0', U'9');
    const Fst integer = tags::field("integer", kit::plus(digit));
    const Fst cardinal = kit::weighted(tags::token(tags::group("cardinal", integer)), 1.0F);
    const Fst sign = tags::field("negative", kit::cross("-", "true")) | tags::field("positive", kit::cross("+", "true"));
    // At 0.95 the signed number beats the unsigned one at 1.0 where a sign may start it, as in
    // «增长+5». In «C+5» the plus ends the name instead.
    const Fst signedCardinal = kit::weighted(tags::token(tags::group("cardinal", sign + integer)), 0.95F);
    // A unit that ends in a mark: in «50%+5%» the plus follows a finished unit, so it becomes a
    // name between two measures and not the sign of the 5.
    const Fst percent = kit::weighted(tags::token(tags::group("measure", integer + tags::field("units", kit::accep("%")))), 0.9F);
    const Fst grammar = textnorm::grammars::chunks::unspacedText({cardinal, signedCardinal, percent}, digit, 1.0F);
    const auto withSign = [](const std::string& field, const std::string& value) {
        return "tokens { cardinal { " + field + ": \"true\" integer: \"" + value + "\" } } ";
    };
    const auto share = [](const std::string& value) { return "tokens { measure { integer: \"" + value + "\" units: \"%\" } } "; };
    const struct {
        const char* text;
        std::string expected;
    } cases[] = {
        {"增长+5", name("增长") + withSign("positive", "5")},
        {"値は -5", name("値は ") + withSign("negative", "5")},
        {"「+5」", name("「") + withSign("positive", "5") + name("」")},
        {"COVID-19", name("COVID-") + number("19")},
        {"C+5", name("C+") + number("5")},
        {"C++11", name("C++") + number("11")},
        {"x--1", name("x--") + number("1")},
        {"50%+5%", share("50") + name("+") + share("5")},
        {"1+1", number("1") + name("+") + number("1")},
    };
    for (const auto& c : cases) {
        const auto classified = classifyWith(grammar, c.text);
        EXPECT_EQ(classified.value_or(""), c.expected) << c.text;
    }
}

// Compares holding back a unit's output until its first byte with holding it back until its first
// whole character. The tokens must be equal, and the second way must need fewer states on text
// without units.
TEST(Chunks, AUnitWritesOnceItsFirstCharacterIsWhole) {
    // Devanagari digits and letters share their first two bytes.
    const Fst digits = kit::plus(textnorm::grammars::chars::asciiDigitFrom(U'\u0966'));
    const Fst unit = tags::token(tags::group("cardinal", tags::field("integer", digits))) + kit::closure(kit::remove(" "));
    const std::string letters = "कीमत है और लोग ";
    const auto statesOn = [&](const Fst& grammar, std::string_view text) {
        textnorm::fst::engine::ApplyStats stats;
        textnorm::fst::engine::apply(*testsupport::loadGrammar(grammar), text, &stats);
        return stats.composedStates;
    };
    // The sample must be covered completely: औ (U+0914) lies just below the first range, so और is
    // listed by itself. Words are removed and add nothing to the output.
    const Fst word = kit::plus(kit::charRange(U'\u0915', U'\u0939') | kit::charRange(U'\u093E', U'\u094D') | kit::accep("और")) +
                     kit::closure(kit::remove(" "));
    const Fst byFirstByte = kit::closure(kit::writeAfterFirstByte(unit) | kit::remove(word));
    const Fst byFirstChar = kit::closure(textnorm::grammars::chunks::writeAfterFirstChar(unit) | kit::remove(word));
    EXPECT_EQ(classifyWith(byFirstChar, "१९४७ "), classifyWith(byFirstByte, "१९४७ "));
    // Equality alone would also hold if both grammars rejected the text; this fixes the reading
    // itself.
    EXPECT_EQ(classifyWith(byFirstChar, "१९४७ "), number("1947"));
    // These letters start with the byte E0, as the digits do, so one byte cannot rule out a
    // number. The text has no digit, so work begun on a number is wasted.
    EXPECT_LT(statesOn(byFirstChar, letters), statesOn(byFirstByte, letters));
}
