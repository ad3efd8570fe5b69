// The C boundary: checks each argument, runs the engine operation, and hands back a string
// the caller releases with nemo_free_string, or the reason for a failure through
// nemo_last_error. No exception crosses it.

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

// Why the last call of this thread that takes text failed, for nemo_last_error. Only static
// strings: reporting a failure allocates nothing, and the pointer never dangles.
thread_local const char* lastError = nullptr;

// Runs `body` for a function that takes text, clearing the last error first; turns a failed
// allocation into the end of the process and any other exception (none is expected) into
// `onFailure`.
template <typename Body, typename Result>
Result guarded(Body&& body, Result onFailure) noexcept {
    lastError = nullptr;
    try {
        return body();
    } catch (const std::bad_alloc&) {
        outOfMemory();
    } catch (...) {
        lastError = "an internal error of the library";
        return onFailure;
    }
}

// Runs `body` for a function that takes no text and cannot fail: the last error stays.
template <typename Body>
auto keepingLastError(Body&& body) noexcept {
    const char* const kept = lastError;
    const auto result = guarded(body, decltype(body()){});
    lastError = kept;
    return result;
}

// The failures of one text argument, named as nemo.h names the argument.
struct Argument {
    const char* isNull;
    const char* notUtf8;
};
constexpr Argument inputArgument{"input is NULL", "input is not valid UTF-8"};
constexpr Argument languageArgument{"language is NULL", "language is not valid UTF-8"};
constexpr Argument spokenArgument{"spoken is NULL", "spoken is not valid UTF-8"};
constexpr Argument writtenArgument{"written is NULL", "written is not valid UTF-8"};

// The text of a C string argument, or nothing (and the reason) for NULL or bytes that are not
// valid UTF-8.
std::optional<std::string_view> textArgument(const char* argument, const Argument& which) noexcept {
    if (argument == nullptr) {
        lastError = which.isNull;
        return std::nullopt;
    }
    const std::string_view text(argument);
    if (!textnorm::utf8::isValid(text)) {
        lastError = which.notUtf8;
        return std::nullopt;
    }
    return text;
}

// A new C string the caller owns; NULL when the text holds a NUL, which would cut it short.
char* newCString(std::string_view text) noexcept {
    if (std::memchr(text.data(), '\0', text.size()) != nullptr) {
        lastError = "the result would hold a NUL byte";
        return nullptr;
    }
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
            const auto text = textArgument(input, inputArgument);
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
            const auto text = textArgument(input, inputArgument);
            const auto code = text ? textArgument(language, languageArgument) : std::nullopt;
            if (!text || !code) return nullptr;
            const FstEntryPoint normalize = fstEntryPoint(*code);
            if (normalize == nullptr) {
                lastError = "unknown language code: nemo_tn_fst knows \"en\", \"zh\", \"ja\", \"fr\", \"es\", \"de\" "
                            "and \"hi\" (lower case)";
                return nullptr;
            }
            return newCString(normalize(*text));
        },
        static_cast<char*>(nullptr));
}

void nemo_add_rule(const char* spoken, const char* written) noexcept {
    guarded(
        [&] {
            const auto key = textArgument(spoken, spokenArgument);
            const auto replacement = key ? textArgument(written, writtenArgument) : std::nullopt;
            if (key && replacement) textnorm::custom_rules::add_rule(*key, *replacement);
            return 0;
        },
        0);
}

bool nemo_remove_rule(const char* spoken) noexcept {
    return guarded(
        [&] {
            const auto key = textArgument(spoken, spokenArgument);
            return key && textnorm::custom_rules::remove_rule(*key);
        },
        false);
}

void nemo_clear_rules(void) noexcept {
    keepingLastError([] {
        textnorm::custom_rules::clear_rules();
        return 0;
    });
}

size_t nemo_rule_count(void) noexcept {
    return keepingLastError([] { return textnorm::custom_rules::rule_count(); });
}

void nemo_free_string(char* text) noexcept { std::free(text); }

const char* nemo_last_error(void) noexcept { return lastError; }

const char* nemo_version(void) noexcept {
    static constexpr char version[] = "0.3.0";
    return version;
}

}  // extern "C"
