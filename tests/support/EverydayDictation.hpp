#pragma once
// Everyday dictated sentences and every written form a careful writer would give each, for the
// tests of the spoken-to-written entry points (the engine's C functions and the library's
// TextNormalizer).
//
// The sentences are written as people speak in e-mails, messages and notes, and as a
// recogniser writes them: lower case, no marks but those spoken as words. A written form
// offers its equally good choices in braces: «meet at {3:30|03:30}» is right as «meet at
// 3:30» and as «meet at 03:30».

#include <span>
#include <string_view>

namespace testsupport {

struct DictatedSentence {
    std::string_view spoken;
    // Every equally good written form: "{a|b}" stands for "a" or "b" at that place.
    std::string_view written;
};

// 648 sentences: times and appointments, dates and years, money, counts, ordinals, addresses,
// telephone numbers and codes, e-mail and web addresses, measures, sayings, and messages with
// spoken punctuation and with symbol words used as words.
std::span<const DictatedSentence> everydayDictation();

// Whether `text` is one of the forms that `written` offers.
bool isWrittenForm(std::string_view text, std::string_view written);

}  // namespace testsupport
