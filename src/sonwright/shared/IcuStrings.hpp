#pragma once
// UTF-8 out of ICU's UTF-16 strings, for the code that works on icu::UnicodeString directly
// (UTF-8 in is `icu::UnicodeString::fromUTF8(text)`, which takes a std::string_view as it is).

#include <unicode/unistr.h>

#include <string>

namespace sonwright {

inline std::string utf8String(const icu::UnicodeString& text) {
    std::string result;
    text.toUTF8String(result);
    return result;
}

}  // namespace sonwright
