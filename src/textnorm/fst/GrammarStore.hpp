#pragma once
// The sixteen grammars the library carries inside itself: per language a classify grammar,
// a verbalize grammar and, for en and hi, a post-process grammar. Each is one gzip member in
// the library's read-only data, inflated and read on its first use and kept until the process
// ends.
//
// The build embeds the grammars its generators write, one generator per language, unless
// TEXTNORM_GRAMMAR_DIR names a folder with other files (see README.md).
//
// Thread safety: each grammar is built once under its own one-time initialisation; concurrent
// first readers wait for it, later readers take it without locking.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "textnorm/fst/Grammar.hpp"

namespace textnorm::fst {

// One grammar value: `get()` builds it on the first read (load_gz on its own member; a member
// that cannot be read stops the process) and returns the shared grammar.
class LazyGrammar {
public:
    explicit constexpr LazyGrammar(std::size_t slot) noexcept : slot_(slot) {}
    GrammarRef get() const;

private:
    std::size_t slot_;
};

// Where a member lies in the embedded data, as the build's manifest records it.
struct EmbeddedMember {
    std::string_view fileName;  // the name in its gzip header, "en_classify.fst"
    std::size_t offset;
    std::size_t length;
    std::string_view sha256;    // lower-case hex of the member's bytes
    std::string_view bytes;
};
std::span<const EmbeddedMember> embeddedMembers();

// Seams for tests, set before the grammars they touch are first read: `memberBytes` may give
// other bytes for a member (by its file name; nothing keeps the embedded ones), and `onBuild`
// hears the file name of every grammar as its building starts.
struct GrammarStoreHooks {
    std::function<std::optional<std::string>(std::string_view fileName)> memberBytes;
    std::function<void(std::string_view fileName)> onBuild;
};
void setGrammarStoreHooks(GrammarStoreHooks hooks);

}  // namespace textnorm::fst
