// The QuorTts G2P conversion on a small lexicon: clauses, units, contexts and readings.
#include <gtest/gtest.h>

#include <string>

#include "sonwright/tts/quortts/g2p/QuorTtsG2p.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/TinyQuorTtsBundles.hpp"

namespace sonwright {
namespace {

// key, mid, final, unstr, vowel, pause, start, rvar
constexpr const char* kConversionLexicon =
    "a\tɐ\tˈeɪ\n"
    "an\tən\n"
    "and\tænd\n"
    "at\tæt\t\tət\tæɾ\n"
    "b\tbˈiː\n"
    "but\tbʌt\n"
    "can't\tkˈænt\n"
    "cat\tkˈæt\n"
    "dog\tdˈɔɡ\n"
    "don't\tdˈoʊnt\n"
    "great\tɡɹˈeɪt\n"
    "had\thæd\n"
    "hello\thəlˈoʊ\t\t\t\thəlˈoʊʔ\n"
    "i\tˈaɪ\n"
    "i'll\tˈaɪl\n"
    "it\tɪt\n"
    "lot\tlˈɑt\n"
    "nasa\tnˈæsə\n"
    "not\tnˈɑːt\n"
    "now\tnˈaʊ\n"
    "or\tɔː\t\təː\tɔːɹ\n"
    "ray\tɹˈeɪ\n"
    "read\tɹˈiːd\n"
    "reads\tɹˈɛdz\n"
    "shan't\tʃˈænt\n"
    "so\tsoʊ\t\t\t\t\tsˈoʊ\n"
    "the\tðə\tðˈiː\t\tði\t\t\tðɚ\n"
    "to\ttə\n"
    "two\ttˈuː\n"
    "use\tjˈuːs\n"
    "well-known\twˈɛlnˈoʊn\n"
    "what\twˈʌt\n"
    "won't\twˈoʊnt\n"
    "world\twˈɜːld\n"
    "wow\twˈaʊ\n"
    "x\tˈɛks\n"
    "y\twˈaɪ\n";

constexpr const char* kConversionAux = R"({
  "phrases": {"a lot": {"mid": "ɐlˈɑt"}, "a lot more": {"mid": "ɐlˈɑtmˈɔːɹ"},
              "hello world": {"start": "hɛlˈoʊwɜːld", "flags": ["$atend"]},
              "so to": {"final": "sˈoʊtuː"}},
  "homographs": {"use": {"verb": "jˈuːz", "noun": "jˈuːsn"}, "read": {"past": "ɹˈɛd"},
                 "reads": {"verb": "ɹˈiːdz"}},
  "flag_sets": {"verbf": ["to", "will", "can", "shall", "do"], "verbsf": ["it"], "nounf": ["the"],
                "pastf": ["had"], "verbextend": ["not"], "pause": ["and"], "brk": ["but"], "allcaps": ["nasa"]},
  "letters": {"a": "ˈeɪ", "b": "bˈiː", "l": "ˈɛl", "n": "ˈɛn"}
})";

class QuorTtsG2pConversionTest : public testing::Test {
protected:
    QuorTtsG2pConversionTest()
        : g2p_(directory_.writeFile("lexicon.zz", testsupport::TinyQuorTtsBundles::deflateRaw(kConversionLexicon)),
               directory_.writeFile("aux.json", kConversionAux)) {}

    testsupport::TemporaryDirectory directory_;
    const QuorTtsG2p g2p_;
};

TEST_F(QuorTtsG2pConversionTest, ReadsClausesUnitsAndContexts) {
    const struct {
        const char* text;
        const char* phonemes;
    } cases[] = {
        {"", ""},
        {" \t\n  ", ""},
        // Marks: glued dots and exclamation marks are read, glued commas dropped, a glued
        // question mark closes the clause silently; others close it and are written.
        {"a.b", "ɐ dˈɑːt bˈiː"},
        {"a. b", "ˈeɪ.bˈiː"},
        {"wow!great", "wˈaʊ ˈɛkskləmˌeɪʃən ɡɹˈeɪt"},
        {"x,y", "ˈɛks wˈaɪ"},
        {"x, y", "ˈɛks, wˈaɪ"},
        {"what?now", "wˈʌtnˈaʊ"},
        {"Hello, world.", "həlˈoʊ, wˈɜːld."},
        // An ellipsis between two words is a pause; at the end or before another mark, nothing.
        {"a \u2026 b", "ˈeɪ, bˈiː"},
        {"a\u2026", "ˈeɪ"},
        {"a\u2026? b", "ˈeɪ?bˈiː"},
        // A mark after one that closed the clause, with only brackets between, adds nothing.
        {"(a.). b", "ˈeɪ.bˈiː"},
        {"a \u2014 b", "ˈeɪ; bˈiː"},
        {"a\u2013b", "ˈeɪ; bˈiː"},
        {"x: y; #a", "ˈɛks: wˈaɪ; ˈeɪ"},
        // Breaks: the word before takes its pause reading; one at the clause start sets nothing.
        {"hello (world)", "həlˈoʊʔ wˈɜːld"},
        {"(hello) world", "həlˈoʊʔ wˈɜːld"},
        {"hello \"world\"", "həlˈoʊʔ wˈɜːld"},
        {"hello \u00ABworld\u00BB", "həlˈoʊʔ wˈɜːld"},
        // Compounds: touching hyphens only; a known compound is one word.
        {"x-ray", "ˈɛksɹˈeɪ"},
        {"x - ray", "ˈɛks ɹˈeɪ"},
        {"x -ray", "ˈɛks ɹˈeɪ"},
        {"well-known", "wˈɛlnˈoʊn"},
        // Pause words: after two words since the last break, never as the last word.
        {"x y hello and now", "ˈɛks wˈaɪ həlˈoʊʔ ænd nˈaʊ"},
        {"x y hello but now", "ˈɛks wˈaɪ həlˈoʊʔ bʌt nˈaʊ"},
        {"x y (hello and now", "ˈɛks wˈaɪ həlˈoʊ ænd nˈaʊ"},
        {"hello and now", "həlˈoʊ ænd nˈaʊ"},
        {"x y hello and", "ˈɛks wˈaɪ həlˈoʊ ænd"},
        // Homograph contexts: a countdown of 2 reaches one word, of 3 two words.
        {"to use", "tə jˈuːz"},
        {"to x use", "tə ˈɛks jˈuːs"},
        {"to not use", "tə nˈɑːt jˈuːz"},
        {"the use", "ðə jˈuːsn"},
        {"had x read", "hæd ˈɛks ɹˈɛd"},
        {"had x x read", "hæd ˈɛks ˈɛks ɹˈiːd"},
        {"it reads", "ɪt ɹˈiːdz"},
        {"it read", "ɪt ɹˈɛd"},  // after "it" a verb without its s is in the past
        {"won't use", "wˈoʊnt jˈuːz"},
        {"can't use", "kˈænt jˈuːz"},
        {"shan't use", "ʃˈænt jˈuːz"},
        {"don't use", "dˈoʊnt jˈuːz"},
        {"I'll use", "ˈaɪl jˈuːz"},
        // Capitals: letter by letter unless listed; single letters are words.
        {"NASA", "nˈæsə"},
        {"NAB", "ˌɛnˌeɪbˈiː"},
        {"A", "ˈeɪ"},
        {"I", "ˈaɪ"},
        // Readings by the next unit: before "ɹ", before a vowel, weak forms, at the start.
        {"the ray", "ðɚ ɹˈeɪ"},
        {"the x", "ði ˈɛks"},
        {"or an", "əːɹ ən"},
        {"at an", "əɾ ən"},
        {"or an x", "ɔːɹ ən ˈɛks"},
        {"so x", "sˈoʊ ˈɛks"},
        {"x so x", "ˈɛks soʊ ˈɛks"},
        // Phrases: longest first; at the clause end without "final" word by word; a break
        // inside splits them; start readings only where allowed.
        {"a lot x", "ɐlˈɑt ˈɛks"},
        {"a lot more x", "ɐlˈɑtmˈɔːɹ ˈɛks"},
        {"a lot", "ɐ lˈɑt"},
        {"a (lot x", "ɐ lˈɑt ˈɛks"},
        {"hello world", "hɛlˈoʊwɜːld"},
        {"hello world x", "həlˈoʊ wˈɜːld ˈɛks"},
        {"x so to", "ˈɛks sˈoʊtuː"},
        {"so to x", "sˈoʊ tə ˈɛks"},
        // Words the lexicon lacks, and symbols and digits without an entry.
        {"CAT'S dog's", "kˈæts dˈɔɡz"},
        {"Bla", "bˌiːˌɛlˈeɪ"},
        {"x 123 y", "ˈɛks wˈaɪ"},
        {"x \u00E9 y", "ˈɛks wˈaɪ"},  // a letter without a name is left out
        {"x @ y", "ˈɛks wˈaɪ"},
    };
    for (const auto& c : cases) EXPECT_EQ(g2p_.phonemizeNormalized(c.text), c.phonemes) << c.text;
}

TEST_F(QuorTtsG2pConversionTest, PhonemizeNormalizesFirst) {
    // The normalizer spells the number and turns the typographic apostrophe into a plain one.
    EXPECT_EQ(g2p_.phonemize("won\u2019t use"), "wˈoʊnt jˈuːz");
    EXPECT_EQ(g2p_.phonemize("x 2"), "ˈɛks tˈuː");
}

TEST(QuorTtsG2pConversion, RawTokensAndFirstPhones) {
    using Token = QuorTtsG2p::RawToken;
    EXPECT_EQ(QuorTtsG2p::rawTokens("don't 'tis café 42x"),
              (std::vector<Token>{{"don't", 0, 5},
                                  {"'", 6, 7},
                                  {"tis", 7, 10},
                                  {"caf\u00E9", 11, 15},
                                  {"42", 16, 18},
                                  {"x", 18, 19}}));
    EXPECT_EQ(QuorTtsG2p::firstPhone("ˈɛks"), "ɛ");
    EXPECT_EQ(QuorTtsG2p::firstPhone("ˌˈ"), std::nullopt);
    EXPECT_EQ(QuorTtsG2p::firstPhone(""), std::nullopt);
    EXPECT_EQ(QuorTtsG2p::firstPhone("ˈe\u0303n"), "e\u0303");  // a vowel with a combining mark is no plain vowel

    QuorTtsG2p::Counters counters;
    EXPECT_EQ(counters.homographKey("use"), std::nullopt);
    counters.verbSCountdown = 1;
    counters.nounCountdown = 1;
    EXPECT_EQ(counters.homographKey("USES"), "verb");
    EXPECT_EQ(counters.homographKey("use"), "past");
    counters = {.nounCountdown = 1, .subjectCountdown = 1};
    EXPECT_EQ(counters.homographKey("read"), "verb");
    counters.clausePast = true;
    EXPECT_EQ(counters.homographKey("read"), "past");
}

}  // namespace
}  // namespace sonwright
