#include "TinyGrammars.hpp"

#include <optional>

#include "textnorm/fst/GrammarStore.hpp"

namespace kit = textnorm::grammarkit;

namespace testsupport {

textnorm::fst::GrammarRef loadGrammar(const kit::Machine& machine) {
    return textnorm::fst::load_gz(kit::member(machine, "test.fst"));
}

kit::Machine wordClassifier(const std::vector<std::pair<std::string, std::string>>& words) {
    kit::Machine dropSpace = kit::copyByte([](unsigned char b) { return b == ' '; });
    dropSpace.states[0].arcs[0].olabel = 0;
    const kit::Machine spaces = kit::closure(dropSpace);
    return kit::concat({spaces, kit::closure(kit::concat({kit::pairs(words), spaces}))});
}

kit::Machine echoVerbalizer(const std::vector<std::pair<std::string, std::string>>& renderings) {
    const kit::Machine anyBytes = kit::closure(kit::copyByte([](unsigned char) { return true; }), true);
    kit::Machine name = kit::concat({kit::remove(" tokens { name: \""), anyBytes, kit::remove("\"  } ")});
    if (renderings.empty()) return name;
    return kit::unionOf({name, kit::pairs(renderings)});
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
