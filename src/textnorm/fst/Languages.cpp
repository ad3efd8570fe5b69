/*
 * Ties each language to its grammars and its separator, then sends the text through one shared
 * path. The normalize functions differ only in what they pass to normalizeWith: two grammars, a
 * post-process grammar or null, and the separator. The grammar objects hold just a slot number;
 * the loaded grammars live in the store.
 */
#include "textnorm/fst/Languages.hpp"

#include "textnorm/fst/Driver.hpp"
#include "textnorm/fst/GrammarSlots.hpp"

namespace textnorm::fst {

namespace {

constexpr std::string_view spaced = " ";
constexpr std::string_view adjacent;

// Reads the grammars in the order classify, verbalize, post-process before the text is looked
// at, so the first call in a language builds all of them.
std::string normalizeWith(const LazyGrammar& classify, const LazyGrammar& verbalize, const LazyGrammar* post,
                          std::string_view text, std::string_view separator) {
    // These local references own a share of each grammar while the driver works through plain
    // references and a raw pointer.
    const GrammarRef classifyGrammar = classify.get();
    const GrammarRef verbalizeGrammar = verbalize.get();
    // Without a post-process grammar this stays empty, and the driver gets a null pointer.
    const GrammarRef postGrammar = post != nullptr ? post->get() : nullptr;
    return driver::normalize(*classifyGrammar, *verbalizeGrammar, postGrammar.get(), text, separator);
}

}  // namespace

namespace de {
// The name must stand in grammarFileNames, whose index becomes the slot: this one is entry 0. The
// extern declaration in the header gives the const object external linkage, which other
// translation units need to reach it.
const LazyGrammar CLASSIFY{grammarSlot("de_classify.fst")};
const LazyGrammar VERBALIZE{grammarSlot("de_verbalize.fst")};
std::string normalize(std::string_view text) { return normalizeWith(CLASSIFY, VERBALIZE, nullptr, text, spaced); }
}  // namespace de

namespace en {
const LazyGrammar CLASSIFY{grammarSlot("en_classify.fst")};
const LazyGrammar VERBALIZE{grammarSlot("en_verbalize.fst")};
// Entry 4, right after en_verbalize.fst at 3; passed by address because this stage is optional.
const LazyGrammar POST{grammarSlot("en_postprocess.fst")};
std::string normalize(std::string_view text) { return normalizeWith(CLASSIFY, VERBALIZE, &POST, text, spaced); }
}  // namespace en

namespace es {
const LazyGrammar CLASSIFY{grammarSlot("es_classify.fst")};
const LazyGrammar VERBALIZE{grammarSlot("es_verbalize.fst")};
std::string normalize(std::string_view text) { return normalizeWith(CLASSIFY, VERBALIZE, nullptr, text, spaced); }
}  // namespace es

namespace fr {
const LazyGrammar CLASSIFY{grammarSlot("fr_classify.fst")};
const LazyGrammar VERBALIZE{grammarSlot("fr_verbalize.fst")};
std::string normalize(std::string_view text) { return normalizeWith(CLASSIFY, VERBALIZE, nullptr, text, spaced); }
}  // namespace fr

namespace hi {
const LazyGrammar CLASSIFY{grammarSlot("hi_classify.fst")};
const LazyGrammar VERBALIZE{grammarSlot("hi_verbalize.fst")};
const LazyGrammar POST{grammarSlot("hi_postprocess.fst")};
std::string normalize(std::string_view text) { return normalizeWith(CLASSIFY, VERBALIZE, &POST, text, spaced); }
}  // namespace hi

namespace ja {
const LazyGrammar CLASSIFY{grammarSlot("ja_classify.fst")};
const LazyGrammar VERBALIZE{grammarSlot("ja_verbalize.fst")};
std::string normalize(std::string_view text) { return normalizeWith(CLASSIFY, VERBALIZE, nullptr, text, adjacent); }
}  // namespace ja

namespace zh {
// Entries 14 and 15, the end of the list. Inserting a name earlier shifts these slots, so the
// manifest must change in step.
const LazyGrammar CLASSIFY{grammarSlot("zh_classify.fst")};
const LazyGrammar VERBALIZE{grammarSlot("zh_verbalize.fst")};
std::string normalize(std::string_view text) { return normalizeWith(CLASSIFY, VERBALIZE, nullptr, text, adjacent); }
}  // namespace zh

}  // namespace textnorm::fst
