// The stress the G2P data generator settles on a dictionary reading before it becomes IPA.
#include <gtest/gtest.h>

#include "sonwright/tts/quortts/g2p/generator/StressRules.hpp"

namespace quortts_g2p_data {
namespace {

StressTables tables() {
    StressTables t;
    t.letterNames = {{'a', {"EY1"}},       {'b', {"B", "IY1"}}, {'c', {"S", "IY1"}}, {'f', {"EH1", "F"}},
                     {'i', {"AY1"}},       {'l', {"EH1", "L"}}, {'m', {"EH1", "M"}}, {'p', {"P", "IY1"}},
                     {'s', {"EH1", "S"}},  {'t', {"T", "IY1"}}, {'v', {"V", "IY1"}},
                     {'w', {"D", "AH1", "B", "AH0", "L", "Y", "UW0"}}};
    t.lastPrimary = {"mankind"};
    t.lastPrimaryPrefixes = {"over"};
    t.lastPrimarySuffixes = {"ation"};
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
    };
    for (const auto& c : cases) EXPECT_EQ(settledStress(c.word, c.arpabet, t), c.settled) << c.word;
}

}  // namespace
}  // namespace quortts_g2p_data
