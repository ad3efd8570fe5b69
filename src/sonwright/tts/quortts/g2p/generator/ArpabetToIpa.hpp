#pragma once
// ARPAbet pronunciations (the CMU dictionary's phone set) to the IPA phoneme strings that the
// QuorTts G2P reads and the QuorTts tokenizer maps one Unicode scalar at a time.
//
// Input: one word's phones, consonants bare ("T", "DH") and vowels with a stress digit
// ("AH0", "EY1", "ER2"; 1 primary, 2 secondary, 0 none).
//
// Output, General American:
//
//   vowel  stressed  unstressed        consonant  IPA      consonant  IPA
//   AA     ɑː        ɑ                 B          b        NG         ŋ
//   AE     æ         æ                 CH         tʃ       P          p
//   AH     ʌ         ə                 D          d        R          ɹ
//   AO     ɔː        ɔ                 DH         ð        S          s
//   AW     aʊ        aʊ                F          f        SH         ʃ
//   AY     aɪ        aɪ                G          ɡ        T          t (ɾ, see below)
//   EH     ɛ         ɛ                 HH         h        TH         θ
//   ER     ɜː        ɚ                 JH         dʒ       V          v
//   EY     eɪ        eɪ                K          k        W          w
//   IH     ɪ         ɪ (ᵻ, see below)  L          l        Y          j
//   IY     iː        i                 M          m        Z          z
//   OW     oʊ        oʊ                N          n        ZH         ʒ
//   OY     ɔɪ        ɔɪ
//   UH     ʊ         ʊ
//   UW     uː        u
//
// Rules, in the order they act:
// - Stress: "ˈ" (stress 1) or "ˌ" (stress 2) goes immediately before the stressed vowel, not
//   at the start of its syllable: "hello" HH AH0 L OW1 gives "həlˈoʊ".
// - Length "ː" marks the tense vowels ɑ ɔ i u and ɜ only when they are stressed; unstressed
//   they are short ("city" gives "sˈɪɾi", the final vowel of "happy" "i").
// - Stressed ER is "ɜː" rather than "ɝ": the G2P's vowel set, which decides the readings before
//   a vowel, holds ɜ and ɚ but not ɝ.
// - Before R the tense vowels IY and UW are lax, as in American "near" and "tour":
//   IY R gives "ɪɹ", UW R "ʊɹ".
// - Flap: T between a vowel (or a vowel and R) and a weak unstressed vowel (AH ER IH IY UW UH
//   OW) is "ɾ" ("water" wˈɔːɾɚ, "party" pˈɑːɹɾi, "photo" fˈoʊɾoʊ), except before an unstressed
//   AH N that closes the word or a syllable ("button" bˈʌtən), where American English has a
//   stop; before a full vowel, stressed or not, T stays a stop ("protest" pɹˈoʊtɛst, "vortex"
//   vˈɔːɹtɛks). D is not flapped.
// - Inflection endings: the unstressed vowel of a final -ed after T or D and of a final -es
//   after a sibilant (S Z SH ZH CH JH) is the reduced "ᵻ" ("wanted" wˈɑːntᵻd, "horses"
//   hˈɔːɹsᵻz).
//
// The output uses the ASCII letters a b d e f h i j k l m n o p s t u v w z, the IPA letters
// æ ɑ ɔ ə ɚ ɛ ɜ ɪ ʊ ʌ ᵻ ð θ ʃ ʒ ŋ ɡ ɹ ɾ, the length mark ː and the stress marks ˈ ˌ: the
// espeak-style IPA of English synthesis models. A symbol that a model's table lacks is skipped
// by the tokenizer, which logs it.

#include <stdexcept>
#include <string>
#include <string_view>

namespace quortts_g2p_data {

class BadPronunciation : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "HH AH0 L OW1" to IPA, by the table and rules above. Throws BadPronunciation on an unknown
// phone or a vowel without its stress digit.
std::string arpabetToIpa(std::string_view text);

// The reading before a word that begins with a vowel: a final T after a vowel (or a vowel and
// ɹ) flaps across the word boundary, as in "get it" ɡˈɛɾ ɪt. Empty when the word has no such
// ending.
std::string flappedBeforeVowel(const std::string& ipa);

}  // namespace quortts_g2p_data
