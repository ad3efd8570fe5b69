#pragma once
// Text helpers shared by the say-as interpreter, the English normalizer and SSML: trimming
// and splitting as they define it, and their built-in ICU patterns. Pure; any thread.

#include <unicode/uversion.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

U_NAMESPACE_BEGIN
class RegexPattern;
U_NAMESPACE_END

namespace sonwright::frontendtext {

// `text` without spaces and tabs at either end (line breaks stay).
std::string_view trimSpacesAndTabs(std::string_view text);

// The pieces of `text` between occurrences of `separator`, empty pieces dropped.
std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator);

// The pieces joined with single spaces.
std::string joinWithSpaces(const std::vector<std::string>& pieces);

// A built-in pattern compiled with the ICU `flags`; one that does not compile is a
// programming error and stops the program.
std::unique_ptr<icu::RegexPattern> compileBuiltInPattern(const char* pattern, std::uint32_t flags = 0);

// The Unicode scalars of `text`; invalid UTF-8 reads as U+FFFD, as ICU decodes it.
std::u32string scalarsOf(std::string_view text);

}  // namespace sonwright::frontendtext
