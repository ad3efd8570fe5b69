// The readings of numbers, from ASCII digits to Hindi words.
//
// Digits group in the Indian way: the last three, then pairs for हज़ार, लाख, करोड़ and अरब,
// and above those a खरब count of up to five digits ("1,23,45,67,890" is "एक अरब तेईस करोड़
// पैंतालीस लाख सड़सठ हज़ार आठ सौ नब्बे"). Every number from 1 to 99 is a word of its own
// (data/numbers.tsv); groups of zeros are left out.

#include <stdexcept>
#include <string>
#include <vector>

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/hi/Hindi.hpp"

namespace textnorm::grammars::hi {

namespace kit = grammarkit;

namespace {

std::string twoDigits(int value) { return {static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)}; }

// The numbers `from` to `to` (written with two digits when `padded`), each read as " word" or
// " word unit": every part of a reading starts with a space, so that parts join with single
// spaces and parts of zeros can read nothing; the number's first space is dropped at the end.
Fst spaced(const std::vector<std::string>& words, int from, int to, bool padded, const std::string& unit) {
    std::vector<kit::MapEntry> entries;
    for (int value = from; value <= to; ++value) {
        entries.push_back({padded ? twoDigits(value) : std::to_string(value),
                           " " + words[static_cast<std::size_t>(value)] + (unit.empty() ? "" : " " + unit)});
    }
    return kit::stringMap(entries);
}

// The word endings that make a masculine ordinal feminine or oblique: "पहला" "पहली" "पहले",
// "पाँचवाँ" "पाँचवीं" "पाँचवें".
Fst ordinalForm(const Fst& masculine, const char* plain, const char* nasal) {
    const Fst anyByte = kit::copyByte([](unsigned char) { return true; });
    const Fst ending = kit::cross("ा", plain) | kit::cross("ाँ", nasal);
    return kit::optimize(kit::compose(masculine, kit::closure(anyByte) + ending));
}

}  // namespace

NumberReadings readNumbers(const GeneratorContext& context) {
    std::vector<std::string> words(100);
    for (const auto& entry : context.entries("numbers.tsv")) words.at(std::stoul(entry.in)) = entry.out;
    for (std::size_t value = 1; value < words.size(); ++value) {
        if (words[value].empty()) throw std::runtime_error("numbers.tsv has no word for " + std::to_string(value));
    }
    const Fst digit = chars::digit();
    const Fst anyByte = kit::copyByte([](unsigned char) { return true; });

    // Exactly two digits, "00" reading nothing; and the first group of a number, one or two
    // digits without a leading zero.
    const auto group = [&](const std::string& unit) { return kit::cross("00", "") | spaced(words, 1, 99, true, unit); };
    const auto leading = [&](const std::string& unit) { return spaced(words, 1, 99, false, unit); };
    const Fst hundreds = spaced(words, 1, 9, false, "सौ");
    const Fst threeDigits = (kit::cross("0", "") | hundreds) + group("");
    const Fst belowThousand = leading("") | (hundreds + group(""));
    const Fst thousands = leading("हज़ार") + threeDigits;
    const Fst lakhs = leading("लाख") + group("हज़ार") + threeDigits;
    const Fst crores = leading("करोड़") + group("लाख") + group("हज़ार") + threeDigits;
    const Fst arabs = leading("अरब") + group("करोड़") + group("लाख") + group("हज़ार") + threeDigits;
    const Fst kharabs = (belowThousand | thousands) + kit::insert(" खरब") + group("अरब") + group("करोड़") + group("लाख") +
                        group("हज़ार") + threeDigits;
    const Fst dropFirstSpace = kit::remove(" ") + kit::closure(anyByte);

    NumberReadings numbers;
    const Fst positive =
        kit::optimize(kit::compose(kit::unionOf({belowThousand, thousands, lakhs, crores, arabs, kharabs}), dropFirstSpace));
    numbers.cardinal = kit::optimize(kit::cross("0", "शून्य") | positive);

    std::vector<kit::MapEntry> digitWords{{"0", "शून्य"}};
    for (int value = 1; value <= 9; ++value) digitWords.push_back({std::to_string(value), words[static_cast<std::size_t>(value)]});
    const Fst digitWord = kit::stringMap(digitWords);
    numbers.digits = kit::optimize(digitWord + kit::closure(kit::insert(" ") + digitWord));
    numbers.integer = kit::optimize(numbers.cardinal | kit::weighted(numbers.digits, 1.0F));
    numbers.upTo99 = kit::optimize(kit::compose(leading(""), dropFirstSpace));

    // 1100 to 1999 are read in hundreds, as years are: "उन्नीस सौ सैंतालीस".
    std::vector<kit::MapEntry> centuries;
    for (int value = 11; value <= 19; ++value) centuries.push_back({std::to_string(value), words[static_cast<std::size_t>(value)] + " सौ"});
    const Fst inHundreds = kit::stringMap(centuries) + group("");
    numbers.year = kit::optimize(kit::weighted(inHundreds, -1.0F) | kit::compose(kit::repeat(digit, 4, 4), numbers.cardinal));

    numbers.ordinal = kit::optimize(kit::weighted(context.table("ordinals.tsv"), -1.0F) | (positive + kit::insert("वाँ")));
    numbers.ordinalFeminine = ordinalForm(numbers.ordinal, "ी", "ीं");
    numbers.ordinalOblique = ordinalForm(numbers.ordinal, "े", "ें");

    std::vector<kit::MapEntry> increments;
    for (int value = 0; value < 9; ++value) increments.push_back({std::to_string(value), std::to_string(value + 1)});
    const Fst nines = kit::closure(kit::cross("9", "0"));
    numbers.successor = kit::optimize((kit::closure(digit) + kit::stringMap(increments) + nines) |
                                      (kit::insert("1") + kit::cross("9", "0") + nines));
    return numbers;
}

}  // namespace textnorm::grammars::hi
