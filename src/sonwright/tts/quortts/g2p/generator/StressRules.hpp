#pragma once
// The stress a word's ARPAbet reading takes in the lexicon, settled before it becomes IPA. The
// dictionary marks a few patterns in a way readers do not say them:
//
// - A final -y, -ie or -ey read [i] with stress 2 ("company" K AH1 M P AH0 N IY2, "thirty",
//   "companies", "studied") is unstressed: the [i] of "happy". Unstressed, a t before it flaps
//   in the IPA ("thirty" θˈɜːɾi). Endings that are spoken with stress (-ee, -eer, -ese:
//   "employee", "career", "Chinese") are not -y words and keep theirs.
// - A reading has one primary stress. Of several, the one that stays is:
//   - the last letter's, in a word spelled letter by letter ("FBI" EH2 F B IY2 AY1, "vs");
//   - the last, in a word with a spoken-stressed ending ("adoptee", "amputees");
//   - the last, for a word of the table of exceptions (last_stress.txt: "mankind", "alongside",
//     words beginning with "over", "un" or "mid", words ending in "ation" or "teenth");
//   - else the first: the first part of a compound carries the stress ("upside", "eyewitness").
//   The others become secondary.
// - A content word without a primary stress gets one: the last letter's in a word spelled
//   letter by letter ("LLC"), else its last secondary stress ("unpaved"), else its first vowel
//   that is not a reduced ə, ɪ or ɚ ("rehab"), else its first vowel.
//
// Function words keep the weak forms their own table gives; this is not applied to them.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quortts_g2p_data {

struct StressTables {
    // Letter ("a") to its name as ARPAbet phones with stress ("EH1 F" as {"EH1", "F"}).
    std::map<char, std::vector<std::string>> letterNames;
    // Words whose last primary stress stays, and the beginnings ("over") and endings ("ation")
    // of words that keep their last one.
    std::set<std::string> lastPrimary;
    std::vector<std::string> lastPrimaryPrefixes;
    std::vector<std::string> lastPrimarySuffixes;
    bool keepsLastPrimary(std::string_view word) const;
};

// `arpabet` (phones separated by spaces) with the stress settled by the rules above, written
// with single spaces. `word` is the lexicon key, lower case.
std::string settledStress(std::string_view word, std::string_view arpabet, const StressTables& tables);

}  // namespace quortts_g2p_data
