// The stress the G2P data generator settles on a dictionary reading before it becomes IPA.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "sonwright/tts/quortts/g2p/generator/StressRules.hpp"

namespace quortts_g2p_data {
namespace {

StressTables tables() {
    StressTables t;
    t.letterNames = {{'a', {"EY1"}},      {'b', {"B", "IY1"}}, {'c', {"S", "IY1"}},      {'d', {"D", "IY1"}},
                     {'f', {"EH1", "F"}}, {'i', {"AY1"}},      {'l', {"EH1", "L"}},      {'m', {"EH1", "M"}},
                     {'n', {"EH1", "N"}}, {'p', {"P", "IY1"}}, {'q', {"K", "Y", "UW1"}}, {'s', {"EH1", "S"}},
                     {'t', {"T", "IY1"}}, {'v', {"V", "IY1"}}, {'y', {"W", "AY1"}},
                     {'w', {"D", "AH1", "B", "AH0", "L", "Y", "UW0"}}};
    t.lastPrimary = {"mankind"};
    t.lastPrimaryPrefixes = {"over"};
    t.lastPrimarySuffixes = {"ation"};
    t.endingInI = {"wiki", "apostrophe"};
    return t;
}

TEST(StressRulesTest, SettlesTheStressOfDictionaryReadings) {
    const StressTables t = tables();
    const struct {
        const char* word;
        const char* arpabet;
        const char* settled;
    } cases[] = {
        // A final -y, -ie or -ey with stress 2 is unstressed, with an ending after it too.
        {"company", "K AH1 M P AH0 N IY2", "K AH1 M P AH0 N IY0"},
        {"companies", "K AH1 M P AH0 N IY2 Z", "K AH1 M P AH0 N IY0 Z"},
        {"company's", "K AH1 M P AH0 N IY2 Z", "K AH1 M P AH0 N IY0 Z"},
        {"studied", "S T AH1 D IY2 D", "S T AH1 D IY0 D"},
        {"selfie", "S EH1 L F IY2", "S EH1 L F IY0"},
        {"turkey", "T ER1 K IY2", "T ER1 K IY0"},
        {"reality", "R IY2 AE1 L AH0 T IY2", "R IY2 AE1 L AH0 T IY0"},
        // Only a final [i], only after a primary, and never a stressed ending.
        {"tomato", "T AH0 M EY1 T OW2", "T AH0 M EY1 T OW2"},
        {"bumblebee", "B AH1 M B AH0 L B IY2", "B AH1 M B AH0 L B IY2"},
        {"everyday", "EH1 V R IY0 D EY2", "EH1 V R IY0 D EY2"},
        {"wikipedia", "W IH1 K IY0 P IY2 D IY2 AH0", "W IH1 K IY0 P IY2 D IY2 AH0"},
        // Several primaries: letters keep the last letter's, a stressed ending and the table
        // the last, anything else the first.
        {"fbi", "EH1 F B IY1 AY1", "EH2 F B IY2 AY1"},
        {"fbi's", "EH1 F B IY1 AY1 Z", "EH2 F B IY2 AY1 Z"},
        {"vs", "V IY1 EH1 S", "V IY2 EH1 S"},
        {"abs", "EY1 B IY1 EH1 S", "EY2 B IY2 EH1 S"},
        {"www", "D AH1 B AH0 L Y UW0 D AH1 B AH0 L Y UW0 D AH1 B AH0 L Y UW0",
         "D AH2 B AH0 L Y UW0 D AH2 B AH0 L Y UW0 D AH1 B AH0 L Y UW0"},
        {"adoptee", "AH0 D AA1 P T IY1", "AH0 D AA2 P T IY1"},
        {"amputees", "AE1 M P Y AH0 T IY1 Z", "AE2 M P Y AH0 T IY1 Z"},
        {"careers", "K ER1 IH1 R Z", "K ER2 IH1 R Z"},
        {"mankind", "M AE1 N K AY1 N D", "M AE2 N K AY1 N D"},
        {"overdo", "OW1 V ER0 D UW1", "OW2 V ER0 D UW1"},
        {"navigation", "N AE1 V AH0 G EY1 SH AH0 N", "N AE2 V AH0 G EY1 SH AH0 N"},
        {"upside", "AH1 P S AY1 D", "AH1 P S AY2 D"},
        {"addresses", "AE1 D R EH1 S IH0 Z", "AE1 D R EH2 S IH0 Z"},
        // No primary: the last letter's, the last secondary, the first full vowel, the first.
        {"llc", "EH2 L EH2 L S IY2", "EH2 L EH2 L S IY1"},
        {"unpaved", "AH2 P EY2 V D", "AH2 P EY1 V D"},
        {"rehab", "R IY0 HH AE0 B", "R IY1 HH AE0 B"},
        {"accredit", "AH0 K R EH0 D IH0 T", "AH0 K R EH1 D IH0 T"},
        {"mhm", "AH0 M HH AH0 M", "AH1 M HH AH0 M"},
        // Nothing to do, or nothing that can be done: one primary, or no vowel at all.
        {"water", "W AO1 T ER0", "W AO1 T ER0"},
        {"hmm", "HH  M", "HH M"},
        // A word read letter by letter stresses its last letter, whatever the dictionary marks,
        // and the other vowels of a name stay as the name says them.
        {"ibm", "AY1 B IY2 EH2 M", "AY2 B IY2 EH1 M"},
        {"cctv", "S IY1 S IY2 T IY1 V IY2", "S IY2 S IY2 T IY2 V IY1"},
        {"nypd", "EH2 N W AY1 P IY2 D IY2", "EH2 N W AY2 P IY2 D IY1"},
        {"bbq", "B IY1 B IY0 K Y UW2", "B IY2 B IY2 K Y UW1"},
        {"dwi", "D IY2 D AH2 B AH0 L Y UW1 AY1", "D IY2 D AH2 B AH0 L Y UW0 AY1"},
        // A final -e or -i read [i] after the primary is unstressed, in a plural too when the
        // singular ends in [i]; a Greek or Latin -es, -ae, a letter after a hyphen and a final
        // primary stay.
        {"apostrophe", "AH0 P AA1 S T R AH0 F IY2", "AH0 P AA1 S T R AH0 F IY0"},
        {"apostrophes", "AH0 P AA1 S T R AH0 F IY2 Z", "AH0 P AA1 S T R AH0 F IY0 Z"},
        {"origami", "AO2 R IY0 G AA1 M IY2", "AO2 R IY0 G AA1 M IY0"},
        {"wikis", "W IH1 K IY2 Z", "W IH1 K IY0 Z"},
        {"antigone's", "AE0 N T IH1 G AH0 N IY2 Z", "AE0 N T IH1 G AH0 N IY0 Z"},
        {"hawaii", "HH AH0 W AY1 IY2", "HH AH0 W AY1 IY0"},
        {"analyses", "AH0 N AE1 L AH0 S IY2 Z", "AH0 N AE1 L AH0 S IY2 Z"},
        {"amphorae", "AE1 M F ER0 IY2", "AE1 M F ER0 IY2"},
        {"wall-e", "W AO1 L IY2", "W AO1 L IY2"},
        {"potpourri", "P OW2 P UH0 R IY1", "P OW2 P UH0 R IY1"},
        // Neither a final -y nor -ory takes the primary from the stressed syllable before it;
        // a final -ie of French stays, and so does -ory after a stressed syllable.
        {"guaranty", "G EH2 R AH0 N T IY1", "G EH1 R AH0 N T IY0"},
        {"guaranties", "G EH2 R AH0 N T IY1 Z", "G EH1 R AH0 N T IY0 Z"},
        {"rosemarie", "R OW2 Z M ER0 IY1", "R OW2 Z M ER0 IY1"},
        {"inventories", "IH2 N V AH0 N T AO1 R IY0 Z", "IH1 N V AH0 N T AO2 R IY0 Z"},
        {"vanstory", "V AE2 N S T AO1 R IY0", "V AE2 N S T AO1 R IY0"},
    };
    for (const auto& c : cases) EXPECT_EQ(settledStress(c.word, c.arpabet, t), c.settled) << c.word;
}

TEST(StressRulesTest, AParticleBeforeAStrongVerbMakesAVerbStressedOnTheVerb) {
    const std::set<std::string> known{"oversee",  "oversaw",  "overseen", "overseeing", "oversees", "outcome",
                                      "overlook", "overlooked", "upbeat", "overtake",  "overtook", "overtaking",
                                      "overrun",  "overran",  "overrunning", "outlay"};
    const std::vector<StrongVerb> verbs{{"see", "saw", "seen"},  {"come", "came", "come"}, {"take", "took", "taken"},
                                        {"run", "ran", "run"},   {"beat", "beat", "beaten"}, {"lie", "lay", "lain"}};
    const std::map<std::string, std::size_t> forms = particleVerbForms(
        [&](const std::string& word) { return known.contains(word); }, {{"over", 2}, {"out", 1}, {"up", 1}}, verbs);
    // No past, the past the same as the base, or no base before a past that is another word:
    // "outcome", "upbeat" and "outlay" stay as the dictionary has them, and so does "overlook",
    // whose verb is no strong one.
    EXPECT_EQ(forms, (std::map<std::string, std::size_t>{{"oversee", 2},    {"oversaw", 2},    {"overseen", 2},
                                                         {"overseeing", 2}, {"oversees", 2},   {"overtake", 2},
                                                         {"overtook", 2},   {"overtaking", 2}, {"overrun", 2},
                                                         {"overran", 2},    {"overrunning", 2}}));

    EXPECT_EQ(stressedOnTheVerb("OW1 V ER0 S IY2", 2), "OW2 V ER0 S IY1");
    EXPECT_EQ(stressedOnTheVerb("AW1 T G R OW2 IH0 NG", 1), "AW2 T G R OW1 IH0 NG");
    EXPECT_EQ(stressedOnTheVerb("OW2 V ER0 S L IY1 P", 2), "OW2 V ER0 S L IY1 P");
    EXPECT_EQ(stressedOnTheVerb("OW1 V ER0", 2), "OW1 V ER0");  // no vowel after the particle

    EXPECT_TRUE(endsInI("W IH1 K IY2"));
    EXPECT_TRUE(endsInI("IY1 "));
    EXPECT_FALSE(endsInI("W IH1 K IY2 Z"));
    EXPECT_FALSE(endsInI("HH AY1"));
}

}  // namespace
}  // namespace quortts_g2p_data
