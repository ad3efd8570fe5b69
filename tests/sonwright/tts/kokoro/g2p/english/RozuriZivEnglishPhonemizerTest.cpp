// The Kokoro English front end over a hand-made lexicon and a scripted fallback that records
// the keys it is asked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "sonwright/tts/kokoro/RozuriZivError.hpp"
#include "sonwright/tts/kokoro/g2p/english/RozuriZivEnglishPhonemizer.hpp"
#include "support/LogCapture.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright::rozuriziv_english_test {
namespace {

using testing::ElementsAre;
using testsupport::ThrowsKind;
using testsupport::WhatIs;
using Tokens = RozuriZivEnglishPhonemizer::Tokens;

// Keys are lower case, and the tokens of an entry are joined without a separator, so the four
// tokens of hello come out as həlˈO. The empty entry for silent is a word that is listed but has
// no sound; the phonemizer has to treat it like a word it did not find.
std::unordered_map<std::string, Tokens> lexicon() {
    return {{"hello", {"h", "ə", "l", "ˈO"}}, {"world", {"wˈɜɹld"}}, {"cat", {"kˈæt"}},
            {"dog", {"dˈɔɡ"}},                {"church", {"ʧˈɜɹʧ"}},  {"well", {"wˈɛl"}},
            {"mother-in-law", {"mˈʌðəɹɪnlˌɔ"}}, {"james", {"ʤˈAmz"}}, {"don't", {"dˈOnt"}},
            {"'twas", {"twˈʌz"}},             {"us", {"ˈʌs"}},        {"ai", {"ˈAˌI"}},
            {"silent", {}}};
}

// Letter names are keyed by capital and cover the letters of NASA, US and AI. A spelled word puts
// a space between its letter names, so US becomes jˈu ˈɛs.
std::unordered_map<std::string, Tokens> letters() {
    return {{"N", {"ˈɛn"}}, {"A", {"ˈA"}}, {"S", {"ˈɛs"}}, {"U", {"jˈu"}}, {"I", {"ˈI"}}};
}

// A fallback that answers from a script (no entry: no pronunciation; "boom" throws) and
// records every key.
struct ScriptedFallback {
    // A word mapped to an empty token list is not the same as a word without an entry: the first
    // returns a present but empty pronunciation, the second returns nullopt.
    std::map<std::string, Tokens> answers;
    std::vector<std::string> asked;

    // The returned callable holds a pointer to this object, so the object must outlive it and must
    // not be moved while the callable is in use.
    RozuriZivEnglishPhonemizer::Fallback function() {
        return [this](const std::string& key) -> std::optional<Tokens> {
            // The key is recorded before the throw below, so a failing word still shows up in the
            // list.
            asked.push_back(key);
            if (key == "boom") throw std::runtime_error("model exploded");
            const auto found = answers.find(key);
            if (found == answers.end()) return std::nullopt;
            return found->second;
        };
    }
};

TEST(RozuriZivEnglishPhonemizerTest, WordsResolveInTheirFixedOrder) {
    // The arguments are the lexicon, the letter names, the user lexicon and the punctuation marks
    // that may appear in the output. The instances below vary one or two of them to show which
    // source wins.
    const RozuriZivEnglishPhonemizer phonemizer(lexicon(), letters(), {}, {",", "!", "'"});
    const RozuriZivEnglishPhonemizer withNasa({{"nasa", {"nˈæsə"}}}, letters(), {}, {});
    const RozuriZivEnglishPhonemizer noMarks(lexicon(), letters(), {}, {});
    // The user entries replace the output outright: both words are also in the main lexicon, yet
    // HI and WO come out. Hello is listed with its capital, so it matches the word as written and
    // not its lower-case key.
    const RozuriZivEnglishPhonemizer custom(lexicon(), letters(), {{"Hello", "HI"}, {"world", "WO"}}, {});
    // An empty asked list is a check in itself: the word must be settled without the fallback. The
    // possessive rows show the ending following the last sound of the base: s after the t of cat,
    // z after the ɡ of dog, ᵻz after the ʧ of church.
    const struct {
        const char* name;
        const RozuriZivEnglishPhonemizer& phonemizer;
        const char* text;
        const char* phonemes;
        std::vector<std::string> asked;
    } cases[] = {
        {"trimmed", phonemizer, "  hello  ", "həlˈO", {}},
        {"marks attach", phonemizer, "Hello, world!", "həlˈO, wˈɜɹld!", {}},
        {"marks dropped", noMarks, "Hello, world!", "həlˈO wˈɜɹld", {}},
        {"a leading mark", phonemizer, ", hello", ", həlˈO", {}},
        {"typographic apostrophe", phonemizer, "don’t", "dˈOnt", {}},
        {"known leading apostrophe", phonemizer, "'Twas", "twˈʌz", {}},
        {"quoted word", phonemizer, "'hello'", "' həlˈO'", {}},
        {"short capitals spelled", phonemizer, "NASA", "ˈɛn ˈA ˈɛs ˈA", {}},
        {"lexicon before spelling", withNasa, "NASA", "nˈæsə", {}},
        {"six capitals never spelled", phonemizer, "ABCDEF", "ˈAbsəd", {"abcdef"}},
        {"mixed case never spelled", phonemizer, "Nasa", "nˈæsə", {"nasa"}},
        {"listed initialisms spelled", phonemizer, "US AI", "jˈu ˈɛs ˈA ˈI", {}},
        {"voiceless possessive", phonemizer, "cat's", "kˈæts", {}},
        {"voiced possessive", phonemizer, "dog's", "dˈɔɡz", {}},
        {"sibilant possessive", phonemizer, "church's", "ʧˈɜɹʧᵻz", {}},
        {"plural possessive is a word and a mark", phonemizer, "James'", "ʤˈAmz'", {}},
        {"compound possessive whole", phonemizer, "mother-in-law's", "mˈʌðəɹɪnlˌɔz", {}},
        {"compound by pieces", phonemizer, "well-known", "wˈɛl nˈOn", {"known"}},
        {"possessive base never asked", phonemizer, "Zorblax's", "zˈɔɹblæksᵻz", {"zorblax's"}},
        {"digits reach the fallback", phonemizer, "42", "fˈɔɹti tˈu", {"42"}},
        {"an empty entry goes on to the fallback", phonemizer, "silent hello", "həlˈO", {"silent"}},
        {"user lexicon first, by word then key", custom, "Hello world", "HI WO", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row so that recorded keys do not carry over. The answer for 42
        // brings its own space token, because the tokens of one answer are joined as they are.
        ScriptedFallback fallback{{{"abcdef", {"ˈAbsəd"}},
                                   {"nasa", {"nˈæsə"}},
                                   {"known", {"n", "ˈOn"}},
                                   {"zorblax's", {"zˈɔɹblæksᵻz"}},
                                   {"42", {"fˈɔɹti", " ", "tˈu"}}}};
        EXPECT_EQ(c.phonemizer.phonemize(c.text, fallback.function()), c.phonemes);
        // Keys arrive in lower case, and a possessive that has no known base is asked whole, as
        // zorblax's, with no separate question for zorblax.
        EXPECT_EQ(fallback.asked, c.asked);
    }
}

TEST(RozuriZivEnglishPhonemizerTest, UnresolvedWordsAreDroppedWithAWarning) {
    // With no letter names US cannot be spelled, and with no marks punctuation would vanish from
    // the output.
    const RozuriZivEnglishPhonemizer phonemizer(lexicon(), {}, {}, {});
    testsupport::LogCapture log;
    // An answer without tokens counts as no answer, so blorp is dropped like a word nobody knows.
    ScriptedFallback fallback{{{"blorp", {}}}};
    // A compound whose piece nobody knows is asked once more as a whole.
    EXPECT_EQ(phonemizer.phonemize("well-known blorp hello", fallback.function()), "həlˈO");
    // The piece well is found in the lexicon and is not asked. The second try for the compound
    // uses its normalised key, which has lost the hyphen.
    EXPECT_THAT(fallback.asked, ElementsAre("known", "wellknown", "blorp"));
    EXPECT_TRUE(log.contains("G2P returned nil for word 'blorp' — skipping", "RozuriZivEnglishPhonemizer"));
    // Without their letters the initialisms fall back to the lexicon, with a warning.
    EXPECT_EQ(phonemizer.phonemize("US", fallback.function()), "ˈʌs");
    EXPECT_TRUE(log.contains("Letter-name override 'US' unspellable (missing per-letter lexicon entries); falling "
                             "back to the bundled pronunciation"));
}

TEST(RozuriZivEnglishPhonemizerTest, FailuresNameTheirCause) {
    const RozuriZivEnglishPhonemizer phonemizer(lexicon(), letters(), {}, {});
    ScriptedFallback fallback;
    testsupport::LogCapture log;
    // Text made of spaces, tabs and line breaks counts as empty and fails before a word is looked
    // up.
    for (const char* blank : {"", "   ", "\n\t "}) {
        EXPECT_THAT([&] { phonemizer.phonemize(blank, fallback.function()); },
                    ThrowsKind<RozuriZivError>(RozuriZivError::Kind::inputProcessingFailed,
                                               WhatIs(testing::Eq("RozuriZiv input processing failed: (empty input)"))));
    }
    // Neither part gives output: zzz has no answer, and the marks are not in the empty mark set.
    // The message quotes the input without its outer spaces.
    EXPECT_THAT([&] { phonemizer.phonemize(" zzz !? ", fallback.function()); },
                ThrowsKind<RozuriZivError>(RozuriZivError::Kind::inputProcessingFailed,
                                           WhatIs(testing::EndsWith("produced no phonemes for input 'zzz !?'"))));
    EXPECT_THROW(
        {
            try {
                // The fallback's own exception has to come through with its text intact, not
                // wrapped in a RozuriZivError message.
                phonemizer.phonemize("hello boom world", fallback.function());
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "model exploded");
                // Thrown again so that the enclosing EXPECT_THROW sees it; without this the check
                // would report that nothing was thrown.
                throw;
            }
        },
        std::runtime_error);
    EXPECT_TRUE(log.contains("G2P failed on word 'boom': model exploded"));
    // The list covers every call above: the blank texts and the marks !? added no key.
    EXPECT_THAT(fallback.asked, ElementsAre("zzz", "boom")) << "nothing after the failing word is asked";
}

TEST(RozuriZivEnglishPhonemizerTest, WordsSplitAndKeysNormalise) {
    using P = RozuriZivEnglishPhonemizer;
    // Apostrophes inside a word stay, as in rock'n'roll and 90's. One at the edge becomes a token
    // of its own, as after dogs and around hello, unless it opens a known short form such as
    // 'Twas. Hyphenated words stay whole here.
    EXPECT_THAT(P::splitWords("rock'n'roll 90's dogs' 'hello' 'Twas x-y, z"),
                ElementsAre("rock'n'roll", "90's", "dogs", "'", "'", "hello", "'", "'Twas", "x-y", ",", "z"));
    // The input writes each é as e plus a combining accent; the result has the composed letter, so
    // lexicon keys can match.
    EXPECT_THAT(P::splitWords("e\u0301te\u0301 'em"), ElementsAre("été", "'em"));
    // A key drops hyphens but keeps the apostrophe, which is why a possessive stays distinct from
    // its base.
    EXPECT_EQ(P::normalizeKey("Mother-in-law's"), "motherinlaw's");
    // Lower-casing reaches beyond ASCII, and digits survive while the hyphen and the exclamation
    // mark go.
    EXPECT_EQ(P::normalizeKey("ÉTÉ-42!"), "été42");
    EXPECT_EQ(P::normalizeApostrophes("it’s ‘x’ ʼy"), "it's 'x' 'y");
}

}  // namespace
}  // namespace sonwright::rozuriziv_english_test
