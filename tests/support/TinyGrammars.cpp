#include "TinyGrammars.hpp"

#include <optional>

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

kit::Fst wordClassifier(const std::vector<std::pair<std::string, std::string>>& words) {
    const kit::Fst spaces = kit::closure(kit::remove(kit::copyByte([](unsigned char b) { return b == ' '; })));
    return spaces + kit::closure(pairsOf(words) + spaces);
}

kit::Fst echoVerbalizer(const std::vector<std::pair<std::string, std::string>>& renderings) {
    const kit::Fst anyBytes = kit::plus(kit::copyByte([](unsigned char) { return true; }));
    const kit::Fst name = kit::remove(" tokens { name: \"") + anyBytes + kit::remove("\"  } ");
    if (renderings.empty()) return name;
    return name | pairsOf(renderings);
}

GrammarBuildLog::GrammarBuildLog(std::vector<std::pair<std::string, std::string>> replacementMembers)
    : replacements_(std::move(replacementMembers)) {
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

GrammarBuildLog::~GrammarBuildLog() { textnorm::fst::setGrammarStoreHooks({}); }

std::vector<std::string> GrammarBuildLog::built() const {
    const std::lock_guard lock(mutex_);
    return built_;
}

}  // namespace testsupport
