#pragma once
// Spoken digit strings, tried in this order: dotted numbers («one nine two dot one six eight
// dot zero dot one» becomes «192.168.0.1»), social security numbers after "ssn" («ssn is
// 123-45-6789», the keyword as typed), codes and model names of spelled letters and numbers
// («r t x thirty eighty» becomes «RTX 3080», «one a two b» "1a2b") and telephone numbers,
// grouped by length, with a country code after "plus" as long as the numbering plan makes it
// and "double"/"triple" repeating a digit («plus forty four two zero seven nine four six zero
// nine five eight» becomes «+44 207-946-0958», «plus one two one two …» «+1 212-…»), and
// toll-free numbers with their "hundred" («one eight hundred five five five one two one two»
// becomes «1 800-555-1212»). A telephone number holds nothing but number words, "double",
// "triple" and a leading "plus": no other word is dropped to make one. `parse` reads a whole
// text this way; within a sentence only runs of digit words are read, by `parse_digit_run`.
// Pure functions over tables built once, safe on any thread.

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::telephone {

// The telephone class parser: the written digit string, or nothing.
std::optional<std::string> parse(std::string_view text);

// A run of spoken digits in a sentence, every digit kept in order: digit words, "double" and
// "triple" before a digit word, a country code after "plus" (then four digits or more, six
// with the code), and
// the "hundred" of a toll-free number. Runs of a telephone number's length (seven, ten, or
// eleven from a leading one), toll-free numbers and numbers with a country code are grouped as
// `parse` groups them («555-1234», «+44 207-946-0958»); other runs are plain digits («zero zero
// seven» is "007", «one two three four five» "12345"). Groups said with a comma after each
// («five five five, zero one zero zero») are one number when together they have a telephone
// number's length or follow a country code. Nothing for a single word, for any other word in
// the run, and for a run opening with "o" or "oh" of fewer than three digits.
std::optional<std::string> parse_digit_run(std::string_view text);

// A telephone number from trimmed lowercase text: the digits grouped by their count (eleven
// after a trunk zero as «020 7946 0958»), after "+" and the country code when the text begins
// with "plus " (nothing when no code follows it, or fewer than four digits after the code).
std::optional<std::string> parse_phone_number(std::string_view lower);

// The digits of lowercase words: digit words, numbers («thirty four» is "34"), "double" and
// "triple" before a digit word; other words are skipped. Nothing when no digit is found.
std::optional<std::string> parse_digit_sequence_with_double(std::string_view lower);

// '0' for "zero", "oh" and "o", '1' to '9' for "one" to "nine".
std::optional<char> word_to_digit(std::string_view word);
// "ten" to "nineteen".
bool is_teen_word(std::string_view word);
// "twenty" to "ninety".
bool is_tens_word(std::string_view word);
// True for the letter runs written in capitals: "rx", "rtx", "gtx", "amd", "cpu", "gpu",
// "usb", "hdmi".
bool should_uppercase_abbrev(std::string_view letters);

}  // namespace textnorm::itn::telephone
