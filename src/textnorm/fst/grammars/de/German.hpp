#pragma once
// The German classify and verbalize grammars, one file per class. A class gives the pieces of
// text its classify grammar reads (Sentence.hpp joins them into the whole text) and the reader
// of its tokens in the verbalize grammar, without the token frame; Grammars.cpp puts them
// together with what every language of Classes.hpp reads alike (words, marks, ranges).
//
// Decisions that need the context (the ending of an ordinal after «am», «ein» or «eine»
// before a noun, singular units) are taken by the classify grammar, which sees the text around
// a number, and written into the token; the verbalize grammar spells numbers.

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "textnorm/fst/grammars/common/Classes.hpp"
#include "textnorm/fst/grammars/common/Sentence.hpp"

namespace textnorm::grammars::de {

using grammarkit::Fst;
// What German writes as the other languages of Classes.hpp do.
using classes::ClassGrammar;
using classes::maxDigits;
using classes::pointDecimalFields;
using classes::writtenInteger;

// ---- Numbers (Cardinal.cpp) -------------------------------------------------------------------


// 1 to 999 in words, `one` standing for a final 1 («eins», «ein», «eine»).
std::string belowThousand(int n, std::string_view one);
// Digits ("0", or 1 to maxDigits without a leading zero) read as a number. A last «eins» is
// written «ein» and einMark: what follows says how it ends (see einEndings).
Fst numberWords();
// A number whose last word is «eins» reads «ein» before a masculine or neuter noun and «eine»
// before a feminine one («einhundertein Euro», «eine Stunde»). The readings write «ein» and
// this byte, which UTF-8 never holds, and a count's gender writes one of the other two after
// it; einEndings(), run over the verbalize grammar's output, writes the ending they ask for:
// «s» when no gender follows, nothing or «e». So one reading of numbers serves every gender.
inline constexpr std::string_view einMark = "\xFF";
inline constexpr std::string_view masculineMark = "\xFD";  // masculine or neuter
inline constexpr std::string_view feminineMark = "\xFE";
Fst einEndings();
// 0 to `last` (at most 999) read as a number: a small table where no large number can come.
Fst smallNumberWords(int last, std::string_view one = "eins");
// Digits read one by one, «null drei null».
Fst digitWords(int minDigits = 1);
// The gender field of a count (feminine, masculine, neuter), read into the mark a last «ein»
// agrees with («ein Euro», «eine Stunde», «zweihundertein Euro»).
Fst readGender();
// The ways the verbalize grammar reads a number field (classes::Classes::numberReadings):
// "number" (numberWords), "digits" (digit by digit), "ordinal" (ordinalStem, «03» too),
// "year" (yearWords), "hours" (0 to 24, «09» too, a last one «ein») and "zero" («0» says
// nothing: the cents alone).
std::map<std::string, Fst> numberReadings();

// ---- Decimals (Decimal.cpp) -------------------------------------------------------------------

// The readers of a decimal number's fraction inside its group: after a decimal comma («3,14»
// Komma eins vier) and after a decimal point (classes::pointDecimalFields).
Fst readCommaFraction();
Fst readPointFraction();

// ---- Ordinals (Ordinal.cpp) -------------------------------------------------------------------

// 1 to 999999 as an ordinal without its ending: «erst», «dritt», «einundzwanzigst».
Fst ordinalStem();
// Years: 1100 to 1999 in hundreds («neunzehnhundertvierundachtzig»), other years of up to four
// digits as numbers, two digits with a leading zero digit by digit (Date.cpp).
Fst yearWords();
// 1100 to 1999 as written, and as the fields of a year's number token (year: "true").
Fst hundredsYear();
Fst yearFields();
// The words that set an ordinal's ending when they stand before it: «am» → «en», «der» → «e».
struct ArticleEnding {
    Fst article;  // reads the word and writes its name token
    std::string ending;
};
const std::vector<ArticleEnding>& articleEndings();
// A word as nouns are written: a capital letter and a small one first («Frau», «Öl»); a word in
// capitals or with a second capital is a name or an acronym («DATEI», «XFree»).
Fst nounWord();
// The words that begin a sentence and are no noun ("sentence_openings.tsv"): «Dann», «Seine».
Fst openingWords(const GeneratorContext& context);
// Their name tokens, the pieces that may follow a full stop that ends a sentence.
std::vector<Fst> sentenceOpenings(const GeneratorContext& context);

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

}  // namespace textnorm::grammars::de
