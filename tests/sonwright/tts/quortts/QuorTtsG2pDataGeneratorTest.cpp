// The English G2P data the build makes from the CMU dictionary and the hand-written tables,
// read through the real converter: readings worked out by hand from the conversion rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sonwright/tts/quortts/g2p/QuorTtsG2p.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;

class QuorTtsG2pDataGeneratorTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        const fs::path bundle = SONWRIGHT_TEST_QUORTTS_G2P_BUNDLE;
        g2p_ = std::make_unique<const QuorTtsG2p>(bundle / "quortts_en_us_lexicon.tsv.zz",
                                                  bundle / "quortts_en_us_g2p_aux.json");
    }
    static void TearDownTestSuite() { g2p_.reset(); }

    void SetUp() override {
        if (!SONWRIGHT_TEST_QUORTTS_G2P_GENERATED) GTEST_SKIP() << "the build uses a maintainer's G2P data";
    }

    static inline std::unique_ptr<const QuorTtsG2p> g2p_;
};

TEST_F(QuorTtsG2pDataGeneratorTest, ReadsEnglishAsWorkedOutByHand) {
    struct Case {
        const char* text;
        const char* phonemes;
    };
    const Case cases[] = {
        // Stress before the vowel, long stressed tense vowels, stressed ER as ɜː.
        {"Hello, world.", "həlˈoʊ, wˈɜːld."},
        // Primary and secondary stress as the dictionary marks them: compounds, -ary, -body.
        {"laptop, military, everybody", "lˈæptˌɑːp, mˈɪlətˌɛɹi, ˈɛvɹibˌɑːdi"},
        // Flaps inside a word and the stop kept before a syllabic n.
        {"water, city, party, button", "wˈɔːɾɚ, sˈɪɾi, pˈɑːɹɾi, bˈʌtən"},
        // Reduced vowels of the -ed and -es endings; lax vowels before r.
        {"started horses near", "stˈɑːɹɾᵻd hˈɔːɹsᵻz nˈɪɹ"},
        // Weak forms inside a clause, the forms before a vowel, the strong form at the end.
        {"the book", "ðə bˈʊk"},
        {"the apple", "ði ˈæpəl"},
        {"I want to eat.", "aɪ wˈɑːnt tu ˈiːt."},
        {"Where are you from?", "wˈɛɹ ɚ ju fɹˈʌm?"},
        // A final t flaps before a word that begins with a vowel, not at the end.
        {"Get it out.", "ɡˈɛɾ ɪɾ ˈaʊt."},
        // Homographs by the words before them.
        {"I read books.", "aɪ ɹˈiːd bˈʊks."},
        {"I have read it.", "aɪ hæv ɹˈɛd ɪt."},
        {"the wind", "ðə wˈɪnd"},
        {"to wind", "tə wˈaɪnd"},
        {"She lives here.", "ʃi lˈɪvz hˈɪɹ."},
        {"They object to the project.", "ðeɪ əbdʒˈɛkt tə ðə pɹˈɑːdʒɛkt."},
        // Possessives and plurals of known words.
        {"the dog's websites", "ðə dˈɔːɡz wˈɛbsˌaɪts"},
        {"laptop's", "lˈæptˌɑːps"},
        // Capitals: spelled, unless spoken as a word or an abbreviation that is also a word.
        {"FBI", "ˌɛfbˌiːˈaɪ"},
        {"NASA", "nˈæsə"},
        {"US", "jˌuːˈɛs"},
        // Contractions, with the typographic apostrophe too.
        {"I don\u2019t know", "aɪ dˈoʊnt nˈoʊ"},
        {"It\u2019s", "ˈɪts"},
        // Fixed phrases.
        {"I used to go.", "aɪ jˈuːst tə ɡˈoʊ."},
        {"etc.", "ɛt sˈɛɾɚə."},
        // Numbers reach the converter as words.
        {"13", "θˌɜːtˈiːn"},
    };
    for (const Case& c : cases) EXPECT_EQ(g2p_->phonemize(c.text), c.phonemes) << c.text;
}

TEST_F(QuorTtsG2pDataGeneratorTest, LooksUpAnyCapitalisationAndTheTypographicApostrophe) {
    const auto dont = g2p_->lookup("Don\u2019t");
    ASSERT_TRUE(dont);
    EXPECT_EQ(dont->mid, "dˈoʊnt");
    EXPECT_EQ(g2p_->lookup("WORLD")->mid, "wˈɜːld");
    // A strong form for the end of a clause, a flapped one before a vowel.
    const auto at = g2p_->lookup("at");
    EXPECT_EQ(at->mid, "ət");
    EXPECT_EQ(at->final, "ˈæt");
    EXPECT_EQ(at->vowel, "əɾ");
    EXPECT_FALSE(at->unstr || at->pause || at->start || at->rvar);
}

TEST_F(QuorTtsG2pDataGeneratorTest, CoversTheMostFrequentWords) {
    // The hundred most frequent words of written English.
    const std::vector<std::string> words{
        "the",   "be",    "to",    "of",    "and",   "a",     "in",    "that",  "have",  "i",     "it",    "for",
        "not",   "on",    "with",  "he",    "as",    "you",   "do",    "at",    "this",  "but",   "his",   "by",
        "from",  "they",  "we",    "say",   "her",   "she",   "or",    "an",    "will",  "my",    "one",   "all",
        "would", "there", "their", "what",  "so",    "up",    "out",   "if",    "about", "who",   "get",   "which",
        "go",    "me",    "when",  "make",  "can",   "like",  "time",  "no",    "just",  "him",   "know",  "take",
        "people", "into", "year",  "your",  "good",  "some",  "could", "them",  "see",   "other", "than",  "then",
        "now",   "look",  "only",  "come",  "its",   "over",  "think", "also",  "back",  "after", "use",   "two",
        "how",   "our",   "work",  "first", "well",  "way",   "even",  "new",   "want",  "because", "any", "these",
        "give",  "day",   "most",  "us"};
    for (const std::string& word : words) EXPECT_TRUE(g2p_->lookup(word)) << word;
    EXPECT_GT(g2p_->entryCount(), 100'000u);
}

TEST_F(QuorTtsG2pDataGeneratorTest, AuxTableHoldsLettersHomographsAndWordSets) {
    EXPECT_EQ(g2p_->letters().size(), 26u);
    EXPECT_EQ(g2p_->letters().at("w"), "dˈʌbəlju");
    for (const char* word : {"read", "lead", "live", "wind", "tear", "close", "use", "record", "present", "object"}) {
        const auto readings = g2p_->homographs().find(word);
        ASSERT_NE(readings, g2p_->homographs().end()) << word;
        EXPECT_TRUE(readings->second.contains("verb")) << word;
    }
    for (const auto* set : {&g2p_->verbf(), &g2p_->verbsf(), &g2p_->nounf(), &g2p_->pastf(), &g2p_->verbextend(),
                            &g2p_->pauseWords()}) {
        EXPECT_FALSE(set->empty());
    }
    EXPECT_TRUE(g2p_->allcapsWords().contains("nasa"));
    EXPECT_FALSE(g2p_->allcapsWords().contains("us"));  // an abbreviation too
    EXPECT_TRUE(g2p_->phrases().contains("used to"));
    EXPECT_GE(g2p_->maxPhraseLength(), 2u);
}

}  // namespace
}  // namespace sonwright
