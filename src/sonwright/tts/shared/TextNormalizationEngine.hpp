#pragma once
// The one road from the synthesis front end to the text normalization engine's finite-state
// normalizer (textnorm/nemo.h): the text and a language code in, the engine's spoken form or
// nothing out. Every string the engine returns is copied (invalid UTF-8 replaced) and
// released exactly once.
//
// A text holding a NUL character is never handed over: the engine reads C strings, so it
// would see only the part before the NUL and its answer would stand for that part alone.
//
// Tests replace the two engine functions to script its answers. Thread safety: `normalize`
// may run on any thread; replace the functions only while no call runs.

#include <optional>
#include <string>
#include <string_view>

namespace sonwright {

struct TextNormalizationEngine {
    TextNormalizationEngine() = delete;

    using NormalizeFunction = char* (*)(const char* input, const char* language);
    using ReleaseFunction = void (*)(char* text);

    // The engine's answer for `text` in `language` ("en", "zh", …), or nothing when it gives
    // none or the text holds a NUL.
    static std::optional<std::string> normalize(std::string_view text, std::string_view language);

    // Installs other engine functions; nullptr for either restores nemo_tn_fst and
    // nemo_free_string.
    static void setFunctions(NormalizeFunction normalizeFunction, ReleaseFunction releaseFunction);
};

}  // namespace sonwright
