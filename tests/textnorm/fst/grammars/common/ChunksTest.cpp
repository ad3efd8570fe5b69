#include "textnorm/fst/grammars/common/Chunks.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/TinyGrammars.hpp"
#include "textnorm/fst/Engine.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"

namespace kit = textnorm::grammarkit;
namespace tags = textnorm::grammars::tags;
using kit::Fst;

namespace {

std::optional<std::string> classifyWith(const Fst& grammar, std::string_view text) {
    return textnorm::fst::engine::apply(*testsupport::loadGrammar(grammar), text);
}

std::string name(const std::string& value) { return "tokens { name: \"" + value + "\" } "; }
std::string number(const std::string& value) { return "tokens { cardinal { integer: \"" + value + "\" } } "; }

}  // namespace

TEST(Chunks, UnitsNeverTouchAndTheLastResortReadsAnyWord) {
    const Fst letters = kit::plus(kit::charRange(U'a', U'z'));
    const Fst digits = kit::plus(kit::charRange(U'0', U'9'));
    const Fst word = kit::weighted(tags::nameToken(letters), 1.0F);
    const Fst cardinal = kit::weighted(tags::token(tags::group("cardinal", tags::field("integer", digits))), 1.0F);
    const Fst measure = kit::weighted(tags::token(tags::group("cardinal", tags::field("integer", digits))) +
                                          kit::remove(" ") + tags::nameToken(kit::cross("kg", "kilograms")),
                                      0.5F);
    const Fst mark = kit::weighted(tags::nameToken(kit::charsOf("(),")), 1.0F);
    const Fst grammar = textnorm::grammars::chunks::spacedText({word, cardinal, measure}, mark, 100.0F);

    const struct {
        const char* text;
        std::string expected;
    } cases[] = {
        {"  ab  12\t", name("ab") + number("12")},
        {"(5 kg),", name("(") + number("5") + name("kilograms") + name(")") + name(",")},
        {"5 kgs", number("5") + name("kgs")},  // a unit does not end inside a word
        {"ab12", name("ab12")},                // nor do two units touch: the last resort
        {"((", name("(") + name("(")},
        {"", ""},
    };
    for (const auto& c : cases) {
        const auto classified = classifyWith(grammar, c.text);
        EXPECT_EQ(classified.value_or(""), c.expected) << c.text;
    }
}
