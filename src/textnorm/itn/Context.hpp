#pragma once
// What the words around a span of a spoken sentence say about the numbers in it.
//
// The class parsers read a span alone; the sentence driver asks these before it offers a span
// to a parser whose reading depends on what was said around it: a clock time after «at» or
// in a sentence about lunch, a year after «in» or «since», a house number before a street,
// a model or room number after «boeing» or «room», an ordinal word that is an idiom («first
// of all», «on second thought»), and "one" said as a pronoun («the one i wanted»). Tokens
// are those of `pretokenize`, as typed. Pure functions over tables built once, safe on any
// thread.

#include <span>
#include <string_view>

#include "textnorm/Pretoken.hpp"
#include "textnorm/itn/Time.hpp"

namespace textnorm::itn::context {

using Tokens = std::span<const Pretoken>;

// A number word a clock time or a digit run is said with: "one" to "nineteen", "twenty" to
// "ninety", "o", "oh", in any ASCII letter case.
bool isTimeOrDigitWord(std::string_view word);

// Any number word of the plain reading: the words above, "zero" and the scale words.
bool isNumberWord(std::string_view word);

// A scale word: "hundred", "thousand" … "sextillion", "lakh", "crore", in any ASCII letter case.
bool isScaleWord(std::string_view word);

// What the words before a span announce for a time: a cue word, perhaps with a hedge after it
// («at about five fifteen»), or a time said after such a cue and joined to this one by
// "and", "or" or "not" («between five thirty and six thirty», «at one thirty not two
// thirty»).
time::Cue timeCueBefore(Tokens preceding);

// Whether the word after «ten to five» lets it be a time of day: the end of the sentence, a
// mark, or a word that counts nothing («at ten to five tomorrow»).
bool endsATimeOfDay(std::string_view after);

// A bare «four thirty» with no cue word before it is a clock time where the words make that
// plain: a suggestion before it («how about», «let's say», «can you do») or a word after it
// that accepts one («is five fifteen okay», «four thirty works»), or a sentence that names an
// occasion of the day («set an alarm for», «for lunch», «tomorrow», «on monday») with
// nothing after the time that it would count; never in a sentence about a temperature («set
// the oven to three fifty»).
bool suggestsATime(Tokens preceding, std::string_view after);
bool mentionsAnOccasionOfTheDay(Tokens sentence);
bool mentionsATemperature(Tokens sentence);

// Whether `word` says the minutes of a clock time as a number or starts them with "oh": «four
// thirty», «ten oh five»; «five five» is no time the words alone make plain.
bool saysMinutes(std::string_view word);

// Whether a sentence talks about prices («shipping is five ninety nine», «the car payment is
// three fifty a month»), where an amount is said in digit groups without its currency.
bool mentionsAPrice(Tokens sentence);

// Whether a span is a number said in two digit groups, «three fifty», «one twenty», «five
// ninety nine»: a number below twenty and a tens word, perhaps with a unit word. Unless the
// words say which (a temperature: «bake at three seventy five»; blood pressure: «one twenty
// over eighty»), it is as often dollars and cents as hundreds («five ninety nine»,
// «twelve fifty»), and is kept as said.
bool isSaidInDigitGroups(std::string_view text);

// Whether the words before a span announce a year: «in», «since», «from», «until», «by»,
// «the year», «class of», «summer of», or a year said after such a word and joined to this
// one («from twenty twenty to twenty twenty two»).
bool announcesAYear(Tokens preceding);

// Whether the word before a span names what a number in digit groups identifies: «boeing
// seven forty seven», «room two oh four», «flight two eighty», «highway one oh one», «set
// the oven to three fifty».
bool namesANumberBefore(Tokens preceding);

// Whether a span is a model number said in digit groups after an article, at the end of a
// clause: «he flew on a seven thirty seven» (a clock time is said with its occasion after it:
// «a seven thirty flight»).
bool isModelNumberAfterArticle(std::string_view text, std::string_view before, bool endsAClause);

// Whether the ordinal words of a span stay words in a sentence: a lone ordinal below "tenth",
// which careful writers spell out, and which is as often no ordinal number at all («first of
// all», «at first», «on second thought», «every single second», «for a brief second»); and a
// number before "second" after an article, which counts seconds («a thirty second video»).
bool keepsOrdinalWords(std::string_view text, std::size_t words, std::string_view before);

// Whether a lone "one" is the number: beside another number, directly or across a word that
// joins numbers («one or two», «three to one», «one comma two»). Elsewhere it is as often
// the pronoun or the article («the one i wanted», «one of them», «one day») and stays a word.
bool loneOneIsANumber(Tokens preceding, Tokens following);

// Whether an article and a scale word alone stay words: «a million» is as often no count
// («thanks a million», «one in a million», «a million times») as one, and is right as said.
bool keepsArticleAndScale(std::string_view text);

// Whether a lone number word belongs to a phrase that is no count: «high five», «cloud nine»,
// «a two way street», «twenty somethings».
bool keepsNumberWord(std::string_view word, std::string_view before, std::string_view after);

// Whether a spoken punctuation word is a plain noun or verb here: right after a determiner
// («use the dot», «a dash of salt», «the plus side», «the colon is») or, for the marks that
// are also verbs, after "to" («we had to dash»). No mark is dictated there.
bool keepsPunctuationWord(std::string_view word, std::string_view before);

// Whether `word` names a currency or a unit that the words before it count: «five dollars and
// ten | dollars» leaves the ten to the dollars after it.
bool namesACountedUnit(std::string_view word);

}  // namespace textnorm::itn::context
