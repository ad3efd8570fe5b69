/*
 * Turns a written amount with a leading currency symbol into spoken words. `parse` works from the
 * outside in: first a rate after a slash, then a minus sign, each by calling itself on the rest,
 * then the currency prefix. What remains goes to `splitScale`, which looks for a scale such as
 * «million» or "k", and without one to `plainAmount`, which passes up to two significant decimal
 * places on to `unitsAndCents`. An unknown rate unit or an amount that does not parse gives
 * nothing.
 */
#include "textnorm/tn/Money.hpp"

#include <algorithm>
#include <array>

#include "textnorm/Text.hpp"
#include "textnorm/tn/Digits.hpp"
#include "textnorm/tn/NumberWords.hpp"

namespace textnorm::tn::money {

namespace {

// One currency: the symbol as written, then the spoken names of the main unit and of its
// hundredth, each for exactly one and for other amounts, zero included.
struct Currency {
    std::string_view prefix;
    std::string_view majorOne;
    std::string_view majorOther;
    std::string_view minorOne;
    std::string_view minorOther;
};

// In the order the prefixes are tested: «US$» before "$".
constexpr std::array<Currency, 6> CURRENCIES{{
    {"US$", "us dollar", "us dollars", "cent", "cents"},
    {"$", "dollar", "dollars", "cent", "cents"},
    {"\u20AC", "euro", "euros", "cent", "cents"},
    {"\u00A3", "pound", "pounds", "penny", "pence"},
    {"\u00A5", "yen", "yen", "sen", "sen"},
    {"\u20A9", "won", "won", "jeon", "jeon"},
}};

// In the order they are tried, each with the letter that stands for it in either case.
struct Scale {
    std::string_view word;
    char letter;
};
constexpr std::array<Scale, 4> SCALES{{{"trillion", 't'}, {"billion", 'b'}, {"million", 'm'}, {"thousand", 'k'}}};

struct RateUnit {
    std::string_view written;
    std::string_view spoken;
};
// These abbreviations are compared exactly, so «$15/hr» is read, while «$15/hour» and «$15/HR»
// make `parse` give nothing.
constexpr std::array<RateUnit, 7> RATE_UNITS{{
    {"d", "day"},   {"mo", "month"},   {"yr", "year"},     {"wk", "week"},
    {"hr", "hour"}, {"sec", "second"}, {"min", "minute"},
}};

std::optional<std::string_view> rateWord(std::string_view written) {
    for (const RateUnit& unit : RATE_UNITS) {
        if (unit.written == written) return unit.spoken;
    }
    return std::nullopt;
}

// The result points into the constant table, so it stays valid for the whole run; null means that
// no known symbol leads the text.
const Currency* findCurrency(std::string_view text) {
    for (const Currency& currency : CURRENCIES) {
        // «US$» is tested only on a text longer than two bytes, which every match is.
        if (text.starts_with(currency.prefix)) return &currency;
    }
    return nullptr;
}

// Checks the characters, not their arrangement: «1.2.3» passes, and so does an empty text, which
// is why `before` in `splitScale` tests for empty on its own.
bool isAmountText(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return isAsciiDigit(c) || c == ',' || c == '.'; });
}

struct ScaledAmount {
    std::string_view amount;
    std::string_view scale;
};

// «5 million», «5k», «$2.5B»: the amount before a scale word or letter, when it is made of
// digits, commas and points.
std::optional<ScaledAmount> splitScale(std::string_view text) {
    const auto before = [&](std::size_t length) -> std::optional<std::string_view> {
        // The trim lets «5 million» and «5million» both give "5".
        const std::string_view amount = trimEnd(text.substr(0, text.size() - length));
        if (amount.empty() || !isAmountText(amount)) return std::nullopt;
        return amount;
    };
    for (const Scale& scale : SCALES) {
        // Scale words match in lower case only. «5 Million» fails here, and its last letter "n"
        // stands for no scale either.
        if (!text.ends_with(scale.word)) continue;
        if (const auto amount = before(scale.word.size())) return ScaledAmount{*amount, scale.word};
    }
    // `back` needs a text that is not empty; `parse` returns before this call when nothing follows
    // the symbol.
    const char last = text.back();
    if ((last >= 'A' && last <= 'Z') || (last >= 'a' && last <= 'z')) {
        // Setting bit 0x20 lowers an ASCII letter: "B" (0x42) becomes "b" (0x62). The range test
        // above keeps other bytes out.
        const char lower = static_cast<char>(last | 0x20);
        for (const Scale& scale : SCALES) {
            if (lower != scale.letter) continue;
            if (const auto amount = before(1)) return ScaledAmount{*amount, scale.word};
        }
    }
    return std::nullopt;
}

std::string majorUnit(const Currency& currency, std::int64_t amount) {
    return std::string(amount == 1 ? currency.majorOne : currency.majorOther);
}

// Whole units and cents: «one dollar fifty cents», «ninety nine cents», "zero dollars".
std::optional<std::string> unitsAndCents(std::string_view whole, std::string_view cents, const Currency& currency) {
    std::int64_t wholeAmount = 0;
    // «$.99» has no whole part: it counts as 0 and stays unspoken, giving «ninety nine cents».
    if (!whole.empty()) {
        const auto value = parseInt64(whole);
        if (!value) return std::nullopt;
        wholeAmount = *value;
    }
    std::int64_t minorAmount = 0;
    if (cents.size() == 1) {
        // The single character may be a point: «$5..» leaves "." after its first point, and the
        // subtraction below needs a digit.
        if (!isAsciiDigit(cents.front())) return std::nullopt;
        minorAmount = 10 * (cents.front() - '0');  // «$2.5» is fifty cents
    } else if (cents.size() == 2) {
        const auto value = parseInt64(cents);
        if (!value) return std::nullopt;
        minorAmount = *value;
    }
    // Without this case both parts below would be skipped and the result would be an empty string.
    if (wholeAmount == 0 && minorAmount == 0) return "zero " + std::string(currency.majorOther);

    std::string out;
    if (wholeAmount != 0) {
        out = wholeAmount == 1 ? "one " + std::string(currency.majorOne)
                               : amount_words(wholeAmount) + " " + std::string(currency.majorOther);
    }
    if (minorAmount != 0) {
        if (!out.empty()) out += ' ';
        out += minorAmount == 1 ? "one " + std::string(currency.minorOne)
                                : amount_words(minorAmount) + " " + std::string(currency.minorOther);
    }
    return out;
}

// An amount of digits, commas and points without a scale.
std::optional<std::string> plainAmount(std::string_view amount, const Currency& currency) {
    if (!isAmountText(amount)) return std::nullopt;
    const std::size_t point = amount.find('.');
    if (point == std::string_view::npos) {
        const auto value = parseInt64(withoutCommas(amount));
        if (!value) return std::nullopt;
        return amount_words(*value) + " " + majorUnit(currency, *value);
    }
    const std::string whole = withoutCommas(amount.substr(0, point));
    const std::string_view fraction = amount.substr(point + 1);
    // Trailing zeros go first: "50" becomes "5", which `unitsAndCents` turns back into fifty,
    // while "05" stays five. For "00" the search gives `npos`, and adding 1 wraps to 0, so no
    // cents are left.
    const std::string_view significant = fraction.substr(0, fraction.find_last_not_of('0') + 1);
    if (significant.size() < 3) return unitsAndCents(whole, significant, currency);

    // Three or more significant places: a decimal amount, every place read.
    const std::string digits = spell_digits(fraction);
    if (digits.empty()) return std::nullopt;  // commas and points only: nothing to read
    const std::string tail = " point " + digits + " " + std::string(currency.majorOther);
    // «$.125» starts at "point", so the leading space of the tail is dropped.
    if (whole.empty()) return tail.substr(1);
    const auto value = parseInt64(whole);
    if (!value) return std::nullopt;
    return amount_words(*value) + tail;
}

}  // namespace

std::string amount_words(std::int64_t n) {
    if (n <= 0) return number_to_words(n);
    // `number_to_words_and` gives nothing only from 2×10^21 on, so the result can be dereferenced
    // here and below.
    if (n < 1000) return *number_to_words_and(static_cast<UInt128>(n));
    // The last three digits are split off because they alone may take "and": 12345 gives «twelve
    // thousand» and 345, 12045 gives «twelve thousand» and 45.
    const std::int64_t rest = n % 1000;
    std::string head = number_to_words(n - rest);
    if (rest == 0) return head;
    if (rest >= 100) return head + " " + *number_to_words_and(static_cast<UInt128>(rest));
    // `number_to_words_and` puts "and" only after "hundred", so a rest below 100 gets it here.
    return head + " and " + number_to_words(rest);
}

std::optional<std::string> parse(std::string_view text) {
    const std::string_view trimmed = trim(text);
    if (trimmed.empty()) return std::nullopt;

    if (const std::size_t slash = trimmed.find('/'); slash != std::string_view::npos) {
        const auto unit = rateWord(trim(trimmed.substr(slash + 1)));
        if (!unit) return std::nullopt;
        // The text before the first slash holds no other, so this goes one level deep for the
        // rate. A minus is handled inside it: «-$15/hr» is «minus fifteen dollars per hour».
        const auto amount = parse(trimmed.substr(0, slash));
        if (!amount) return std::nullopt;
        return *amount + " per " + std::string(*unit);
    }

    // «-$50», «−$50»: a loss or a debt.
    for (const std::string_view minus : {std::string_view("-"), std::string_view("\u2212")}) {
        // The symbol must follow the minus directly, so «- $5» gives nothing, and a second minus
        // cannot recurse further.
        if (trimmed.size() > minus.size() && trimmed.starts_with(minus) && findCurrency(trimmed.substr(minus.size())) != nullptr) {
            const auto amount = parse(trimmed.substr(minus.size()));
            if (!amount) return std::nullopt;
            return "minus " + *amount;
        }
    }

    const Currency* currency = findCurrency(trimmed);
    if (currency == nullptr) return std::nullopt;
    std::string_view amount = trim(trimmed.substr(currency->prefix.size()));
    if (amount.empty()) return std::nullopt;

    if (const auto scaled = splitScale(amount)) {
        // With a scale the unit is plural even after one: «$1 million» is «one million dollars».
        const std::string tail = " " + std::string(scaled->scale) + " " + std::string(currency->majorOther);
        const auto points = std::count(scaled->amount.begin(), scaled->amount.end(), '.');
        if (points == 0) {
            const auto value = parseInt64(withoutCommas(scaled->amount));
            if (!value) return std::nullopt;
            // Scaled amounts use `number_to_words`, so no "and" appears: «$105 million» is «one
            // hundred five million dollars».
            return number_to_words(*value) + tail;
        }
        if (points == 1) {
            const std::size_t point = scaled->amount.find('.');
            const auto whole = parseInt64(scaled->amount.substr(0, point));
            const std::string digits = spell_digits(scaled->amount.substr(point + 1));
            // «$5. million» has no digits to read after its point.
            if (!whole || digits.empty()) return std::nullopt;
            return number_to_words(*whole) + " point " + digits + tail;
        }
        // Two points or more: no scale reading; the amount before the word is read alone.
        amount = scaled->amount;
    }
    return plainAmount(amount, *currency);
}

}  // namespace textnorm::tn::money
