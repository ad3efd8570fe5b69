#pragma once
// Small grammars for the finite-state normalization tests, built with the grammar kit and
// loaded through the real loader, and a record of the grammars the store builds.

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "textnorm/fst/Grammar.hpp"
#include "textnorm/fst/kit/GrammarKit.hpp"

namespace testsupport {

// `machine` written as a stored member and read back by load_gz.
textnorm::fst::GrammarRef loadGrammar(const textnorm::grammarkit::Machine& machine);
textnorm::fst::GrammarRef loadGrammar(const textnorm::grammarkit::Fst& fst);

// A classify grammar over whole words: each maps a word of the text (runs of non-space bytes,
// spaces between them dropped) to its tagged tokens, written as given; nothing else is read.
textnorm::grammarkit::Fst wordClassifier(const std::vector<std::pair<std::string, std::string>>& words);

// A verbalize grammar that reads `tokens { name: "…" }` as the name itself, plus the given
// renderings mapped to their spoken text.
textnorm::grammarkit::Fst echoVerbalizer(const std::vector<std::pair<std::string, std::string>>& renderings = {});

// The tokens that `classify` writes for `text` and that `verbalize` accepts in none of the
// driver's renderings, each as its first rendering; empty when the verbalize grammar reads
// every token (or the classify grammar reads nothing).
std::vector<std::string> tokensNotVerbalized(const textnorm::fst::Grammar& classify, const textnorm::fst::Grammar& verbalize,
                                             std::string_view text);

// Records, in order, the file names of the grammars the store builds while it lives, and can
// hand the store other members in place of the embedded ones. The store's grammars are built
// once per process, so tests that count builds run in a fresh process.
class GrammarBuildLog {
public:
    explicit GrammarBuildLog(std::vector<std::pair<std::string, std::string>> replacementMembers = {});
    ~GrammarBuildLog();
    GrammarBuildLog(const GrammarBuildLog&) = delete;
    GrammarBuildLog& operator=(const GrammarBuildLog&) = delete;

    std::vector<std::string> built() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> built_;
    std::vector<std::pair<std::string, std::string>> replacements_;
};

}  // namespace testsupport
