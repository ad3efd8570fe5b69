/*
 * Turns a lowercased span of number words and unit words into digits and a symbol. parse first
 * drops spans whose last word cannot end a unit name, then tries the rate and per-area or
 * per-volume forms, and finally reads the whole span as one number and one unit. Both routes get
 * their digits from readNumber, which hands the words to the decimal or the cardinal reader.
 * Symbols come from two constant tables: UNITS is matched at the end of a span and by single name,
 * EXTRA_UNITS by single name only. The one other shared state is a set of last words derived from
 * both tables on first use.
 */
#include "textnorm/itn/Measure.hpp"

#include <array>
#include <iterator>
#include <unordered_set>

#include "textnorm/Int128.hpp"
#include "textnorm/Text.hpp"
#include "textnorm/itn/Cardinal.hpp"
#include "textnorm/itn/Decimal.hpp"

namespace textnorm::itn::measure {

namespace {

// A row matches at the end of a span only in the exact form given here, so a singular that should
// be read there needs a row of its own, as "kilowatt" has beside "kilowatts".
struct Unit {
    std::string_view spoken;
    std::string_view symbol;
};

// Searched in order for the first spoken form a span ends with, so where one form ends with
// another ("kilo watt hours", "watt hours", "hours") the longer one stands first.
constexpr Unit UNITS[] = {
    {"kilo watt hours", "kWh"},
    {"giga watt hours", "gWh"},
    {"mega watt hours", "MWh"},
    {"watt hours", "Wh"},
    {"kilograms force", "kgf"},
    {"astronomical units", "au"},
    {"miles per hour", "mph"},
    {"kilometers per hour", "km/h"},
    {"square kilometers", "km\u00B2"},
    {"square kilometer", "km\u00B2"},
    {"square meters", "m\u00B2"},
    {"square meter", "m\u00B2"},
    {"square feet", "sq ft"},
    {"square foot", "sq ft"},
    {"square miles", "sq mi"},
    {"square mile", "sq mi"},
    {"cubic meters", "m\u00B3"},
    {"cubic meter", "m\u00B3"},
    {"cubic deci meters", "dm\u00B3"},
    {"cubic decimeters", "dm\u00B3"},
    {"peta bytes", "pb"},
    {"petabytes", "pb"},
    {"giga bytes", "gb"},
    {"gigabytes", "gb"},
    {"mega bytes", "mb"},
    {"megabytes", "mb"},
    {"kilo bytes", "kb"},
    {"kilobytes", "kb"},
    {"kilobits", "kb"},
    {"bytes", "b"},
    {"megawatts", "mW"},
    {"megawatt", "mW"},
    {"kilowatts", "kW"},
    {"kilowatt", "kW"},
    {"gigawatts", "gW"},
    {"watts", "W"},
    {"watt", "W"},
    {"horsepower", "hp"},
    {"gigabits per second", "gbps"},
    {"gigabit per second", "gbps"},
    {"megabits per second", "mbps"},
    {"megabit per second", "mbps"},
    {"degrees celsius", "\u00B0C"},
    {"degree celsius", "\u00B0C"},
    {"degrees fahrenheit", "\u00B0F"},
    {"degree fahrenheit", "\u00B0F"},
    {"kelvin", "K"},
    {"megahertz", "mhz"},
    {"kilohertz", "khz"},
    {"hertz", "hz"},
    {"milli volt", "mv"},
    {"millivolts", "mv"},
    {"volts", "v"},
    {"volt", "v"},
    {"mega siemens", "ms"},
    {"micrometers", "\u03BCm"},
    {"micrometer", "\u03BCm"},
    {"nanometers", "nm"},
    {"nanometer", "nm"},
    {"millimeters", "mm"},
    {"millimeter", "mm"},
    {"centimeters", "cm"},
    {"centimeter", "cm"},
    {"kilometers", "km"},
    {"kilometer", "km"},
    {"meters", "m"},
    {"meter", "m"},
    {"feet", "ft"},
    {"foot", "ft"},
    {"miles", "mi"},
    {"mile", "mi"},
    {"ounces", "oz"},
    {"ounce", "oz"},
    {"kilograms", "kg"},
    {"kilogram", "kg"},
    {"grams", "g"},
    {"gram", "g"},
    {"kilo liters", "kl"},
    {"milliliters", "ml"},
    {"milliliter", "ml"},
    {"liters", "l"},
    {"liter", "l"},
    {"c c", "cc"},
    {"hectares", "ha"},
    {"hectare", "ha"},
    {"hours", "h"},
    {"hour", "h"},
    {"lumens", "lm"},
    {"lumen", "lm"},
    {"percent", "%"},
};
// Pins the row count: adding or dropping a row stops the build until this number is changed too.
static_assert(std::size(UNITS) == 90);

// Unit names known only to the lookup of a single name, as after "per": «meters per second».
constexpr Unit EXTRA_UNITS[] = {
    {"second", "s"},
    {"seconds", "s"},
    {"minute", "min"},
    {"minutes", "min"},
    {"litre", "l"},
    {"litres", "l"},
    {"decimeter", "dm"},
    {"decimeters", "dm"},
    {"deci meter", "dm"},
    {"deci meters", "dm"},
};

// The leading space makes the match start at a word boundary and leaves the number in front
// without a trailing space once the phrase is cut off.
constexpr std::string_view milesPerHour = " miles per hour";
constexpr std::string_view kilogramsForcePerSquareCentimeter = " kilograms force per square centimeter";

// The written number of a quantity: a decimal when it has a point («1.5 million»), else the
// plain reading in digits («five million» is "5000000").
std::optional<std::string> readNumber(std::string_view words) {
    words = trim(words);
    // The second test catches a number that opens with "point", which has no space before it. Once
    // a point is seen the decimal reader alone decides; its failure is not retried as a cardinal.
    if (words.find(" point ") != std::string_view::npos || words.starts_with("point ")) return decimal::parse(words);
    const auto value = cardinal::words_to_number(words);
    if (!value) return std::nullopt;
    return toDecimal(*value);
}

// The first table form that `span` ends with as whole words, and the text before it.
std::optional<std::pair<std::string_view, std::string_view>> unitAtEnd(std::string_view span) {
    for (const Unit& unit : UNITS) {
        // The strict size test keeps the index of the preceding character in range and turns away
        // a unit with no text before it. That character must be a space: «five decimeters» ends
        // with "meters", but the "i" before it rules the row out.
        if (span.size() > unit.spoken.size() && span.ends_with(unit.spoken) &&
            span[span.size() - unit.spoken.size() - 1] == ' ') {
            // The extra 1 drops the separating space: «five kilometers» has 15 characters and the
            // unit 10, so the first 4, "five", remain.
            return std::pair{unit.symbol, span.substr(0, span.size() - unit.spoken.size() - 1)};
        }
    }
    return std::nullopt;
}

// Every reading ends with a unit name, so a span whose last word ends no unit name (of the
// table, without its trailing "s", or of the extra names) is none of them. Most spans the
// sentence driver offers fail here, before any number is read.
bool isLastWordOfAUnit(std::string_view lowerWord) {
    // Built once, on the first call. The views point into the string literals of the tables, which
    // last as long as the program. Since the set is derived from both tables, a new row there
    // passes the filter without a change here.
    static const std::unordered_set<std::string_view> lastWords = [] {
        std::unordered_set<std::string_view> words;
        // For a name of one word rfind gives npos, and adding 1 wraps it to 0, so the whole name
        // is taken.
        const auto addLastWord = [&words](std::string_view name) { words.insert(name.substr(name.rfind(' ') + 1)); };
        for (const Unit& unit : UNITS) {
            addLastWord(unit.spoken);
            addLastWord(withoutTrailing(unit.spoken, "s"));
        }
        for (const Unit& unit : EXTRA_UNITS) addLastWord(unit.spoken);
        return words;
    }();
    return lastWords.contains(lowerWord);
}

// Finds the last word by walking forward a whole UTF-8 character at a time, so white space of
// several bytes also separates words. An empty text leaves an empty last word, which is not in the
// set, and is refused.
bool mayEndWithUnit(std::string_view lower) {
    std::size_t lastWordStart = 0;
    for (std::size_t offset = 0; offset < lower.size();) {
        if (const std::size_t space = whiteSpaceLength(lower, offset); space != 0) {
            offset += space;
            lastWordStart = offset;
        } else {
            offset += utf8::sequenceLength(static_cast<unsigned char>(lower[offset]));
        }
    }
    return isLastWordOfAUnit(lower.substr(lastWordStart));
}

// The symbol of «square <unit>» or «cubic <unit>».
std::string poweredSymbol(const std::string& symbol, std::string_view power) {
    // Only the squared foot and mile take the "sq" form; otherwise the sign is appended, so "km"
    // gives "km²" and a cubic foot "ft³".
    if (power == "\u00B2" && symbol == "ft") return "sq ft";
    if (power == "\u00B2" && symbol == "mi") return "sq mi";
    return symbol + std::string(power);
}

}  // namespace

// Lists UNITS only; the names in EXTRA_UNITS are left out.
std::vector<std::pair<std::string, std::string>> get_unit_mappings() {
    std::vector<std::pair<std::string, std::string>> mappings;
    mappings.reserve(std::size(UNITS));
    for (const Unit& unit : UNITS) mappings.emplace_back(unit.spoken, unit.symbol);
    return mappings;
}

std::optional<std::string> get_unit_symbol(std::string_view name) {
    name = trim(name);
    for (const Unit& unit : UNITS) {
        // The row "kilometers" also answers for "kilometer". An irregular pair such as "feet" and
        // "foot" needs two rows.
        if (name == unit.spoken || name == withoutTrailing(unit.spoken, "s")) return std::string(unit.symbol);
    }
    for (const Unit& unit : EXTRA_UNITS) {
        // Compared exactly, which is why this table lists singular and plural separately.
        if (name == unit.spoken) return std::string(unit.symbol);
    }
    return std::nullopt;
}

std::optional<NumberAndUnit> parse_number_and_unit(std::string_view span) {
    std::string_view rest = span;
    const bool minus = span.size() > 5 && span.starts_with("minus ");
    // The sign is taken off before the number is read and put back as "-" in the result.
    if (minus) rest.remove_prefix(6);

    std::string symbol;
    std::string_view number;
    if (rest.size() > milesPerHour.size() - 1 && rest.ends_with(milesPerHour)) {
        symbol = "mph";
        number = rest.substr(0, rest.size() - milesPerHour.size());
    } else if (const std::size_t square = rest.rfind(" square "); square != std::string_view::npos) {
        const auto unit = get_unit_symbol(rest.substr(square + 8));
        if (!unit) return std::nullopt;
        symbol = poweredSymbol(*unit, "\u00B2");
        number = rest.substr(0, square);
    } else if (const std::size_t cubic = rest.rfind(" cubic "); cubic != std::string_view::npos) {
        const auto unit = get_unit_symbol(rest.substr(cubic + 7));
        if (!unit) return std::nullopt;
        symbol = poweredSymbol(*unit, "\u00B3");
        number = rest.substr(0, cubic);
    } else if (const auto unit = unitAtEnd(rest)) {
        symbol = unit->first;
        number = unit->second;
    } else {
        return std::nullopt;
    }
    auto written = readNumber(number);
    if (!written) return std::nullopt;
    return NumberAndUnit{minus ? "-" + *written : std::move(*written), std::move(symbol)};
}

std::optional<std::string> parse(std::string_view text) {
    // The last word judged before the span is lowercased, where it is short and ASCII.
    std::array<char, 12> buffer{};
    // A cheap early exit that avoids lowercasing the whole span. When no lowercased word comes
    // back the span is not refused here but goes on to mayEndWithUnit.
    if (const auto last = asciiLowercaseInto(lastAsciiWord(trim(text)), buffer); last && !isLastWordOfAUnit(*last)) {
        return std::nullopt;
    }
    const std::string lowerText = lowercase(trim(text));
    const std::string_view lower = lowerText;
    if (!mayEndWithUnit(lower)) return std::nullopt;

    // Quantities with a rate or a unit per area or volume; any failure falls back to the
    // plain «number unit» reading of the whole span.
    std::optional<std::string> rate;
    // Must come before the general " per " branch, which would read «sixty miles per hour» as "60
    // mi/h".
    if (lower.size() > milesPerHour.size() - 1 && lower.ends_with(milesPerHour)) {
        if (const auto number = readNumber(lower.substr(0, lower.size() - milesPerHour.size()))) rate = *number + " mph";
    } else if (lower.ends_with(kilogramsForcePerSquareCentimeter)) {
        if (const auto number = readNumber(lower.substr(0, lower.size() - kilogramsForcePerSquareCentimeter.size()))) {
            rate = *number + " kgf/cm\u00B2";
        }
    } else if (const std::size_t square = lower.find(" per square "); square != std::string_view::npos) {
        const auto number = readNumber(lower.substr(0, square));
        const auto unit = get_unit_symbol(lower.substr(square + 12));
        if (number && unit) rate = *number + " /" + *unit + "\u00B2";
    } else if (const std::size_t cubic = lower.find(" per cubic "); cubic != std::string_view::npos) {
        const auto number = readNumber(lower.substr(0, cubic));
        const auto unit = get_unit_symbol(lower.substr(cubic + 11));
        if (number && unit) rate = *number + " /" + *unit + "\u00B3";
    } else if (const std::size_t per = lower.find(" per "); per != std::string_view::npos) {
        // The left side needs its own number and unit, and may start with "minus": «ten meters per
        // second» gives "10" and "m", then "s", hence "10 m/s".
        const auto quantity = parse_number_and_unit(trim(lower.substr(0, per)));
        const auto unit = get_unit_symbol(lower.substr(per + 5));
        if (quantity && unit) rate = quantity->number + " " + quantity->symbol + "/" + *unit;
    }
    if (rate) return rate;

    // Also serves rates that have a table row of their own. In «ten gigabits per second» the left
    // side "ten gigabits" ends with no table unit, so rate stays empty, and the row "gigabits per
    // second" then gives "10 gbps".
    const auto quantity = parse_number_and_unit(lower);
    if (!quantity) return std::nullopt;
    return quantity->number + " " + quantity->symbol;
}

}  // namespace textnorm::itn::measure
