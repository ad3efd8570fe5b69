#include "textnorm/itn/Whitelist.hpp"

#include <array>

#include "textnorm/Text.hpp"
#include "textnorm/Utf8.hpp"

namespace textnorm::itn::whitelist {

namespace {

struct Replacement {
    std::string_view spoken;
    std::string_view written;
    bool wholeSpan;
};

// In the order they are tried.
constexpr std::array<Replacement, 12> REPLACEMENTS{{
    {"l g a eleven fifty", "LGA 1150", false},
    {"p c i e x eight", "PCIe x8", true},
    {"s and p five hundred", "S&P 500", false},
    {"seven eleven", "7-eleven", false},
    {"cat five e", "CAT5e", true},
    {"c u d n n", "cuDNN", true},
    {"r t x", "RTX", true},
    {"for example", "e.g.", false},
    {"doctor", "dr.", false},
    {"misses", "mrs.", false},
    {"mister", "mr.", false},
    {"saint", "st.", false},
}};

}  // namespace

std::optional<std::string> parse(std::string_view text) {
    const std::string lower = lowercase(text);
    const std::string_view trimmedLower = trim(lower);
    std::string working(text);
    bool met = false;
    for (const Replacement& replacement : REPLACEMENTS) {
        if (replacement.wholeSpan) {
            if (trimmedLower == replacement.spoken) return std::string(replacement.written);
            continue;
        }
        if (lower.find(replacement.spoken) == std::string::npos) continue;
        met = true;
        // The first occurrence in the working text, whose earlier replacements may have moved
        // or removed it; letters compare without regard to case.
        const LowercasedText folded = lowercaseWithOrigins(working);
        const std::size_t at = folded.text.find(replacement.spoken);
        if (at == std::string::npos) continue;
        const auto [begin, end] = folded.typedRange(at, at + replacement.spoken.size());
        const bool capital = isUpperCaseLetter(utf8::firstCodePoint(std::string_view(working).substr(begin)));
        const std::string written = capital ? uppercaseFirst(replacement.written) : std::string(replacement.written);
        working.replace(begin, end - begin, written);
    }
    if (!met) return std::nullopt;
    return working;
}

}  // namespace textnorm::itn::whitelist
