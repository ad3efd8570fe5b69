#pragma once
// Reads digit strings aloud in hiragana, the way the Japanese front end speaks numbers:
// «11000» → いちまんいっせん, «123456789» → いちおくにせんさんびゃく…; more than nine digits are read
// digit by digit. Pure functions over a constant table; any thread.

#include <string>
#include <string_view>
#include <vector>

namespace sonwright {

struct JapaneseNumberReader {
    JapaneseNumberReader() = delete;

    using Digits = std::vector<std::string>;  // one character each

    // The reading of `digits` ("," ignored; leading zeros dropped; empty for nothing left).
    static std::string hiragana(std::string_view digits);

    // The readers of 1, 2, 3, 4 and 5 to 9 digits (convert chooses by length).
    static std::string convert(const Digits& d);
    static std::string one(const std::string& digit);
    static std::string two(const Digits& d);
    static std::string three(const Digits& d);
    static std::string four(const Digits& d, bool standalone);
    static std::string longNumber(const Digits& d);
};

}  // namespace sonwright
