/*
 * Reads a number together with its unit. parse tries four forms in turn: a decimal joined to a
 * word, two sides with an area or volume unit, a number ending in a unit from UNITS, and a rate
 * with a slash, which calls parse again for its left side. In the third form unitsAtEnd lists the
 * candidate units, and each goes through parse_scaled and then plainNumber until one gives words.
 * unit_fits_what_follows stands apart from this path and judges from the text after a span whether
 * its "in" can mean inches.
 */
#include "textnorm/tn/Measure.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <vector>

#include "textnorm/Int128.hpp"
#include "textnorm/Text.hpp"
#include "textnorm/tn/Digits.hpp"
#include "textnorm/tn/NumberWords.hpp"

namespace textnorm::tn::measure {

namespace {

struct DimensionUnit {
    std::string_view written;
    std::string_view spoken;
};

constexpr std::array<DimensionUnit, 13> DIMENSION_UNITS{{
    {"m2", "square meters"},           {"m\u00B2", "square meters"},
    {"km2", "square kilometers"},      {"km\u00B2", "square kilometers"},
    {"cm2", "square centimeters"},     {"cm\u00B2", "square centimeters"},
    {"mm2", "square millimeters"},     {"mm\u00B2", "square millimeters"},
    {"ft2", "square feet"},
    {"m3", "cubic meters"},            {"m\u00B3", "cubic meters"},
    {"km3", "cubic kilometers"},       {"km\u00B3", "cubic kilometers"},
}};

constexpr std::array<std::string_view, 4> SCALE_WORDS{"thousand", "million", "billion", "trillion"};

// «1.5-inch» «one point five inch», «2.5x» «two point five x»: a decimal and a word of
// letters, kept as written.
std::optional<std::string> parse_decimal_unit(std::string_view text) {
    // The first hyphen splits. For "-1.5 km" that leaves "1.5 km" as the unit, which is no letter
    // run, so signed numbers move on to the later forms.
    std::size_t split = text.find('-');
    std::string_view unit;
    if (split != std::string_view::npos) {
        unit = text.substr(split + 1);
    } else if (text.back() == 'x' || text.back() == 'X') {
        split = text.size() - 1;
        // The unit is set to a lower-case "x", so "2.5X" reads the same as "2.5x".
        unit = "x";
    } else {
        return std::nullopt;
    }
    if (!isLetterRun(unit)) return std::nullopt;
    const std::string_view number = text.substr(0, split);
    const std::size_t point = number.find('.');
    // A point is required, so "5-inch" gets no reading from this form.
    if (point == std::string_view::npos) return std::nullopt;
    const std::string integerPart = withoutCommas(number.substr(0, point));
    const std::string_view fraction = number.substr(point + 1);
    if (!isDigitRun(integerPart) || !isDigitRun(fraction)) return std::nullopt;
    // The digits may still stand for too large a value, so both the conversion and the wording can
    // give nothing.
    const auto integer = parseUnsignedDecimal(integerPart);
    if (!integer) return std::nullopt;
    const auto words = number_to_words_and(*integer);
    if (!words) return std::nullopt;
    return *words + " point " + spell_digits(fraction) + " " + std::string(unit);
}

// «10x20 ft2» «ten by twenty square feet».
std::optional<std::string> parse_dimension(std::string_view text) {
    // All that follows the first space must be the unit. «10 x 20 ft2» therefore fails, its rest
    // being "x 20 ft2".
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view written = text.substr(space + 1);
    const auto unit = std::find_if(DIMENSION_UNITS.begin(), DIMENSION_UNITS.end(),
                                   [&](const DimensionUnit& candidate) { return candidate.written == written; });
    if (unit == DIMENSION_UNITS.end()) return std::nullopt;
    const std::string_view sides = text.substr(0, space);
    // In "10x20" the mark is at 2, which gives "10" and "20". A third side, as in "2x3x4", leaves
    // "3x4" as the second and fails the digit test.
    const std::size_t by = sides.find_first_of("xX");
    if (by == std::string_view::npos) return std::nullopt;
    const std::string_view first = sides.substr(0, by);
    const std::string_view second = sides.substr(by + 1);
    if (!isDigitRun(first) || !isDigitRun(second)) return std::nullopt;
    const auto firstValue = parseUnsignedDecimal(first);
    const auto secondValue = parseUnsignedDecimal(second);
    if (!firstValue || !secondValue) return std::nullopt;
    const auto firstWords = number_to_words_and(*firstValue);
    const auto secondWords = number_to_words_and(*secondValue);
    if (!firstWords || !secondWords) return std::nullopt;
    return *firstWords + " by " + *secondWords + " " + std::string(unit->spoken);
}

// «5 million km» «five million kilometers»: a whole number and a scale word before the unit.
std::optional<std::string> parse_scaled(std::string_view number, const UnitInfo& unit) {
    const std::vector<std::string_view> words = splitWhitespace(number);
    // The unit is already cut off here, so «5 million km» arrives as "5 million"; a single word
    // cannot hold both a number and a scale.
    if (words.size() < 2) return std::nullopt;
    std::string scale(words.back());
    // Setting bit 0x20 turns an ASCII capital into its small letter and leaves a small one alone:
    // "M" is 0x4D and becomes 0x6D, "m". The letter test keeps other bytes unchanged.
    for (char& c : scale) c = isAsciiLetter(c) ? static_cast<char>(c | 0x20) : c;
    if (std::find(SCALE_WORDS.begin(), SCALE_WORDS.end(), scale) == SCALE_WORDS.end()) return std::nullopt;
    // The pieces must be views into `number`, because the pointer difference gives the offset of
    // the scale word. In "5 million" it is 2, and the text before it is trimmed to "5".
    const std::string digits = withoutCommas(trimEnd(number.substr(0, words.back().data() - number.data())));
    if (!isDigitRun(digits)) return std::nullopt;
    const auto value = parseUnsignedDecimal(digits);
    if (!value) return std::nullopt;
    const auto spoken = number_to_words_and(*value);
    if (!spoken) return std::nullopt;
    // The plural is used even for one: «1 million km» reads «one million kilometers».
    return *spoken + " " + scale + " " + std::string(unit.plural);
}

// «-1.5», «1,000», «.5» before a unit. A decimal always takes the plural.
std::optional<std::string> plainNumber(std::string_view number, const UnitInfo& unit) {
    // Needs a non-empty number, which parseUnitSuffix has checked. A lone "-" becomes empty after
    // this step and is turned away below.
    const bool negative = number.front() == '-';
    if (negative) number = trim(number.substr(1));
    const std::string digits = withoutCommas(number);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return isAsciiDigit(c) || c == '.'; })) {
        return std::nullopt;
    }
    const std::string_view sign = negative ? "minus " : "";
    const std::size_t point = digits.find('.');
    if (point == std::string::npos) {
        const auto value = parseUnsignedDecimal(digits);
        if (!value) return std::nullopt;
        const auto words = number_to_words_and(*value);
        if (!words) return std::nullopt;
        // The sign was taken off before the value was parsed, so «-1 km» compares equal to 1 and
        // reads «minus one kilometer».
        return std::string(sign) + *words + " " + std::string(*value == 1 ? unit.singular : unit.plural);
    }
    const std::string_view integerPart = std::string_view(digits).substr(0, point);
    const std::string_view fraction = std::string_view(digits).substr(point + 1);
    // «5. km» has nothing to read after its point.
    if (fraction.empty() || fraction.find('.') != std::string_view::npos) return std::nullopt;
    // Stays 0 when nothing stands before the point, so «.5 km» reads «zero point five kilometers».
    // The part holds digits only, so the value is never negative and the cast to an unsigned type
    // keeps it.
    std::int64_t integer = 0;
    if (!integerPart.empty()) {
        const auto value = parseInt64(integerPart);
        if (!value) return std::nullopt;
        integer = *value;
    }
    return std::string(sign) + *number_to_words_and(static_cast<UInt128>(integer)) + " point " +
           spell_digits(fraction) + " " + std::string(unit.plural);
}

// Both members have to refer to entries of the static UNITS table, since the matches are used
// after the loop that collects them has ended.
struct UnitMatch {
    std::string_view written;
    const UnitInfo* unit;
};

// The units the text ends with on a boundary: after a space or a digit, and after a space
// only for a one-letter unit, so that "5m" is not five meters. Longest first.
std::vector<UnitMatch> unitsAtEnd(std::string_view text) {
    std::vector<UnitMatch> matches;
    if (text.empty()) return matches;
    // Most spans end with a byte that ends no unit.
    static const std::bitset<256> lastBytes = [] {
        std::bitset<256> bytes;
        for (const auto& [written, unit] : UNITS()) bytes.set(static_cast<unsigned char>(written.back()));
        return bytes;
    }();
    if (!lastBytes.test(static_cast<unsigned char>(text.back()))) return matches;
    for (const auto& [written, unit] : UNITS()) {
        // The last byte first: most spans end in none of the units.
        if (written.back() != text.back() || !text.ends_with(written)) continue;
        const std::size_t at = text.size() - written.size();
        // At 0 the text is the unit alone. It is still listed, and parseUnitSuffix skips it for
        // want of a number.
        if (at > 0) {
            const char before = text[at - 1];
            const bool oneLetter = written.size() == 1 && isAsciiLetter(written.front());
            // "5km" passes on the digit before the unit, but its ending "m" does not, as "k" comes
            // before it. The "%" in "5%" is one byte but no letter, so it needs no space.
            if (oneLetter ? before != ' ' : before != ' ' && !isAsciiDigit(before)) continue;
        }
        matches.push_back({written, &unit});
    }
    // «5 sq ft» ends in both "sq ft" and "ft". Taking the longer first leaves "5" as the number,
    // where "ft" would leave "5 sq".
    std::stable_sort(matches.begin(), matches.end(),
                     [](const UnitMatch& a, const UnitMatch& b) { return a.written.size() > b.written.size(); });
    return matches;
}

// A decade («1990 s») is not a number of seconds.
bool isDecade(std::string_view number) {
    // Only the shape is tested: "1990" counts as a decade, "1995" does not, so «1995 s» is still
    // read as seconds.
    return number.size() == 4 && isDigitRun(number) && number.back() == '0';
}

std::optional<std::string> parseUnitSuffix(std::string_view text) {
    // A unit whose number cannot be read does not end the search; the shorter units after it are
    // tried too.
    for (const UnitMatch& match : unitsAtEnd(text)) {
        const std::string_view number = trim(text.substr(0, text.size() - match.written.size()));
        if (number.empty()) continue;
        // Only the unit "s" is held back, so «1990 sec» still reads as seconds.
        if (match.written == "s" && isDecade(number)) continue;
        if (auto scaled = parse_scaled(number, *match.unit)) return scaled;
        if (auto plain = plainNumber(number, *match.unit)) return plain;
    }
    return std::nullopt;
}

// «5 mg/kg» «five milligrams per kilogram», «100/s» «one hundred per second».
std::optional<std::string> parse_per(std::string_view text) {
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    // The text after the first slash must be a unit as a whole. «60 km/h» does not get this far,
    // because "km/h" is itself in UNITS and the suffix form has read it.
    const auto unit = UNITS().find(trim(text.substr(slash + 1)));
    if (!unit) return std::nullopt;
    const std::string_view left = trim(text.substr(0, slash));
    // The left side ends before the first slash, so the nested parse finds no slash of its own and
    // the recursion goes one level deep.
    auto reading = parse(left);
    if (!reading) {
        // "100" in «100/s» has no unit, so the nested parse gives nothing and the bare number is
        // read here. Commas are allowed, but a sign or a point is not.
        const std::string digits = withoutCommas(left);
        if (!isDigitRun(digits)) return std::nullopt;
        const auto value = parseUnsignedDecimal(digits);
        if (!value) return std::nullopt;
        reading = number_to_words_and(*value);
        if (!reading) return std::nullopt;
    }
    return *reading + " per " + std::string(unit->singular);
}

}  // namespace

// The keys are matched with their letter case, which is why "l" and "L" both stand here. A unit of
// one letter is found only after a space, a longer one also right after a digit. Units whose
// plural sounds like the singular, such as "Hz", repeat the word, as the readers pick one of the
// two fields without a fallback.
const WordTable<UnitInfo>& UNITS() {
    static const WordTable<UnitInfo> table{
        {"mm", {"millimeter", "millimeters"}},
        {"cm", {"centimeter", "centimeters"}},
        {"m", {"meter", "meters"}},
        {"km", {"kilometer", "kilometers"}},
        {"in", {"inch", "inches"}},
        {"ft", {"foot", "feet"}},
        {"yd", {"yard", "yards"}},
        {"mi", {"mile", "miles"}},
        {"mg", {"milligram", "milligrams"}},
        {"g", {"gram", "grams"}},
        {"kg", {"kilogram", "kilograms"}},
        {"lb", {"pound", "pounds"}},
        {"lbs", {"pound", "pounds"}},
        {"oz", {"ounce", "ounces"}},
        {"t", {"ton", "tons"}},
        {"ml", {"milliliter", "milliliters"}},
        {"l", {"liter", "liters"}},
        {"L", {"liter", "liters"}},
        {"gal", {"gallon", "gallons"}},
        {"km/h", {"kilometer per hour", "kilometers per hour"}},
        {"kmh", {"kilometer per hour", "kilometers per hour"}},
        {"kph", {"kilometer per hour", "kilometers per hour"}},
        {"mph", {"mile per hour", "miles per hour"}},
        {"m/s", {"meter per second", "meters per second"}},
        {"mbps", {"megabit per second", "megabits per second"}},
        {"gbps", {"gigabit per second", "gigabits per second"}},
        {"kbps", {"kilobit per second", "kilobits per second"}},
        {"s", {"second", "seconds"}},
        {"sec", {"second", "seconds"}},
        {"min", {"minute", "minutes"}},
        {"h", {"hour", "hours"}},
        {"hr", {"hour", "hours"}},
        {"hrs", {"hour", "hours"}},
        {"\u00B0C", {"degree Celsius", "degrees Celsius"}},
        {"C", {"degree Celsius", "degrees Celsius"}},
        {"\u00B0F", {"degree Fahrenheit", "degrees Fahrenheit"}},
        {"F", {"degree Fahrenheit", "degrees Fahrenheit"}},
        {"\u00B0K", {"kelvin", "kelvin"}},
        {"KB", {"kilobyte", "kilobytes"}},
        {"MB", {"megabyte", "megabytes"}},
        {"GB", {"gigabyte", "gigabytes"}},
        {"TB", {"terabyte", "terabytes"}},
        {"sq ft", {"square foot", "square feet"}},
        {"sq m", {"square meter", "square meters"}},
        {"sq km", {"square kilometer", "square kilometers"}},
        {"mm\u00B3", {"cubic millimeter", "cubic millimeters"}},
        {"cm\u00B3", {"cubic centimeter", "cubic centimeters"}},
        {"m\u00B3", {"cubic meter", "cubic meters"}},
        {"km\u00B3", {"cubic kilometer", "cubic kilometers"}},
        {"Hz", {"hertz", "hertz"}},
        {"kHz", {"kilohertz", "kilohertz"}},
        {"MHz", {"megahertz", "megahertz"}},
        {"GHz", {"gigahertz", "gigahertz"}},
        {"psi", {"p s i", "p s i"}},
        {"atm", {"atmosphere", "atmospheres"}},
        {"%", {"percent", "percent"}},
    };
    return table;
}

bool unit_fits_what_follows(std::string_view span, std::string_view after) {
    // Only a span ending in a space and "in" is in doubt; "5in" passes at once, and so does a span
    // with nothing after it.
    if (!span.ends_with(" in") || after.empty()) return true;
    // «in 2010», «in Paris»: a number or a word after it.
    if (!isAsciiLetter(after.front()) && !isAsciiDigit(after.front())) return true;
    static const WordTable<bool> sizeWords{
        {"long", true}, {"wide", true}, {"tall", true},   {"deep", true},     {"high", true}, {"thick", true},
        {"across", true}, {"by", true}, {"x", true},      {"of", true},       {"in", true},   {"diameter", true},
    };
    // The following text is looked up whole, so it has to be the next word alone: "long" fits,
    // "long table" does not.
    return sizeWords.contains(asciiLowercase(after));
}

std::optional<std::string> parse(std::string_view text) {
    const std::string_view trimmed = trim(text);
    if (trimmed.empty()) return std::nullopt;
    // This form looks at the last byte of the text, so the empty span has to be turned away first.
    if (auto reading = parse_decimal_unit(trimmed)) return reading;
    if (auto reading = parse_dimension(trimmed)) return reading;
    if (auto reading = parseUnitSuffix(trimmed)) return reading;
    // The rate comes last, so a unit that has a slash of its own is read from the table before the
    // text is cut at the slash.
    return parse_per(trimmed);
}

}  // namespace textnorm::tn::measure
