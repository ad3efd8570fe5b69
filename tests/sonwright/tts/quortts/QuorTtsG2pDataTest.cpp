// The QuorTts G2P data: the deflated lexicon, the auxiliary JSON, the resource folder and lookup.
#include <gtest/gtest.h>

#include <string>

#include "sonwright/shared/ResourceBundle.hpp"
#include "sonwright/tts/quortts/QuorTtsError.hpp"
#include "sonwright/tts/quortts/g2p/QuorTtsG2p.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyQuorTtsBundles.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using testing::AllOf;
using testing::HasSubstr;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

using testsupport::TinyQuorTtsBundles;

// Some of these values are odd on purpose: a number and a bare string where readings and flag
// lists are expected, doubled spaces in a phrase, a set name nothing asks for, and "us" in both
// allcaps and abbrev. The tests below rely on the loader accepting them all, so tidying this text
// would drop those cases.
constexpr const char* kAux = R"({
  "phrases": {"a lot": {"mid": "ɐ lˈɑt", "start": "ɐ lˈɑt", "r": 5, "flags": ["$atend"]},
              "of  course  then": {"final": "ʌv kˈɔɹs ðˈɛn", "flags": "odd"}},
  "homographs": {"read": {"past": "ɹˈɛd", "verb": "ɹˈiːd"}},
  "flag_sets": {"verbf": ["to"], "nounf": ["the"], "pause": ["but"], "brk": ["and"],
                "allcaps": ["nasa", "us"], "abbrev": ["us"], "unknown": ["x"]},
  "letters": {"a": "ˈeɪ", "b": "bˈiː"}
})";

// GoogleTest makes a new fixture object for each test, so files written by one test are not seen
// by the next.
class QuorTtsG2pDataTest : public testing::Test {
protected:
    // Goes through the real two-path constructor by writing both files first. The file names are
    // fixed, so a second call within a test overwrites the files of the first.
    QuorTtsG2p build(const std::string& lexicon, const std::string& aux = kAux) const {
        return QuorTtsG2p(directory_.writeFile("lexicon.zz", TinyQuorTtsBundles::deflateRaw(lexicon)), directory_.writeFile("aux.json", aux));
    }

    testsupport::TemporaryDirectory directory_;
};

TEST_F(QuorTtsG2pDataTest, ReadsLexiconLinesAtLineFeedsAndTabs) {
    // Each line covers one parsing rule. Eight keys remain: one, the, empty, dup, all, Don't,
    // can't and crlf.
    const QuorTtsG2p g2p = build(
        "one\twˈʌn\n"
        "the\tðə\t\tðɪ\n"
        "lonely\n"
        "\n"
        "empty\t\n"
        "dup\tfirst\n"
        "dup\tsecond\n"
        "all\t1\t2\t3\t4\t5\t6\t7\textra\n"
        "Don't\tdˈOnt\n"
        "can't\tkˈænt\n"
        "crlf\tx\r\nnext\ty\r\n");
    EXPECT_EQ(g2p.entryCount(), 8u);  // "lonely" and the empty line are skipped; "next" is no key

    const auto one = g2p.lookup("one");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->mid, "wˈʌn");
    EXPECT_FALSE(one->final || one->unstr || one->vowel || one->pause || one->start || one->rvar);

    const auto the = g2p.lookup("the");
    ASSERT_TRUE(the);
    // An empty column counts as absent but still holds its place: "the" has nothing between its
    // second and third tabs, so final is unset and the next column still lands in unstr.
    EXPECT_FALSE(the->final);
    EXPECT_EQ(the->unstr, "ðɪ");

    // The first reading differs from the later columns: a key followed by a tab and nothing else
    // is kept, with an empty mid. Without the tab, as in "lonely", there is no entry.
    EXPECT_EQ(g2p.lookup("empty")->mid, "");
    // When a key is repeated, the later line wins.
    EXPECT_EQ(g2p.lookup("dup")->mid, "second");
    const auto all = g2p.lookup("all");
    EXPECT_EQ(all->final, "2");
    // The seventh column is the last one read, so "extra" is dropped without an error.
    EXPECT_EQ(all->rvar, "7");
    // A carriage return followed by a line feed does not end a line. The text runs on to the next
    // tab, so mid swallows "next", and final keeps its trailing line break.
    EXPECT_EQ(g2p.lookup("crlf")->mid, "x\r\nnext");
    EXPECT_EQ(g2p.lookup("crlf")->final, "y\r\n");
    EXPECT_FALSE(g2p.lookup("next"));

    // The typographic apostrophe finds the ASCII key as written, else its lower case.
    EXPECT_EQ(g2p.lookup("Don\u2019t")->mid, "dˈOnt");
    EXPECT_EQ(g2p.lookup("CAN\u2019T")->mid, "kˈænt");
    // The word is lowered for the second try, but the keys are not. The stored key "Don't" has a
    // capital, so "don't" cannot reach it.
    EXPECT_FALSE(g2p.lookup("don\u2019t"));
    EXPECT_FALSE(g2p.lookup("absent"));
}

TEST_F(QuorTtsG2pDataTest, ReadsPhrasesWordSetsAndLetters) {
    const QuorTtsG2p g2p = build("a\tɐ\n");
    // Length is counted in words, and doubled spaces add no empty ones: "of  course  then" gives
    // 3.
    EXPECT_EQ(g2p.maxPhraseLength(), 3u);
    const auto& lot = g2p.phrases().at("a lot");
    EXPECT_EQ(lot.mid, "ɐ lˈɑt");
    EXPECT_FALSE(lot.rvar);  // a number is no reading
    EXPECT_TRUE(lot.atEndOnly);
    const auto& course = g2p.phrases().at("of  course  then");
    // Flags given as a string instead of a list are ignored rather than rejected.
    EXPECT_FALSE(course.atEndOnly);
    // The map key keeps its doubled spaces as written, while flagWords holds just the three words.
    EXPECT_EQ(course.flagWords, (std::vector<std::string>{"of", "course", "then"}));

    EXPECT_EQ(g2p.homographs().at("read").at("past"), "ɹˈɛd");
    EXPECT_EQ(g2p.verbf(), QuorTtsG2p::WordSet{"to"});
    // A set missing from the JSON reads as empty and is no error.
    EXPECT_TRUE(g2p.verbsf().empty());
    // The pause and brk lists are merged into one set.
    EXPECT_EQ(g2p.pauseWords(), (QuorTtsG2p::WordSet{"but", "and"}));
    // "us" is listed under abbrev too, which takes it out of the allcaps words.
    EXPECT_EQ(g2p.allcapsWords(), QuorTtsG2p::WordSet{"nasa"});
    EXPECT_EQ(g2p.letters().at("b"), "bˈiː");

    const QuorTtsG2p plain =
        build("a\tɐ\n", R"({"phrases": {}, "homographs": {}, "flag_sets": {"pause": ["so"]}, "letters": {}})");
    // With no phrases the length is 1, not 0.
    EXPECT_EQ(plain.maxPhraseLength(), 1u);
    EXPECT_EQ(plain.pauseWords(), QuorTtsG2p::WordSet{"so"});
}

TEST_F(QuorTtsG2pDataTest, BadFilesFailWithTheirProblemNamed) {
    const fs::path aux = directory_.writeFile("good.json", kAux);
    const fs::path lexicon = directory_.writeFile("good.zz", TinyQuorTtsBundles::deflateRaw("a\tɐ\n"));
    // Six bytes are too few to hold this stream, so decompression starts on valid data and runs
    // out before the end.
    const std::string truncated = TinyQuorTtsBundles::deflateRaw(std::string(5000, 'x') + "\ty\n").substr(0, 6);
    // Each row pairs one bad file with a good partner, so the message can come from the bad one
    // alone. The rows follow the stages of loading: reading, decompressing, checking UTF-8,
    // parsing, then checking the JSON's shape. A missing "homographs" is malformed, whereas a
    // missing set inside "flag_sets" is accepted.
    const struct {
        fs::path lexicon;
        fs::path aux;
        std::string message;
    } cases[] = {
        {directory_.writeFile("garbage.zz", "\xFF\xFF\xFF\xFF not deflate"), aux, "cannot decompress lexicon: "},
        {directory_.writeFile("truncated.zz", truncated), aux, "cannot decompress lexicon: "},
        {directory_.writeFile("latin1.zz", TinyQuorTtsBundles::deflateRaw("caf\xE9\tx\n")), aux, "lexicon is not UTF-8"},
        {directory_ / "absent.zz", aux, "cannot read " + (directory_ / "absent.zz").string()},
        {lexicon, directory_ / "absent.json", "cannot read " + (directory_ / "absent.json").string()},
        {lexicon, directory_.writeFile("syntax.json", "{\"phrases\": "), "cannot parse " + (directory_ / "syntax.json").string()},
        {lexicon, directory_.writeFile("array.json", "[]"), "malformed G2P aux JSON"},
        {lexicon,
         directory_.writeFile("letters.json",
                              R"({"phrases": {}, "homographs": {}, "flag_sets": {}, "letters": ["a"]})"),
         "malformed G2P aux JSON"},
        {lexicon, directory_.writeFile("nohomographs.json", R"({"phrases": {}, "flag_sets": {}, "letters": {}})"),
         "malformed G2P aux JSON"},
        {lexicon,
         directory_.writeFile("badset.json",
                              R"({"phrases": {}, "homographs": {}, "flag_sets": {"verbf": [1]}, "letters": {}})"),
         "malformed G2P aux JSON"},
    };
    for (const auto& c : cases) {
        // Every row has the same error kind, so the message is what tells the failures apart. The
        // paths are printed to show which row failed.
        EXPECT_THAT([&] { QuorTtsG2p g2p(c.lexicon, c.aux); },
                    ThrowsKind<QuorTtsError>(QuorTtsError::Kind::tokenizerFailed, WhatIs(HasSubstr(c.message))))
            << c.lexicon << " " << c.aux;
    }
}

TEST_F(QuorTtsG2pDataTest, BuildsFromTheResourceFolder) {
    const fs::path folder = directory_ / "bundle";
    fs::create_directories(folder);
    const testsupport::ScopedEnvironment environment{{std::string(ResourceBundle::kOverrideVariable), folder.string()}};
    // The lexicon goes in alone at first, so the message must list the missing file and not the
    // one that is present.
    directory_.writeFile("bundle/quortts_en_us_lexicon.tsv.zz", TinyQuorTtsBundles::deflateRaw("hi\thˈaɪ\n"));
    // The message names the file, the folder looked in and how to name another.
    EXPECT_THAT([] { QuorTtsG2p g2p; },
                ThrowsKind<QuorTtsError>(
                    QuorTtsError::Kind::tokenizerFailed,
                    WhatIs(AllOf(HasSubstr("bundled G2P resources missing: no quortts_en_us_g2p_aux.json in " +
                                           folder.string() + " (named by SONWRIGHT_RESOURCE_BUNDLE)"),
                                 HasSubstr("cmake --install")))));
    {
        // Within this block the override is not in effect, so the default folder is searched and
        // both files are reported missing. The block has to end before the last check, which needs
        // the override again.
        const testsupport::ScopedEnvironment unset;
        EXPECT_THAT([] { QuorTtsG2p g2p; },
                    ThrowsKind<QuorTtsError>(
                        QuorTtsError::Kind::tokenizerFailed,
                        WhatIs(AllOf(HasSubstr("no quortts_en_us_lexicon.tsv.zz and quortts_en_us_g2p_aux.json in "),
                                     HasSubstr("Sonwright_Sonwright.bundle (beside the program; "
                                               "SONWRIGHT_RESOURCE_BUNDLE names another folder)")))));
    }
    directory_.writeFile("bundle/quortts_en_us_g2p_aux.json", kAux);
    // The same default constructor that threw above succeeds once both files are in the folder.
    EXPECT_EQ(QuorTtsG2p().lookup("hi")->mid, "hˈaɪ");
}

TEST_F(QuorTtsG2pDataTest, ReadsUnknownWordsByPartsOrLetters) {
    // The letters u, e and d are left without names so that spelling has gaps to deal with.
    const QuorTtsG2p g2p = build("dog\tdˈɔɡ\ncat\tkˈæt\nbus\tbˈʌs\nphone\tfˈoʊn\nparser\tpˈɑɹsɚ\nmc\tmək\n",
                                 R"({"phrases": {}, "homographs": {}, "flag_sets": {},
                                     "letters": {"a": "ˈeɪ", "b": "bˈiː", "c": "sˈiː", "i": "ˈaɪ", "m": "ˈɛm",
                                                 "n": "ˈɛn", "s": "ˈɛs", "x": "ˈɛks", "z": "zˈiː", "l": "ˈɛl",
                                                 "t": "tˈiː", "h": "ˈeɪtʃ"}})");
    // When letters are spelled, the last named one carries the main stress and those before it the
    // secondary: NAB gives ˌɛn, ˌeɪ, bˈiː run together. Camel parts are read one by one and joined
    // with a space, so XMLParser spells XML and then finds "parser" in the lexicon.
    const struct {
        const char* word;
        const char* reading;
    } cases[] = {
        {"dog's", "dˈɔɡz"},
        {"cat\u2019s", "kˈæts"},
        {"buses'", "bˌiːˌɛsˈɛs"},  // "buse" is unknown: letters; "u" and "e" have no name and are left out
        {"bus's", "bˈʌsɪz"},
        {"Dogs", "dˈɔɡz"},
        {"cats", "kˈæts"},
        {"NAB", "ˌɛnˌeɪbˈiː"},
        {"A", "ˈeɪ"},  // one capital letter reads by part, and as a letter
        {"CAT'S", "kˈæts"},
        {"ABC'D", "ˌeɪbˈiː sˈiː"},  // capitals with an apostrophe go by parts: AB, C', D (no name)
        {"iPhone", "ˈaɪ fˈoʊn"},
        {"XMLParser", "ˌɛksˌɛmˈɛl pˈɑɹsɚ"},
        {"McCat", "mək kˈæt"},
        {"Bla", "bˌiːˌɛlˈeɪ"},  // one camel part is spelled
        {"zzt", "zˌiːzˌiːtˈiː"},
        {"123", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(g2p.oovPron(c.word), c.reading) << c.word;

    // The ending depends on the last sound: ɪz after s or ʃ, s after t or θ, z after ɡ. Empty
    // phonemes stay empty, so an unreadable word does not turn into a lone "z".
    const struct {
        const char* phonemes;
        const char* withS;
    } suffixes[] = {{"", ""}, {"bʌs", "bʌsɪz"}, {"fɪʃ", "fɪʃɪz"}, {"kæt", "kæts"}, {"bæθ", "bæθs"}, {"dɔɡ", "dɔɡz"}};
    for (const auto& c : suffixes) EXPECT_EQ(QuorTtsG2p::suffixS(c.phonemes), c.withS) << c.phonemes;

    // In a run of capitals followed by a small letter, the last capital opens the next part:
    // XMLParser splits into XML and Parser. An apostrophe stays with the part before it, a hyphen
    // stands alone, and capitals outside ASCII count as well.
    const struct {
        const char* word;
        std::vector<std::string> parts;
    } camel[] = {
        {"McDonald", {"Mc", "Donald"}}, {"iPhone", {"i", "Phone"}}, {"XMLParser", {"XML", "Parser"}},
        {"NASA", {"NASA"}},             {"hello", {"hello"}},       {"Hello", {"Hello"}},
        {"O'Neil", {"O'", "Neil"}},     {"ab-CD", {"ab", "-", "CD"}}, {"ÉcoleNormale", {"École", "Normale"}},
    };
    for (const auto& c : camel) EXPECT_EQ(QuorTtsG2p::camelParts(c.word), c.parts) << c.word;

    // The mark is swapped where it stands, not moved to the front, as zˈiː shows.
    EXPECT_EQ(QuorTtsG2p::letterNameWithStress("ˈɛks", "ˌ"), "ˌɛks");
    EXPECT_EQ(QuorTtsG2p::letterNameWithStress("zˈiː", "ˈ"), "zˈiː");
    // An empty name comes back as the bare mark, so a letter without a name must be skipped before
    // this call.
    EXPECT_EQ(QuorTtsG2p::letterNameWithStress("", "ˈ"), "ˈ");
}

}  // namespace
}  // namespace sonwright
