#pragma once
// Number texts of the rescorer's diagnostic lines and reasons, independent of the process
// locale (the host program's toolkit may set one with a decimal comma).

#include <charconv>
#include <cmath>
#include <string>

namespace sonwright::rescorerformatting {

// `digits` decimals as "%.Nf" would print them in the C locale; "-inf", "inf" and "nan" otherwise.
inline std::string fixed(double value, int digits) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, digits);
    return std::string(buffer, result.ptr);
}

inline std::string fixed2(double value) { return fixed(value, 2); }

// The shortest text that reads back as the same value, with ".0" on whole numbers ("3.0").
template <typename Float>
std::string shortest(Float value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

}  // namespace sonwright::rescorerformatting
