#pragma once
// The stress a word's ARPAbet reading takes in the lexicon, settled before it becomes IPA. The
// dictionary marks a few patterns in a way readers do not say them:
//
// - A final -y, -ie or -ey read [i] with stress 2 ("company" K AH1 M P AH0 N IY2, "thirty",
//   "companies", "studied") is unstressed: the [i] of "happy". Unstressed, a t before it flaps
//   in the IPA ("thirty" θˈɜːɾi). Endings that are spoken with stress (-ee, -eer, -ese:
//   "employee", "career", "Chinese") are not -y words and keep theirs.
// - So is a final [i] spelled -e or -i after the primary stress, the final vowel of words from
//   other languages ("apostrophe", "hyperbole", "machete", "origami", "wiki", "Hawaii") and of
//   their plurals ("wikis": the singular ends in [i] too). A Greek or Latin ending keeps its
//   full [iːz] ("analyses", "indices", "Socrates": no singular in [i]), and so does a letter
//   after a hyphen ("WALL-E"); a final -e or -i that carries the primary stays ("ennui").
// - A final -y read [i] never carries the primary when another syllable is stressed
//   ("guaranty" G EH2 R AH0 N T IY1): the last stressed syllable before it does.
// - The American -ory takes a secondary stress after an unstressed syllable, never the primary
//   ("inventory" IH2 N V AH0 N T AO1 R IY0): the stressed syllable before it does.
// - A word spelled letter by letter stresses its last letter, whatever the dictionary marks
//   ("IBM" AY1 B IY2 EH2 M, "CCTV", "FBI" EH1 F B IY1 AY1): every other letter takes a
//   secondary stress, and the other vowels of the names stay unstressed (the "-ble-you" of W).
// - Any other reading has one primary stress. Of several, the one that stays is:
//   - the last, in a word with a spoken-stressed ending ("adoptee", "amputees");
//   - the last, for a word of the table of exceptions (last_stress.txt: "mankind", "alongside",
//     words beginning with "over", "un" or "mid", words ending in "ation" or "teenth");
//   - else the first: the first part of a compound carries the stress ("upside", "eyewitness").
//   The others become secondary.
// - A content word without a primary stress gets one: its last secondary stress ("unpaved"),
//   else its first vowel that is not a reduced ə, ɪ or ɚ ("rehab"), else its first vowel.
//
// Function words keep the weak forms their own table gives; this is not applied to them.
//
// Apart from these, a verb made of a particle and a strong verb stresses the verb
// (stressedOnTheVerb below).

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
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
    // The words whose reading ends in the vowel [i], of any stress: a word in -s after one of
    // them is its plural ("apostrophes", "wikis").
    std::unordered_set<std::string> endingInI;
    bool keepsLastPrimary(std::string_view word) const;
};

// `arpabet` (phones separated by spaces) with the stress settled by the rules above, written
// with single spaces. `word` is the lexicon key, lower case.
std::string settledStress(std::string_view word, std::string_view arpabet, const StressTables& tables);

// Whether `arpabet` ends in the vowel [i] (IY of any stress).
bool endsInI(std::string_view arpabet);

// A strong verb: one whose past is no -ed form ("see", "saw", "seen").
struct StrongVerb {
    std::string base;
    std::string past;
    std::string participle;
};

// The verbs made of a particle ("over", "under", "out", ...) and a strong verb, and their
// forms, that `known` holds: each word ("oversee", "oversees", "overseeing", "oversaw",
// "overseen") with the number of vowels of its particle. A particle and a strong verb make a
// verb only where `known` has the particle before the verb's past too ("oversaw"): a noun
// has no past ("outcome", no "outcame"), and without one nothing tells a verb ("overlook")
// from a noun ("an overlook"). `particles` maps each particle to its vowel count.
std::map<std::string, std::size_t> particleVerbForms(const std::function<bool(const std::string&)>& known,
                                                     const std::map<std::string, std::size_t>& particles,
                                                     const std::vector<StrongVerb>& verbs);

// `arpabet` with the primary stress on the first vowel after the particle's `particleVowels`
// vowels, as a verb made with a particle is said ("oversee" OW2 V ER0 S IY1); a primary of the
// particle becomes secondary. Unchanged when the verb's vowel already has it.
std::string stressedOnTheVerb(std::string_view arpabet, std::size_t particleVowels);

}  // namespace quortts_g2p_data
