/*
 * Checks the driver from its parts up to the whole pipeline. Classified text is parsed into a
 * forest, a flat list of groups in which nested fields refer to their group by index; the
 * permutation code renders that forest in successive field orders, and the pipeline looks for an
 * order that the verbalize grammar reads. Toy grammars that know a few exact strings make the
 * chosen order visible in the spoken text. An optional last grammar rewrites the joined sentence.
 */
#include "textnorm/fst/Driver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TinyGrammars.hpp"

namespace kit = textnorm::grammarkit;
using textnorm::fst::driver::Field;
using textnorm::fst::driver::FieldForest;
using textnorm::fst::driver::Renderings;
using textnorm::fst::driver::TagParser;
using textnorm::fst::driver::Val;
using textnorm::fst::driver::perms;
using textnorm::fst::driver::permute;

namespace {

// The forest written compactly: name="text", name{…}, name! for a flag.
std::string describeForest(const FieldForest& forest, std::size_t group = 0) {
    // A nested value is written by calling this again with its group index, and group 0 is the top
    // level. The recursion is as deep as the nesting, so a very deep forest is best described from
    // an inner group.
    std::string out;
    for (const Field& field : forest.groups[group]) {
        if (!out.empty()) out += ' ';
        out += field.name;
        switch (field.value.kind) {
        case Val::Kind::Text:
            out += "=\"" + field.value.text + "\"";
            break;
        case Val::Kind::Flag:
            out += "!";
            break;
        case Val::Kind::Fields:
            out += "{" + describeForest(forest, field.value.group) + "}";
            break;
        }
    }
    return out;
}

FieldForest parseTags(std::string_view text) { return TagParser(text).fields(); }

}  // namespace

TEST(TagParser, ReadsTheTokenSyntax) {
    struct Case {
        const char* classified;
        const char* expected;
    };
    // The expected strings also fix what odd input gives: a name with neither colon nor brace
    // opens a nested group, so a b c becomes three levels, and a stray closing brace at the top
    // level ends the reading, so what follows it is dropped.
    const Case cases[] = {
        {R"(tokens { cardinal { integer: "one hundred" } } tokens { name: "have" })",
         R"(tokens{cardinal{integer="one hundred"}} tokens{name="have"})"},
        {R"(tokens { measure { units: "kg" preserve_order: true } })", R"(tokens{measure{units="kg" preserve_order!}})"},
        {"tokens { x { preserve_order true y: \"1\" } }", R"(tokens{x{preserve_order! y="1"}})"},
        // A closing quote not followed by a space does not end the value.
        {R"(tokens { cardinal { integer: "3"} } tokens { name: "x" })",
         R"(tokens{cardinal{integer="3"} } tokens { name: "x"}})"},
        {R"(tokens { name: "say "hi" now" })", R"(tokens{name="say "hi" now{}})"},
        {"tokens { date { } }", "tokens{date{}}"},
        {"a b c", "a{b{c{}}}"},
        {R"(name: "unterminated)", R"(name="unterminated")"},
        {"name:", R"(name="")"},
        {"name: \u3000\"x\" ", R"(name="x")"},
        {R"(} tokens { name: "x" })", ""},
        {R"(tokens { name: "x" } } tokens { name: "y" })", R"(tokens{name="x"})"},
        {R"(tokens { ! })", "tokens{}"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describeForest(parseTags(c.classified)), c.expected) << c.classified;
        // Read one top-level field at a time, the fields are the same.
        TagParser parser(c.classified);
        std::string oneByOne;
        // The parser keeps its position between calls, and a top group without fields marks the
        // end.
        for (FieldForest next = parser.fields(1); !next.groups[0].empty(); next = parser.fields(1)) {
            oneByOne += (oneByOne.empty() ? "" : " ") + describeForest(next);
        }
        EXPECT_EQ(oneByOne, c.expected) << "one by one: " << c.classified;
    }
}

TEST(TagParser, DeepNestingAndLongRunsOfNamesNeedNoCallStack) {
    std::string names;
    for (int i = 0; i < 100000; ++i) names += "n ";
    const FieldForest bare = parseTags(names);
    // Each n opens a group inside the one before, so 100,000 names give 100,000 groups plus the
    // top-level one.
    EXPECT_EQ(bare.groups.size(), 100001U);

    std::string nested;
    for (int i = 0; i < 100000; ++i) nested += "g { ";
    nested += "v: \"1\" ";
    const FieldForest deep = parseTags(nested);
    ASSERT_EQ(deep.groups.size(), 100001U);
    // Groups are numbered in the order they open, so index 100000 is the innermost. Describing the
    // top group instead would recurse 100,000 calls deep.
    EXPECT_EQ(describeForest(deep, 100000), R"(v="1")");
    Renderings renderings(deep, deep.groups[0][0]);
    const auto first = renderings.next();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->substr(0, 10), " g {  g { ");
    // With one field in each group there is a single order, so the second request finds nothing.
    EXPECT_EQ(renderings.next(), std::nullopt);
}

TEST(FieldOrders, ComeInTrialOrder) {
    const std::vector<std::vector<std::size_t>> six{{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    EXPECT_EQ(perms(3, 100), six);
    EXPECT_EQ(perms(3, 2), std::vector<std::vector<std::size_t>>(six.begin(), six.begin() + 2));
    // No items still have one order, the empty one, which matches the single rendering expected
    // for the empty date group below.
    EXPECT_EQ(perms(0, 100), std::vector<std::vector<std::size_t>>{{}});
    EXPECT_EQ(perms(1, 100), std::vector<std::vector<std::size_t>>{{0}});

    const FieldForest abc = parseTags(R"(a: "1" b: "2" c: "3")");
    EXPECT_EQ(permute(abc, 0, 100),
              (std::vector<std::string>{R"(a: "1" b: "2" c: "3" )", R"(a: "1" c: "3" b: "2" )", R"(b: "2" a: "1" c: "3" )",
                                        R"(b: "2" c: "3" a: "1" )", R"(c: "3" a: "1" b: "2" )", R"(c: "3" b: "2" a: "1" )"}));
    // The preserve_order flag holds the fields as written and is itself rendered, so one string
    // comes back where three fields would otherwise give six.
    EXPECT_EQ(permute(parseTags(R"(b: "2" preserve_order: true a: "1")"), 0, 100),
              std::vector<std::string>{R"(b: "2" preserve_order: true a: "1" )"});
    EXPECT_EQ(permute(parseTags("tokens { date { } }"), 0, 100), std::vector<std::string>{" tokens {  date {  }  } "});
    EXPECT_EQ(permute(parseTags(R"(tokens { cardinal { integer: "123" } })"), 0, 100),
              std::vector<std::string>{R"( tokens {  cardinal { integer: "123"  }  } )"});
}

TEST(FieldOrders, NestedGroupsVaryFasterThanTheirParentsAndLaterFieldsFasterThanEarlier) {
    // Two orders at the top times two in each group make eight. Index 1 turns only y, index 2 only
    // x, index 4 only the top level, and index 7 all three.
    const FieldForest forest = parseTags(R"(x { p: "1" q: "2" } y { r: "3" s: "4" })");
    const std::vector<std::string> renderings = permute(forest, 0, 100);
    ASSERT_EQ(renderings.size(), 8U);
    EXPECT_EQ(renderings[0], R"( x { p: "1" q: "2"  }  y { r: "3" s: "4"  } )");
    EXPECT_EQ(renderings[1], R"( x { p: "1" q: "2"  }  y { s: "4" r: "3"  } )");
    EXPECT_EQ(renderings[2], R"( x { q: "2" p: "1"  }  y { r: "3" s: "4"  } )");
    EXPECT_EQ(renderings[4], R"( y { r: "3" s: "4"  }  x { p: "1" q: "2"  } )");
    EXPECT_EQ(renderings[7], R"( y { s: "4" r: "3"  }  x { q: "2" p: "1"  } )");

    // Twelve fields have 479,001,600 orders: they come one at a time.
    std::string many;
    for (char name = 'a'; name < 'm'; ++name) many += std::string(1, name) + ": \"v\" ";
    // A rendering here has 12 fields of 7 characters, 84 bytes, so a full list would need some 40
    // GB before a limit could cut it; the limit has to stop the listing itself.
    EXPECT_EQ(permute(parseTags(many), 0, 1000).size(), 1000U);
}

namespace {

// Holds the three grammars for one run. An empty post reference is passed on as a null pointer,
// which leaves out the last rewriting step.
struct ToyPipeline {
    textnorm::fst::GrammarRef classify;
    textnorm::fst::GrammarRef verbalize;
    textnorm::fst::GrammarRef post;

    std::string operator()(std::string_view text, std::string_view separator = " ") const {
        return textnorm::fst::driver::normalize(*classify, *verbalize, post.get(), text, separator);
    }
};

std::string driverNameToken(std::string_view name) { return "tokens { name: \"" + std::string(name) + "\" } "; }

}  // namespace

TEST(FiniteStateDriver, RunsTheNineStepsOverToyGrammars) {
    const std::string abc = R"(tokens { group { a: "1" b: "2" c: "3" } } )";
    const std::string pinned = R"(tokens { group { b: "2" a: "1" preserve_order: true } } )";
    // The word comma yields one token with spaces inside it, and many yields two tokens, which
    // lets the table below tell spacing within a token from the separator between tokens.
    const ToyPipeline pipeline{
        testsupport::loadGrammar(testsupport::wordClassifier({
            {"x", driverNameToken("x")}, {"y", driverNameToken("y")}, {"bad", R"(tokens { odd { v: "1" } } )"}, {"abc", abc}, {"pinned", pinned},
            {"comma", driverNameToken("a , b")}, {"(", driverNameToken("(")}, {")", driverNameToken(")")}, {"many", driverNameToken("x") + driverNameToken("y")},
        })),
        testsupport::loadGrammar(testsupport::echoVerbalizer({
            // Only the fifth order of the three fields, and only a reordering of the pinned one.
            {R"( tokens {  group { c: "3" a: "1" b: "2"  }  } )", "cab"},
            {R"( tokens {  group { a: "1" b: "2" preserve_order: true  }  } )", "never"},
        })),
        nullptr,
    };
    struct Case {
        const char* input;
        const char* separator;
        const char* expected;
    };
    // A token that the verbalizer reads in none of its orders drops out, and its neighbours are
    // joined by one separator: x pinned y gives x y. The input's own spacing is not kept once it
    // is classified, so an empty separator turns x and y into xy.
    const Case cases[] = {
        {"x abc y", " ", "x cab y"},
        {"x pinned y", " ", "x y"},
        {"x bad y", " ", "x y"},
        {"x   y", "", "xy"},
        {"many", " + ", "x + y"},
        {"comma", " ", "a, b"},
        {"( x )", " ", "( x )"},
        {"(x)", " ", "(x)"},
        // Not read by the classify grammar: back byte for byte.
        {"  x , y  ", " ", "  x , y  "},
        {"", " ", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pipeline(c.input, c.separator), c.expected) << c.input;
    }
}

TEST(FiniteStateDriver, PostProcessesTheJoinedSentenceWhenItsGrammarReadsIt) {
    const auto classify = testsupport::loadGrammar(testsupport::wordClassifier({{"a", driverNameToken("a")}, {"b", driverNameToken("b")}}));
    const auto verbalize = testsupport::loadGrammar(testsupport::echoVerbalizer());
    const auto post = testsupport::loadGrammar(kit::cross("a b", "A-B"));
    EXPECT_EQ(textnorm::fst::driver::normalize(*classify, *verbalize, post.get(), " a  b ", " "), "A-B");
    // The post grammar reads a b alone; for b a it finds no path, and the joined sentence stands
    // as the answer.
    EXPECT_EQ(textnorm::fst::driver::normalize(*classify, *verbalize, post.get(), "b a", " "), "b a");
}
