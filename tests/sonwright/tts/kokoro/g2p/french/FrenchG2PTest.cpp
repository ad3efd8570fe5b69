// The French sentence pipeline over a hand-made lexicon, and the front end's fallback cache.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "sonwright/tts/kokoro/g2p/french/FrenchG2P.hpp"
#include "sonwright/tts/kokoro/g2p/french/FrenchPhonology.hpp"

namespace sonwright::french_g2p_test {
namespace {

using testing::ElementsAre;

// Words that the tests expect to reach the fallback, such as zorglub, alpha and inconnu, must stay
// out of this list, since a lexicon hit is never asked.
RozuriZivLexicon lexicon() {
    RozuriZivLexicon l;
    l.lower = {{"bonjour", "bɔ̃ʒuʁ"}, {"homme", "ɔm"}, {"aujourd'hui", "oʒuʁdɥi"}, {"le", "lə"}, {"monde", "mɔ̃d"},
               {"les", "le"},       {"amis", "ami"}, {"héros", "eʁo"},          {"donne", "dɔn"}, {"moi", "mwa"},
               {"il", "il"},        {"a", "a"},      {"tout", "tu"},            {"onu", "ɔny"}};
    // Being listed here is what stops the liaison: les amis reads lez amˈi, while les héros keeps
    // le.
    l.hAspireWords = {"héros"};
    return l;
}

// A fallback that answers from a script ("boum" throws) and records what it is asked.
struct ScriptedFallback {
    std::map<std::string, std::string> answers;
    std::vector<std::string> asked;

    // The callable points back at this object, so the fallback has to be declared before the
    // FrenchG2P that stores it and so outlives it.
    FrenchG2P::Fallback function() {
        return [this](const std::string& word) -> std::optional<std::string> {
            // Recorded before the throw, so boum is listed even though it gets no answer.
            asked.push_back(word);
            if (word == "boum") throw std::runtime_error("model unavailable");
            const auto found = answers.find(word);
            if (found == answers.end()) return std::nullopt;
            return found->second;
        };
    }
};

TEST(FrenchG2PTest, SentencesReadAsTheRulesSay) {
    ScriptedFallback fallback;
    FrenchG2P g2p(lexicon(), fallback.function());
    // One instance serves all rows, and its fallback knows no word. The forms est-ce and est-ce
    // que still give ɛs and ɛs kə, so they do not depend on the lexicon or the fallback.
    const struct {
        const char* text;
        const char* phonemes;
    } cases[] = {
        {"", ""},
        {"   ", ""},
        {"123", ""},
        {"Bonjour !", "bɔ̃ʒˈuʁ !"},
        {"Bonjour!", "bɔ̃ʒˈuʁ!"},
        {"l'homme", "lˈɔm"},
        {"l’homme", "lˈɔm"},
        {"aujourd'hui", "oʒuʁdɥˈi"},
        {"l' homme", "l ˈɔm"},
        {"tout le monde", "tulmˈɔ̃d"},
        {"Tout le monde", "tulmˈɔ̃d"},
        {"tout, le monde", "tˈu, lə mˈɔ̃d"},
        {"SNCF", "ˌɛsˌɛnsˌeˈɛf"},
        {"ONU", "ɔnˈy"},
        {"le.", "lˈə."},
        {"le", "lˈə"},
        {"le monde", "lə mˈɔ̃d"},
        {"est-ce", "ɛs"},
        {"est-ce que", "ɛs kə"},
        {"donne-moi", "dˈɔnmwˌa"},
        {"a-t-il", "atil"},
        {"les amis", "lez amˈi"},
        {"les héros", "le eʁˈo"},
        {"les, amis", "lˈe, amˈi"},
        {"«Bonjour»", "“bɔ̃ʒˈuʁ”"},
    };
    // Punctuation cuts the links between words: tout le monde fuses to tulmˈɔ̃d, but a comma after
    // tout gives tˈu, lə mˈɔ̃d. The word le has no stress before monde and takes it when it stands
    // alone. SNCF is spelled, while ONU is read through its lexicon entry.
    for (const auto& c : cases) EXPECT_EQ(g2p.phonemize(c.text), c.phonemes) << c.text;
}

TEST(FrenchG2PTest, MissingWordsAreAskedOnceAndOnlyWhole) {
    // The answers are raw: they carry no stress and write a plain g, which comes out as ɡ with the
    // stress added.
    ScriptedFallback fallback{{{"zorglub", "zɔʁglyb"}, {"porte", "pɔʁt"}}};
    FrenchG2P g2p(lexicon(), fallback.function());
    // The second zorglub in the same text is already served from the cache, as is the one in the
    // next call.
    EXPECT_EQ(g2p.phonemize("zorglub zorglub"), "zɔʁɡlˈyb zɔʁɡlˈyb");
    EXPECT_EQ(g2p.phonemize("zorglub"), "zɔʁɡlˈyb");
    EXPECT_THAT(fallback.asked, ElementsAre("zorglub"));

    fallback.asked.clear();
    // The piece zorglub comes from the cache, so porte is the one piece of the compound that is
    // asked. For l'inconnu the elided l remains although the noun has no pronunciation.
    EXPECT_EQ(g2p.phonemize("porte-zorglub, l'inconnu"), "pˈɔʁtzɔʁɡlˈyb, l");
    EXPECT_THAT(fallback.asked, ElementsAre("porte", "inconnu")) << "compounds and elided forms go by their pieces";
    fallback.asked.clear();
    g2p.phonemize("inconnu");
    EXPECT_TRUE(fallback.asked.empty()) << "no answer is remembered too";
}

TEST(FrenchG2PTest, AFallbackErrorFailsTheCallAndKeepsEarlierAnswers) {
    ScriptedFallback fallback{{{"alpha", "alfa"}}};
    FrenchG2P g2p(lexicon(), fallback.function());
    // The answer for alpha must be stored as soon as it arrives; storing at the end of the call
    // would lose it when boum throws.
    EXPECT_THROW(g2p.phonemize("alpha boum bonjour"), std::runtime_error);
    EXPECT_THAT(fallback.asked, ElementsAre("alpha", "boum"));
    EXPECT_EQ(g2p.phonemize("alpha"), "alfˈa");
    EXPECT_THAT(fallback.asked, ElementsAre("alpha", "boum")) << "alpha came from the cache";
}

TEST(FrenchG2PTest, AnotherCallRunsWhileOneWaitsForTheFallback) {
    // The first promise tells the test that the fallback has been entered, the second lets the
    // fallback return. A promise can be set once, so a second question to this fallback would
    // throw.
    std::promise<void> asking, answered;
    auto release = answered.get_future().share();
    FrenchG2P g2p(lexicon(), [&](const std::string&) -> std::optional<std::string> {
        asking.set_value();
        release.wait();
        return "alfa";
    });
    auto waiting = asking.get_future();
    std::thread first([&] { EXPECT_EQ(g2p.phonemize("alpha"), "alfˈa"); });
    // Without this wait the next call could run before the first thread reaches the fallback and
    // would prove nothing.
    waiting.wait();
    // If phonemize held a lock while asking the fallback, this call would block for good and the
    // test would hang here instead of failing.
    EXPECT_EQ(g2p.phonemize("bonjour"), "bɔ̃ʒˈuʁ") << "the lexicon word does not wait for the other call";
    // Has to come before the join, since the first thread is still waiting for it.
    answered.set_value();
    first.join();
}

TEST(FrenchG2PTest, TokensKeepElisionsAndCompoundsWhole) {
    using T = FrenchPhonology::Token;
    // The first flag is false for the lone hyphen and true for the words. The second is false for
    // l'homme, which opens the text, and for the hyphen, which touches anti. The 3 and the
    // underscore leave no token, and x still counts as set apart from what precedes it.
    EXPECT_EQ(FrenchPhonology::tokenize("l'homme c'est-à-dire l' anti- 3_x"),
              (std::vector<T>{{"l'homme", true, false},
                              {"c'est-à-dire", true, true},
                              {"l'", true, true},
                              {"anti", true, true},
                              {"-", false, false},
                              {"x", true, true}}));
}

}  // namespace
}  // namespace sonwright::french_g2p_test
