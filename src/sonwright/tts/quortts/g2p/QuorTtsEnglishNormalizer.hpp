#pragma once
// Rewrites raw English text into the written form the QuorTts G2P reads: typographic and
// full-width punctuation becomes ASCII (quotes paired, so a closing quote never sticks to its
// word), a fixed list of abbreviations is expanded, "&", "+" and "=" become words, and clock
// times, money, fractions, decimals, percentages, ordinals, decades and plain numbers are
// spelled out.
//
//     QuorTtsEnglishNormalizer::normalize("Dr. Smith paid $5.")   // "doctor Smith paid  five dollars ."
//
// Every step is one left-to-right scan, so the time taken grows linearly with the text
// whatever it holds. Stateless; every operation may run on any thread and none fails. Number
// rules pad their words with spaces; the G2P collapses them.

#include <cstdint>
#include <string>
#include <string_view>

namespace sonwright {

class QuorTtsEnglishNormalizer {
public:
    QuorTtsEnglishNormalizer() = delete;

    // Punctuation, then abbreviations, initialisms and the symbols & + =, then numbers.
    // - The clipped "and" of "rock 'n' roll" becomes "an" (its weak form is ən).
    // - Single quotes that open and close around words become ASCII double quotes; an
    //   apostrophe inside or after a word otherwise stays ("don't", "James'").
    // - An abbreviation joined to a hyphen is left alone ("co-op"); "ft" after a number reads
    //   "feet" (or "foot"), and "fort" only before a name ("Ft. Worth"). An abbreviation's full
    //   stop goes unless it ends the sentence: "Mr. Smith" -> "mister Smith", "etc. and" ->
    //   "et cetera and", "Smith, etc." -> "Smith, et cetera."; the same for single capitals
    //   before a name ("John F. Kennedy"). "No." is "number" only before a number. A month or
    //   weekday is one only capitalised with its full stop; "Jan.", "Mar.", "Jun.", "Mon.",
    //   "Wed.", "Sat." and "Sun." only before a date, a number or a lower-case word, or ending
    //   a sentence after a number, a word of time or a date and "and", "or", "to" ("in Jan.",
    //   "Sat. and Sun.": "I met Jan." stays a name).
    //   "St." and "Dr." are "street" and "drive" after a name or number and not before a name
    //   ("Main St.", "42 Oak Dr. Their house"), "Ln.", "Ct.", "Pl." and "Sq." are streets only
    //   there; at the end of a sentence the full stop of each stays.
    // - Initialisms with a stop after each letter become capitals: "U.S.A." -> "USA",
    //   "U.K.-based" -> "UK-based"; "e.g." and "i.e." read "for example" and "that is".
    static std::string normalize(std::string_view text);

    // The number rules in order: a minus sign before a number, clock times ("3:30" three
    // thirty, "3:00" three o'clock), scores and ratios ("3:1" three to one; a clock time too
    // after "score", "won" and the like), "#" before a number ("number"), grouping commas
    // (groups of exactly three digits: "1,000" but not "1,2,3"; a grouped number reads as a
    // count, never a year), money in $, £, €, ¥, ₹, ₽, ₩, ₪ and ₱ with the sign before or
    // after the amount, as written in English or on the continent ("€3,50", "€1.234,56"; a
    // scale word or a magnitude after the amount comes before the currency: "$2.5 million",
    // "$4.75m", "£1.2bn", "$5k"), fractions ("24/7" twenty-four seven), decimals (the digits
    // after the point one by one), percentages, ordinals, decades and other plurals of numbers
    // ("the '90s", "1990s", "6s"), then every remaining digit run (1001 to 2999 read as years;
    // a run beyond the signed 64-bit range digit by digit).
    static std::string normalizeNumbers(std::string_view text);

    // 1234567 -> "one million two hundred thirty-four thousand five hundred sixty-seven": no
    // comma, which the model would pause at.
    static std::string cardinalWords(std::int64_t n);
    // The leading digits of `text` as an ordinal ("21st" -> "twenty-first"); `text` unchanged
    // when it has no leading digits or they do not parse.
    static std::string ordinalWords(std::string_view text);
    // The last word made ordinal: "twenty-one" -> "twenty-first", "twenty" -> "twentieth".
    static std::string ordinalize(std::string_view words);
    // Padded words; 1001 to 2999 read as years ("nineteen oh five", "two thousand five").
    static std::string expandNumber(std::int64_t n);
    // Padded words; only halves and quarters take a plural ("three quarters", "two third").
    static std::string expandFraction(std::int64_t numerator, std::int64_t denominator);
    // "1000.50" -> " one thousand dollars, fifty cents ". The cents are the first two digits
    // after the point ("1.5" is one dollar fifty); with more than two the amount is read as a
    // decimal ("two point three four five dollars"); with more than one point, or more dollars
    // than a 64-bit integer holds, as it stands (" <amount> dollars ", digits left for the
    // number rule).
    static std::string expandDollars(std::string_view amount);
    // The same for any currency: its unit and minor unit in the singular and plural ("pound",
    // "pounds", "penny", "pence"); without a minor unit ("yen") a decimal amount is read as a
    // decimal.
    static std::string expandMoney(std::string_view amount, std::string_view one, std::string_view many,
                                   std::string_view minorOne, std::string_view minorMany);
};

}  // namespace sonwright
