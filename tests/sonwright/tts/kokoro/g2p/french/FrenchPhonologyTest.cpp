// The French word rules: stress, lexicon entries and pieces, the conversion of fallback
// pronunciations, liaison consonants and acronyms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "sonwright/tts/kokoro/g2p/french/FrenchPhonology.hpp"

namespace sonwright::french_phonology_test {
namespace {

using F = FrenchPhonology;
using Stress = F::Stress;

TEST(FrenchPhonologyTest, StressFallsOnTheLastVowelButAFinalSchwa) {
    // The final schwa is passed over, so the mark goes before the a and not before the last ə.
    EXPECT_EQ(F::addStress("ʁəɡaʁdə", Stress::primary), "ʁəɡˈaʁdə");
    EXPECT_EQ(F::addStress("ʁəɡaʁdə", Stress::secondary), "ʁəɡˌaʁdə");
    EXPECT_EQ(F::addStress("ʁəɡaʁdə", Stress::none), "ʁəɡaʁdə");
    // Without a vowel there is no place for a mark, and the text comes back unchanged.
    EXPECT_EQ(F::addStress("ʃ", Stress::primary), "ʃ");
    EXPECT_EQ(F::addStress("lə", Stress::primary), "lˈə") << "a lone schwa takes the stress";
    EXPECT_EQ(F::stripStress("ˌaˈb"), "ab");
    EXPECT_TRUE(F::startsWithVowel("ˈami"));
    // Stress marks are skipped before the first sound is judged, and the glide j counts as a
    // vowel. A string holding just a mark has no first sound and gives false.
    EXPECT_TRUE(F::startsWithVowel("jø"));
    EXPECT_FALSE(F::startsWithVowel("ˈʃa"));
    EXPECT_FALSE(F::startsWithVowel("ˈ"));
}

TEST(FrenchPhonologyTest, WordsComeFromTheLookupOrTheirPieces) {
    // The kind decides the treatment. An entry is taken in the lexicon's notation, and its own
    // stress is replaced by the one asked for. An ipa value is converted first: pti becomes pəti
    // from the spelling petit, and the leading ʼ of hibou turns into the hAspire flag.
    const std::map<std::string, F::Pronunciation> known{
        {"jour", {F::Pronunciation::Kind::entry, "ʒˈuʁ", false}},
        {"héros", {F::Pronunciation::Kind::entry, "eʁo", true}},
        {"peut", {F::Pronunciation::Kind::entry, "pˈø", false}},
        {"être", {F::Pronunciation::Kind::entry, "ɛtʁ", false}},
        {"hibou", {F::Pronunciation::Kind::ipa, "ʼibu", false}},
        {"petit", {F::Pronunciation::Kind::ipa, "pti", false}},
    };
    // Refers to the map above, which must stay alive as long as the lookup is used.
    const F::Lookup lookup = [&](const std::string& word) -> std::optional<F::Pronunciation> {
        const auto found = known.find(word);
        if (found == known.end()) return std::nullopt;
        return found->second;
    };
    // In peut-être the stress stored with peut disappears and the last piece takes the mark,
    // giving pøˈɛtʁ. A word or compound with no known part gives an empty string, not an error.
    const struct {
        const char* word;
        Stress stress;
        const char* phonemes;
        bool hAspire;
    } cases[] = {
        {"jour", Stress::primary, "ʒˈuʁ", false},
        {"jour", Stress::secondary, "ʒˌuʁ", false},
        {"jour", Stress::none, "ʒuʁ", false},
        {"héros", Stress::primary, "eʁˈo", true},
        {"hibou", Stress::primary, "ibˈu", true},
        {"petit", Stress::none, "pəti", false},
        {"peut-être", Stress::primary, "pøˈɛtʁ", false},
        {"inconnu", Stress::primary, "", false},
        {"in-connu", Stress::primary, "", false},
    };
    for (const auto& c : cases) {
        const auto result = F::wordPhonemes(c.word, c.stress, lookup);
        EXPECT_EQ(result.phonemes, c.phonemes) << c.word;
        EXPECT_EQ(result.hAspire, c.hAspire) << c.word;
    }
}

TEST(FrenchPhonologyTest, FallbackPronunciationsTakeTheLexiconNotation) {
    // The spelling steers the conversion, so similar sounds can end differently: ɲ becomes nj in
    // montagne but stays in ligne, and œ stays in œuvre but becomes ø in ouvre. With an empty word
    // the sound rules still apply: ʼ and ‿ are removed and ɥi becomes yi.
    const struct {
        const char* phonemes;
        const char* word;
        const char* expected;
    } cases[] = {
        {"pti", "petit", "pəti"},       {"bel", "belle", "bɛl"},         {"ʒɔli", "joli", "ʒoli"},
        {"bɔnɛ", "bonnet", "bɔnɛ"},     {"samədi", "samedi", "samdi"},   {"mɔ̃taɲ", "montagne", "mɔ̃tanj"},
        {"liɲ", "ligne", "liɲ"},        {"plije", "plier", "plie"},      {"kot", "côte", "koːt"},
        {"apsɑ̃", "absent", "absɑ̃"},     {"œvʁ", "œuvre", "œvʁ"},         {"œf", "oeuf", "œf"},
        {"œvʁ", "ouvre", "øvʁ"},        {"tɛʁʼ‿ɥi", "", "tɛʁyi"},        {"gaɲɛ", "", "ɡanjɛ"},
    };
    for (const auto& c : cases) {
        // The p of apsɑ̃ becomes b because absent is written with one, and the ô of côte gives the
        // long oː.
        EXPECT_EQ(F::mapToEspeak(c.phonemes, c.word), c.expected) << c.word << " " << c.phonemes;
    }
}

TEST(FrenchPhonologyTest, WordsGainTheirLiaisonConsonant) {
    // The consonant follows the spelling but is not always the written letter: grand gains t, and
    // neuf turns its final f into v instead of adding a sound. A matching ending is not enough,
    // since amis and souvent stay as they are while les and disent gain a consonant.
    const struct {
        const char* word;
        const char* phonemes;
        const char* expected;
    } cases[] = {
        {"les", "le", "lez"},       {"amis", "ami", "ami"},   {"grand", "ɡʁɑ̃", "ɡʁɑ̃t"}, {"neuf", "nœf", "nœv"},
        {"six", "sˈis", "sˈiz"},    {"trop", "tʁo", "tʁop"},  {"un", "œ̃", "œ̃n"},       {"disent", "diz", "dizt"},
        {"souvent", "suvɑ̃", "suvɑ̃"}, {"chez", "ʃe", "ʃez"},    {"vous", "vu", "vuz"},     {"font", "fɔ̃", "fɔ̃t"},
        {"avait", "avɛ", "avɛt"},   {"", "a", "a"},           {"l'", "l", "l"},          {"cheval", "ʃəval", "ʃəval"},
    };
    // An empty word and the elided l' pass through unchanged.
    for (const auto& c : cases) EXPECT_EQ(F::applyLiaison(c.word, c.phonemes), c.expected) << c.word;
}

TEST(FrenchPhonologyTest, AcronymsAreReadByLetter) {
    // Capitals without a vowel letter are spelled, down to a single B.
    for (const char* word : {"SNCF", "B", "TGV"}) EXPECT_TRUE(F::isSpelledAcronym(word)) << word;
    // ONU has vowels and can be read as a word; A and Y are refused even as single letters. Mixed
    // or lower case does not count as an acronym.
    for (const char* word : {"ONU", "A", "Y", "Tgv", "É", "ABCDFG", "sncf", "1"}) {
        EXPECT_FALSE(F::isSpelledAcronym(word)) << word;
    }
    // Letter case does not matter here, since the caller has already decided to spell. The last
    // letter gets the primary stress and the ones before it the secondary.
    EXPECT_EQ(F::spell("sncf"), "ˌɛsˌɛnsˌeˈɛf");
    // Neither character has a letter name, so the result is empty.
    EXPECT_EQ(F::spell("é1"), "");
    // The result holds what group 1 matched, not the whole match, hence ll and not ell.
    EXPECT_THAT(F::allMatches("belle terre", "e(ll|rr)"), testing::ElementsAre("ll", "rr"));
    EXPECT_THAT(F::allMatches("ab", "a|(x)"), testing::IsEmpty()) << "group 1 took no part";
    // A pattern that does not compile yields no matches instead of an exception.
    EXPECT_THAT(F::allMatches("ab", "(unclosed"), testing::IsEmpty());
}

}  // namespace
}  // namespace sonwright::french_phonology_test
