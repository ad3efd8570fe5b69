/*
 * Hands out each grammar from a slot that its first read fills. One slot number indexes the file
 * names, the manifest, the member views and the cached grammars, so these must keep one order. A
 * first read runs the build hook, picks replacement or embedded bytes and gives them to load_gz;
 * later reads copy the cached reference.
 */
#include "textnorm/fst/GrammarStore.hpp"

#include <array>
#include <mutex>

#include "textnorm/fst/GrammarSlots.hpp"

// The members, placed by EmbeddedGrammars.S in the library's read-only data.
extern "C" const char textnorm_embedded_grammars[];

namespace textnorm::fst {

namespace {

struct ManifestEntry {
    std::string_view fileName;
    std::size_t offset;
    std::size_t length;
    std::string_view sha256;
};

constexpr ManifestEntry manifest[] = {
#include "textnorm/fst/EmbeddedGrammarManifest.inc"
};
// Checks the count alone; the order must match grammarFileNames too, since build() takes the name
// and the bytes by slot.
static_assert(std::size(manifest) == grammarFileNames.size());

const std::array<EmbeddedMember, grammarFileNames.size()>& members() {
    static const auto all = [] {
        std::array<EmbeddedMember, grammarFileNames.size()> result{};
        for (std::size_t slot = 0; slot < result.size(); ++slot) {
            const ManifestEntry& entry = manifest[slot];
            result[slot] = {entry.fileName, entry.offset, entry.length, entry.sha256,
                            std::string_view(textnorm_embedded_grammars + entry.offset, entry.length)};
        }
        return result;
    }();
    return all;
}

struct Slot {
    std::once_flag once;
    GrammarRef grammar;
};
std::array<Slot, grammarFileNames.size()> slots;

std::mutex hooksMutex;
GrammarStoreHooks hooks;

GrammarRef build(std::size_t slot) {
    const std::string_view fileName = grammarFileNames[slot];
    std::optional<std::string> replacement;
    {
        // Held while the hooks run, so a hook must not call setGrammarStoreHooks or first-read
        // another grammar. Released before load_gz, so different slots can load in parallel.
        const std::lock_guard lock(hooksMutex);
        if (hooks.onBuild) hooks.onBuild(fileName);
        if (hooks.memberBytes) replacement = hooks.memberBytes(fileName);
    }
    return load_gz(replacement ? std::string_view(*replacement) : members()[slot].bytes);
}

}  // namespace

GrammarRef LazyGrammar::get() const {
    Slot& slot = slots[slot_];
    // If a hook throws, the flag stays unset and the next read tries again.
    std::call_once(slot.once, [&] { slot.grammar = build(slot_); });
    return slot.grammar;
}

std::span<const EmbeddedMember> embeddedMembers() { return members(); }

void setGrammarStoreHooks(GrammarStoreHooks newHooks) {
    const std::lock_guard lock(hooksMutex);
    hooks = std::move(newHooks);
}

}  // namespace textnorm::fst
