// The readings of numbers, from ASCII digits to hanzi.
//
// Digits group in fours from the right: 万, 亿 and 兆 after the groups; inside a group 千, 百
// and 十. Zeros at the end of a group are not read; zeros at its start or in its middle are
// read as one 零, and so is a group of all zeros before a nonzero group (1005 一千零五, 10050
// 一万零五十, 150001000 一亿五千万一千, 100001000 一亿零一千). 10 to 19 are 十 to 十九 at the head
// of a number and 一十 to 一十九 after a higher group (10012 一万零一十二).

#include <vector>

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/zh/Chinese.hpp"

namespace textnorm::grammars::zh {

namespace kit = grammarkit;

NumberReadings readNumbers(const GeneratorContext& context) {
    const Fst zero = kit::cross("0", "");

    std::vector<kit::MapEntry> oneToNine;
    std::vector<kit::MapEntry> headTens;
    const auto digitWords = context.entries("digits.tsv");
    for (const auto& entry : digitWords) {
        if (entry.in == "0") continue;
        oneToNine.push_back(entry);
        headTens.push_back({entry.in, entry.in == "1" ? "十" : entry.out + "十"});
    }
    const Fst one = kit::stringMap(oneToNine);  // 1 to 9
    const Fst tens = one + kit::insert("十");
    const Fst hundreds = one + kit::insert("百");
    const Fst thousands = one + kit::insert("千");
    const Fst ling = kit::insert("零");

    // Two digits after a nonzero digit above them: "35" 三十五, "05" 零五, "00" nothing.
    const Fst lastTwo = (tens + (zero | one)) | (zero + (zero | (ling + one)));
    // Three digits after a nonzero thousands digit: "005" 零五, "050" 零五十, "500" 五百.
    const Fst lastThree = (hundreds + lastTwo) | (zero + ((ling + tens + (zero | one)) | (zero + (zero | (ling + one)))));
    // Four digits below a higher group, from 1 to 999: 零 first.
    const Fst below1000 = zero + ling + ((hundreds + lastTwo) | (zero + ((tens + (zero | one)) | (zero + one))));
    const Fst withThousands = thousands + lastThree;
    const Fst group = withThousands | below1000;
    // The head group: one to four digits without a leading zero.
    const Fst head = kit::unionOf({one, kit::stringMap(headTens) + (zero | one), hundreds + lastTwo, withThousands});

    // Below the head, each group of four is read with its unit, or is all zeros; the first
    // nonzero group after zeros starts with 零 even when it has thousands.
    const Fst zeros = kit::cross("0000", "");
    const Fst afterZeros = below1000 | (ling + withThousands);
    const auto rest = [&](std::initializer_list<const char*> units) {
        // Reading the groups of `units` (highest first) and then the last group.
        Fst plain = group | zeros;             // after a nonzero group
        Fst gap = afterZeros | zeros;          // after zeros
        for (auto unit = std::rbegin(units); unit != std::rend(units); ++unit) {
            const Fst nextPlain = (group + kit::insert(*unit) + plain) | (zeros + gap);
            const Fst nextGap = (afterZeros + kit::insert(*unit) + plain) | (zeros + gap);
            plain = nextPlain;
            gap = nextGap;
        }
        return plain;
    };
    const Fst positive = kit::unionOf({
        head,
        head + kit::insert("万") + rest({}),
        head + kit::insert("亿") + rest({"万"}),
        head + kit::insert("兆") + rest({"亿", "万"}),
    });

    NumberReadings numbers;
    numbers.cardinal = kit::optimize(kit::cross("0", "零") | positive);
    const Fst digitWord = kit::stringMap(digitWords);
    numbers.digits = kit::optimize(kit::plus(digitWord));
    numbers.integer = kit::optimize(numbers.cardinal | kit::weighted(numbers.digits, 1.0F));
    // 二 alone, or before 千, 万, 亿 or 兆 at the head, is 两 before a measure word.
    const Fst any = kit::closure(kit::anyChar());
    const Fst liang = kit::cross("二", "两") + (kit::accep("") | (kit::charsOf("千万亿兆") + any));
    numbers.counted = kit::optimize(kit::compose(numbers.integer, kit::weighted(liang, -1.0F) | any));
    return numbers;
}

}  // namespace textnorm::grammars::zh
