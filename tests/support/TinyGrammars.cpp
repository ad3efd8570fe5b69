/*
 * Builds small classify and verbalize grammars, loads them through the store's gzip loader, and
 * checks that the output of one can be read by the other. That check classifies a text, parses the
 * tags into fields, and offers the renderings of each token to the verbalizer until one is
 * accepted. The build log works through the grammar store's process-wide hooks, recording builds
 * and supplying replacement members for as long as it lives.
 */
#include "TinyGrammars.hpp"

#include <optional>

#include "textnorm/fst/Driver.hpp"
#include "textnorm/fst/Engine.hpp"
#include "textnorm/fst/GrammarStore.hpp"

namespace kit = textnorm::grammarkit;

namespace testsupport {

textnorm::fst::GrammarRef loadGrammar(const kit::Machine& machine) {
    return textnorm::fst::load_gz(kit::member(machine, "test.fst"));
}

textnorm::fst::GrammarRef loadGrammar(const kit::Fst& fst) { return textnorm::fst::load_gz(kit::member(fst, "test.fst")); }

namespace {

kit::Fst pairsOf(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<kit::MapEntry> entries;
    for (const auto& [in, out] : pairs) entries.push_back({in, out});
    return kit::stringMap(entries);
}

}  // namespace

// Runs of spaces are deleted before, between and after the words, and the closures also accept
// none at all. With "a" mapped to "X", the text "  a a " becomes "XX". A word missing from the
// list leaves no path, so the whole text is refused rather than just that word.
kit::Fst wordClassifier(const std::vector<std::pair<std::string, std::string>>& words) {
    const kit::Fst spaces = kit::closure(kit::remove(kit::copyByte([](unsigned char b) { return b == ' '; })));
    return spaces + kit::closure(pairsOf(words) + spaces);
}

kit::Fst echoVerbalizer(const std::vector<std::pair<std::string, std::string>>& renderings) {
    const kit::Fst anyBytes = kit::plus(kit::copyByte([](unsigned char) { return true; }));
    // The spacing must match the token text byte for byte: one space at the front, and two before
    // the closing brace. ` tokens { name: "abc"  } ` becomes `abc`. An empty name is refused
    // because plus needs at least one byte.
    const kit::Fst name = kit::remove(" tokens { name: \"") + anyBytes + kit::remove("\"  } ");
    if (renderings.empty()) return name;
    return name | pairsOf(renderings);
}

std::vector<std::string> tokensNotVerbalized(const textnorm::fst::Grammar& classify, const textnorm::fst::Grammar& verbalize,
                                             std::string_view text) {
    namespace driver = textnorm::fst::driver;
    std::vector<std::string> refused;
    const auto classified = textnorm::fst::engine::apply(classify, text);
    // Text the classifier refuses gives the same empty result as text whose tokens all pass, so a
    // caller that must tell them apart has to apply the classifier itself.
    if (!classified) return refused;
    const driver::FieldForest forest = driver::TagParser(*classified).fields();
    for (const driver::Field& token : forest.groups[0]) {
        driver::Renderings renderings(forest, token);
        std::optional<std::string> first;
        bool accepted = false;
        // One accepted rendering is enough. The cap bounds the work for a token whose fields can
        // be ordered in many ways.
        for (std::size_t tried = 0; tried < driver::maxRenderingsPerToken && !accepted; ++tried) {
            const auto rendering = renderings.next();
            if (!rendering) break;
            if (!first) first = rendering;
            accepted = textnorm::fst::engine::apply(verbalize, *rendering).has_value();
        }
        // The first rendering identifies the token in the result; its name stands in when no
        // rendering was produced.
        if (!accepted) refused.push_back(first.value_or(token.name));
    }
    return refused;
}

GrammarBuildLog::GrammarBuildLog(std::vector<std::pair<std::string, std::string>> replacementMembers)
    : replacements_(std::move(replacementMembers)) {
    // The hooks capture `this`, which is why the class cannot be copied. Replacements are read
    // without the lock because they do not change after construction, whereas built_ grows and is
    // guarded.
    textnorm::fst::setGrammarStoreHooks({
        .memberBytes = [this](std::string_view fileName) -> std::optional<std::string> {
            for (const auto& [name, bytes] : replacements_) {
                if (name == fileName) return bytes;
            }
            return std::nullopt;
        },
        .onBuild =
            [this](std::string_view fileName) {
                const std::lock_guard lock(mutex_);
                built_.emplace_back(fileName);
            },
    });
}

// Empty hooks are installed so that the store cannot call into a destroyed log. Hooks set before
// this log are not restored, so logs should not overlap.
GrammarBuildLog::~GrammarBuildLog() { textnorm::fst::setGrammarStoreHooks({}); }

std::vector<std::string> GrammarBuildLog::built() const {
    const std::lock_guard lock(mutex_);
    return built_;
}

}  // namespace testsupport
