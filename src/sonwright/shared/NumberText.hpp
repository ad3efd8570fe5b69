#pragma once
// Numbers as text for log lines and messages, independent of the process locale (the host
// program's toolkit may set one with a decimal comma). Pure; any thread.

#include <charconv>
#include <cmath>
#include <string>

namespace sonwright {

struct NumberText {
    NumberText() = delete;

    // `digits` decimals as "%.Nf" would print them in the C locale; "-inf", "inf" and "nan"
    // otherwise.
    static std::string fixed(double value, int digits) {
        if (std::isnan(value)) return "nan";
        if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
        char buffer[400];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, digits);
        return std::string(buffer, result.ptr);
    }

    static std::string fixed2(double value) { return fixed(value, 2); }

    // The shortest text that reads back as the same value, with ".0" on whole numbers ("3.0",
    // "16.0"); "-inf", "inf" and "nan" for the others.
    template <typename Float>
    static std::string shortest(Float value) {
        if (std::isnan(value)) return "nan";
        if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
        char buffer[64];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        std::string text(buffer, result.ptr);
        if (text.find_first_of(".e") == std::string::npos) text += ".0";
        return text;
    }
};

}  // namespace sonwright
