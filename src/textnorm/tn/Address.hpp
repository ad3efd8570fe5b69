#pragma once
// United States street addresses read aloud: «123 N Main St, Springfield, IL 62704» «one
// twenty three North Main Street, Springfield, Illinois six two seven zero four». The house
// number is read as a year is, with "zero" for "oh" («305» «three zero five»); street
// suffixes, directions and states are expanded from three tables, ordinal street names read
// as ordinals ("5th" "fifth") and a five-digit ZIP code digit by digit. The street needs an
// abbreviated suffix («123 Main Street» is no address), and only a comma may follow it. The
// words after that comma end with the ZIP code, with a state that no ZIP code follows or with
// the end of a sentence: a span that goes on past them is no address. The street's name, of
// one to four words, holds no word a sentence is made of («2 bags of ice on your way» is no
// street) and no suffix.
//
// Only the sentence driver asks this parser: its longest-span rule reads «123 Main St» as an
// address where "St" alone would be "saint". Pure functions over tables built once; safe on
// any thread.

#include <optional>
#include <string>
#include <string_view>

#include "textnorm/WordTable.hpp"

namespace textnorm::tn::address {

// Street suffixes, keyed by the ASCII lower-case form ("st" "Street", "ave" "Avenue").
const WordTable<std::string_view>& SUFFIX();
// Directions, keyed exactly as written ("N" "North", "NE" "Northeast").
const WordTable<std::string_view>& DIRECTIONAL();
// The fifty states, keyed by their capital postal codes ("IL" "Illinois").
const WordTable<std::string_view>& STATE();

// The house number: all ASCII digits that fit 32 bits, read as a year with "zero" for "oh"
// ("1905" «nineteen zero five»); nothing for any other word.
std::optional<std::string> read_house_number(std::string_view word);

// The address class parser: the spoken form of the trimmed span, or nothing.
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::tn::address
