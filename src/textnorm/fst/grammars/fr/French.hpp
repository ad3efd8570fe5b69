#pragma once
// The French classify and verbalize grammars, one file per class. A class gives the pieces of
// text its classify grammar reads (Sentence.hpp joins them into the whole text) and the reader
// of its tokens in the verbalize grammar, without the token frame; Grammars.cpp puts them
// together with what every language of Classes.hpp reads alike (words, marks, ranges).
//
// Decisions that need the context («une» before a feminine noun or unit, a unit in the
// singular below two, «d'euros» after a round million) are taken by the classify grammar, which
// sees the text around a number, and written into the token; the verbalize grammar spells
// numbers.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "textnorm/fst/grammars/common/Classes.hpp"
#include "textnorm/fst/grammars/common/Sentence.hpp"

namespace textnorm::grammars::fr {

using grammarkit::Fst;
// What French writes as the other languages of Classes.hpp do.
using classes::ClassGrammar;
using classes::maxDigits;
using classes::pointDecimalFields;
using classes::writtenInteger;

// ---- Numbers (Cardinal.cpp) -------------------------------------------------------------------


// 1 to 999 in words; `plural` gives «quatre-vingts» and «deux cents» their s (at the end of a
// number and before «millions»), `one` is how a final 1 reads («un», «une»).
std::string belowThousand(int n, bool plural, std::string_view one = "un");
// Digits ("0", or 1 to maxDigits without a leading zero) read as a number; `one` is how a final
// 1 reads (feminine: «vingt et une»).
Fst numberWords(std::string_view one = "un");
// Digits read one by one, «zéro trois zéro».
Fst digitWords(int minDigits = 1);
// The digits of a whole number of millions, «2000000», which takes «de» before a noun.
Fst wholeMillions();
// «de » or «d'» before `word`: «de chats», «d'habitants», «d'euros».
std::string deBefore(std::string_view word);
// The ways the verbalize grammar reads a number field (classes::Classes::numberReadings):
// "number" (a last 1 «un»), "feminine" («une»), "digits" (digit by digit), "ordinal" and
// "ordinal feminine", "day" («premier», 2 to 31, «03» too), "hours" (with «heure» or
// «heures»), "pair" (a telephone number's group of two) and "zero" (nothing: the cents alone).
std::map<std::string, Fst> numberReadings();

// ---- Decimals (Decimal.cpp) -------------------------------------------------------------------

// The readers of a decimal number's fraction inside its group: after a decimal comma («3,14»
// virgule quatorze) and after a decimal point (classes::pointDecimalFields).
Fst readCommaFraction();
Fst readPointFraction();

// ---- Ordinals (Ordinal.cpp) -------------------------------------------------------------------

// 1 to 999999 as an ordinal: «premier» (or «première» when `feminine`), «troisième»,
// «vingt et unième».
Fst ordinalWords(bool feminine = false);

// ---- Classes ----------------------------------------------------------------------------------

ClassGrammar cardinal(const GeneratorContext& context);
ClassGrammar ordinal(const GeneratorContext& context);
ClassGrammar decimal(const GeneratorContext& context);
ClassGrammar fraction(const GeneratorContext& context);
ClassGrammar money(const GeneratorContext& context);
ClassGrammar measure(const GeneratorContext& context);
ClassGrammar date(const GeneratorContext& context);
ClassGrammar time(const GeneratorContext& context);
ClassGrammar telephone(const GeneratorContext& context);
ClassGrammar electronic(const GeneratorContext& context);
ClassGrammar whitelist(const GeneratorContext& context);
// The pieces that may follow a full stop that ends a sentence: a capitalized word.
std::vector<Fst> sentenceOpenings();

}  // namespace textnorm::grammars::fr
