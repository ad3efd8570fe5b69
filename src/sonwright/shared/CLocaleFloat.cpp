/*
 * Parses through strtof_l with an explicit locale, accepting the result only if the whole text was
 * consumed.
 */
#include "sonwright/shared/CLocaleFloat.hpp"

#include <cctype>
#include <cstdlib>
#include <string>

#include <locale.h>

namespace sonwright {

std::optional<float> CLocaleFloat::parse(std::string_view text) {
    // strtof_l would skip leading blanks itself, so they are refused here.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front())) != 0) return std::nullopt;
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    // A string_view need not end in NUL, which strtof_l requires.
    const std::string copy(text);
    char* end = nullptr;
    const float value = strtof_l(copy.c_str(), &end, cLocale);
    if (end != copy.c_str() + copy.size()) return std::nullopt;
    return value;
}

}  // namespace sonwright
