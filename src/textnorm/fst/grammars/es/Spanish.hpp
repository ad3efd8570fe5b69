#pragma once
// The Spanish classify and verbalize grammars, one file per class. A class gives the pieces of
// text its classify grammar reads (Sentence.hpp joins them into the whole text) and the reader
// of its tokens in the verbalize grammar, without the token frame; Grammars.cpp puts them
// together with what every language of Classes.hpp reads alike (words, marks, ranges).
//
// Agreement that needs the context (a number before a feminine noun, «veintiuna personas»,
// «doscientas libras»; «un» before a masculine one, «veintiún años») is decided by the classify
// grammar, which sees the noun, and written into the token as a gender field; the verbalize
// grammar spells numbers in the form that field asks for.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "textnorm/fst/grammars/common/Classes.hpp"
#include "textnorm/fst/grammars/common/Sentence.hpp"

namespace textnorm::grammars::es {

using grammarkit::Fst;
// What Spanish writes as the other languages of Classes.hpp do.
using classes::ClassGrammar;
using classes::maxDigits;
using classes::writtenInteger;

// ---- Numbers (Cardinal.cpp) -------------------------------------------------------------------


// How a number agrees: alone («veintiuno»), before a masculine noun («veintiún») or before a
// feminine one («veintiuna», «doscientas»).
enum class Form { alone, masculine, feminine };

// 1 to 999 in words.
std::string belowThousand(int n, Form form);
// Digits ("0", or 1 to maxDigits without a leading zero) read as a number.
Fst numberWords(Form form = Form::alone);
// The same before a noun: a whole number of millions takes «de» («un millón de euros»).
Fst countWords(Form form);
// 0 to `last` (at most 999) read as a number: a small table where no large number can come.
Fst smallNumberWords(int last, Form form = Form::alone);
// Digits read one by one, «cero tres cero».
Fst digitWords(int minDigits = 1);
// The ways the verbalize grammar reads a number field (classes::Classes::numberReadings):
// "number" (alone: «veintiuno»), "masculine" and "feminine" (before a noun, with «de» after
// whole millions), "digits" (digit by digit), the ordinals in each form ("ordinal o", "ordinal
// a", "ordinal er", "ordinal os", "ordinal as"), "day" (1 to 31, «03» too), "first day"
// («primero»), "hours" (feminine, 0 to 24) and "zero" (nothing: the cents alone).
std::map<std::string, Fst> numberReadings();

// ---- Decimals (Decimal.cpp) -------------------------------------------------------------------

// The readers of a decimal number's fraction inside its group: after a decimal comma («3,14»
// coma catorce) and after a decimal point (classes::pointDecimalFields).
Fst readCommaFraction();
Fst readPointFraction();

// ---- Ordinals (Ordinal.cpp) -------------------------------------------------------------------

// The forms of an ordinal: «primero», «primera», «primer» (before a masculine noun), plurals.
enum class OrdinalForm { masculine, feminine, shortened, masculinePlural, femininePlural };
// 1 to 999999 as an ordinal in `form`: «vigésimo primero», «dos milésima».
Fst ordinalWords(OrdinalForm form);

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

}  // namespace textnorm::grammars::es
