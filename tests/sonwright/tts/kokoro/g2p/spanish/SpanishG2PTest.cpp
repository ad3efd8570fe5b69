// The Kokoro Spanish front end: Castilian rules, stress, diphthongs and allophones across
// words, with and without a lexicon.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sonwright/tts/kokoro/g2p/RozuriZivLexicon.hpp"
#include "sonwright/tts/kokoro/g2p/spanish/SpanishG2P.hpp"

namespace sonwright::spanish_g2p_test {
namespace {

TEST(SpanishG2PTest, TextsReadAsTheRulesSay) {
    const struct {
        const char* text;
        const char* phonemes;
    } cases[] = {
        {"", ""},
        {"   ", ""},
        {"2024 17", ""},
        {"B", "bˈe"},
        {"BBC", "bˌeβˌeθˈe"},
        {"A", "ˈa"},
        {"Y", "i"},  // the word y reads i whatever its stress
        {"ONU", "ˈonu"},
        {"perro y gato", "pˈero i ɣˈato"},
        {"perro y", "pˈero i"},
        {"perro y.", "pˈero i."},
        {"de, casa", "dˈe, kˈasa"},
        {"casa de todos", "kˈasa ðe tˈoðos"},
        {"rápidamente", "rˈapiðamˈente"},
        {"ahora", "aˈoɾa"},
        {"hola", "ˈola"},
        {"muy", "mˈuj"},
        {"hoy", "ˈoɪ"},
        {"aire", "ˈIɾe"},
        {"con perros", "kom pˈeros"},
        {"dedo", "dˈeðo"},
        {"un dedo", "ˈun dˈeðo"},  // after a nasal d stays a stop
        {"¿qué?", "¿kˈe?"},
        {"¡Hola! «sí»", "¡ˈola! “sˈi”"},
        {"a ß b", "a  β"},  // ß folds to nothing; a lower-case b is a word
        {"50%", "%"},
        {"l'agua", "l ˈaɣwa"},
        {"ciudad", "θjuðˈad"},
        {"guitarra", "ɡitˈara"},
        {"pingüino", "piŋɡwˈino"},
        {"cantan bien", "kˈantam bjˈen"},
        {"tengo", "tˈɛŋɡo"},  // e before n closing the syllable opens
        {"Ñandú", "ɲandˈu"},
        {"examen", "eksˈamen"},
        {"apto", "ˈapːto"},
        {"façade", "fakˈaðe"},  // ç folds to c
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SpanishG2P::phonemize(c.text, RozuriZivLexicon::empty()), c.phonemes) << c.text;
    }
}

TEST(SpanishG2PTest, LexiconEntriesServeOnlyStressedWordsAndTakeOneAllophone) {
    RozuriZivLexicon lexicon;
    lexicon.lower = {{"gato", "ɡˈado"}, {"de", "DE"}, {"y", "LEX"}};
    lexicon.caseSensitive = {{"casa", "kˈasa"}};
    // After a vowel the first phone softens (ɡ to ɣ); the entry's own inner d stays.
    EXPECT_EQ(SpanishG2P::phonemize("la gato", lexicon), "la ɣˈado");
    EXPECT_EQ(SpanishG2P::phonemize("gato", lexicon), "ɡˈado");
    EXPECT_EQ(SpanishG2P::phonemize("casa de gato", lexicon), "kˈasa ðe ɣˈado") << "unstressed de skips the lexicon";
    EXPECT_EQ(SpanishG2P::phonemize("gato y", lexicon), "ɡˈado LEX");
    EXPECT_EQ(SpanishG2P::phonemize("gato y gato", lexicon), "ɡˈado i ɣˈado");
}

TEST(SpanishG2PTest, AcronymsAndShortWordsOfEveryKind) {
    EXPECT_TRUE(SpanishG2P::isAcronym("B"));
    EXPECT_TRUE(SpanishG2P::isAcronym("BBC"));
    EXPECT_TRUE(SpanishG2P::isAcronym("PSÑ"));
    for (const char* word : {"A", "E", "I", "O", "U", "Y", "ONU", "ABCDEF", "BCDFGH", "Bbc", "bbc", "Ç", "XY"}) {
        EXPECT_FALSE(SpanishG2P::isAcronym(word)) << word;
    }
    EXPECT_EQ(SpanishG2P::spell("sncf"), "ˌeseˌeneθˌeˈefe");
    // One and two letters of every kind run through the rules without a fault.
    std::vector<std::string> singles;
    for (const auto& c : {"a", "b", "c", "h", "y", "g", "q", "ü", "ñ", "x", "r", "l", "í"}) singles.push_back(c);
    for (const auto& first : singles) {
        EXPECT_NO_THROW(SpanishG2P::phonemize(first, RozuriZivLexicon::empty()));
        for (const auto& second : singles) {
            for (const auto stress : {SpanishG2P::Stress::primary, SpanishG2P::Stress::secondary, SpanishG2P::Stress::none}) {
                EXPECT_NO_THROW(SpanishG2P::phonemizeWord(first + second, stress)) << first << second;
            }
        }
    }
    EXPECT_EQ(SpanishG2P::phonemizeWord("hay", SpanishG2P::Stress::secondary), "ˌI");
    EXPECT_EQ(SpanishG2P::phonemizeWord("para", SpanishG2P::Stress::secondary), "pˌaɾa");
}

TEST(SpanishG2PTest, TokensKeepLettersAndSingleMarks) {
    using T = SpanishG2P::Token;
    EXPECT_EQ(SpanishG2P::tokenize("¿Qué 2 tal_?"),
              (std::vector<T>{{"¿", false}, {"Qué", true}, {"tal", true}, {"?", false}}));
}

}  // namespace
}  // namespace sonwright::spanish_g2p_test
