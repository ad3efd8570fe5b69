// The C boundary: checks each argument, runs the engine operation, and hands back a string
// the caller releases with nemo_free_string. No exception crosses it.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "textnorm/CustomRules.hpp"
#include "textnorm/SpokenToWritten.hpp"
#include "textnorm/Utf8.hpp"
#include "textnorm/WrittenToSpoken.hpp"
#include "textnorm/fst/Languages.hpp"
#include "textnorm/nemo.h"

namespace {

constexpr std::uint32_t defaultWindow = 16;

[[noreturn]] void outOfMemory() noexcept {
    std::fputs("textnorm: out of memory\n", stderr);
    std::abort();
}

// Runs `body`, turning a failed allocation into the end of the process and any other
// exception (none is expected) into `onFailure`.
template <typename Body, typename Result>
Result guarded(Body&& body, Result onFailure) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        outOfMemory();
    } catch (...) {
        return onFailure;
    }
}

// The text of a C string argument, or nothing for NULL or bytes that are not valid UTF-8.
std::optional<std::string_view> textArgument(const char* argument) noexcept {
    if (argument == nullptr) return std::nullopt;
    const std::string_view text(argument);
    if (!textnorm::utf8::isValid(text)) return std::nullopt;
    return text;
}

// A new C string the caller owns; NULL when the text holds a NUL, which would cut it short.
char* newCString(std::string_view text) noexcept {
    if (std::memchr(text.data(), '\0', text.size()) != nullptr) return nullptr;
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) outOfMemory();
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

// The common shape of the text functions: a checked input, an engine operation, a new string.
template <typename Operation>
char* transformText(const char* input, Operation&& operation) noexcept {
    return guarded(
        [&]() -> char* {
            const auto text = textArgument(input);
            if (!text) return nullptr;
            return newCString(operation(*text));
        },
        static_cast<char*>(nullptr));
}

using FstEntryPoint = std::string (*)(std::string_view);

// The entry point of an exactly matching two-letter code, or nothing.
FstEntryPoint fstEntryPoint(std::string_view code) noexcept {
    struct Language {
        std::string_view code;
        FstEntryPoint normalize;
    };
    static constexpr std::array<Language, 7> languages{{
        {"en", textnorm::fst::en::normalize},
        {"zh", textnorm::fst::zh::normalize},
        {"ja", textnorm::fst::ja::normalize},
        {"fr", textnorm::fst::fr::normalize},
        {"es", textnorm::fst::es::normalize},
        {"de", textnorm::fst::de::normalize},
        {"hi", textnorm::fst::hi::normalize},
    }};
    for (const Language& language : languages) {
        if (code == language.code) return language.normalize;
    }
    return nullptr;
}

}  // namespace

extern "C" {

char* nemo_normalize(const char* input) noexcept {
    return transformText(input, [](std::string_view text) { return textnorm::normalize_inner(text, false); });
}

char* nemo_normalize_sentence(const char* input) noexcept {
    return nemo_normalize_sentence_with_options(input, 0, defaultWindow, 0);
}

char* nemo_normalize_sentence_with_options(const char* input, int32_t aviation, uint32_t max_span_tokens,
                                           int32_t skip_lone_second) noexcept {
    const std::uint32_t window = max_span_tokens == 0 ? defaultWindow : max_span_tokens;
    return transformText(input, [&](std::string_view text) {
        return textnorm::normalize_sentence_inner(text, window, aviation != 0, skip_lone_second != 0);
    });
}

char* nemo_tn_normalize(const char* input) noexcept {
    return transformText(input, [](std::string_view text) { return textnorm::tn_normalize(text); });
}

char* nemo_tn_normalize_sentence(const char* input) noexcept {
    return transformText(input, [](std::string_view text) {
        return textnorm::tn_normalize_sentence_with_max_span(text, defaultWindow);
    });
}

// A rejected code does no work: no grammar is built for it.
char* nemo_tn_fst(const char* input, const char* language) noexcept {
    return guarded(
        [&]() -> char* {
            const auto text = textArgument(input);
            const auto code = textArgument(language);
            if (!text || !code) return nullptr;
            const FstEntryPoint normalize = fstEntryPoint(*code);
            if (normalize == nullptr) return nullptr;
            return newCString(normalize(*text));
        },
        static_cast<char*>(nullptr));
}

void nemo_add_rule(const char* spoken, const char* written) noexcept {
    guarded(
        [&] {
            const auto key = textArgument(spoken);
            const auto replacement = textArgument(written);
            if (key && replacement) textnorm::custom_rules::add_rule(*key, *replacement);
            return 0;
        },
        0);
}

bool nemo_remove_rule(const char* spoken) noexcept {
    return guarded(
        [&] {
            const auto key = textArgument(spoken);
            return key && textnorm::custom_rules::remove_rule(*key);
        },
        false);
}

void nemo_clear_rules(void) noexcept {
    guarded(
        [] {
            textnorm::custom_rules::clear_rules();
            return 0;
        },
        0);
}

size_t nemo_rule_count(void) noexcept {
    return guarded([] { return textnorm::custom_rules::rule_count(); }, std::size_t{0});
}

void nemo_free_string(char* text) noexcept { std::free(text); }

const char* nemo_version(void) noexcept {
    static constexpr char version[] = "0.3.0";
    return version;
}

}  // extern "C"
