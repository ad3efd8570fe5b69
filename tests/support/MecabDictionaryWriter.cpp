/*
 * Builds a compiled dictionary in MeCab's binary layout from words and connection costs held in
 * memory. The setters only collect; write then turns what they gathered into two lexicons, a
 * character table and a cost matrix. For a lexicon, the words are sorted, their tokens and feature
 * strings laid out, and DoubleArrayBuilder makes a trie of the distinct surfaces whose terminals
 * name runs of tokens. The files must agree with each other: both lexicons and the matrix carry
 * the same context count, and one category table supplies the character table and the names of the
 * default unknown words.
 */
#include "support/MecabDictionaryWriter.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace testsupport {
namespace {

namespace fs = std::filesystem;

// Copies the value in the machine's own byte order. The string must already reach offset +
// sizeof(T), and memcpy is used because the offset need not be aligned for T.
template <typename T>
void put(std::string& out, std::size_t offset, T value) {
    std::memcpy(out.data() + offset, &value, sizeof(T));
}

// Callers name T explicitly, since it fixes the width of the field in the file.
template <typename T>
void append(std::string& out, T value) {
    const auto at = out.size();
    out.resize(at + sizeof(T));
    put(out, at, value);
}

// A double array in MeCab's layout: the transition on byte c from a node with base b leads to
// unit b + c + 1, whose check is b; the terminal of a node is unit b itself (check b, base
// −value − 1).
class DoubleArrayBuilder {
public:
    struct Unit {
        std::int32_t base = 0;
        std::uint32_t check = 0;
    };

    // Keys must be distinct and sorted, because place finds a node's children as runs of
    // neighbouring equal labels. For "a" and "ab" the root in unit 0 gets base 1, so 'a' (97)
    // leads to unit 1 + 97 + 1 = 99. That node gets base 2, with its terminal in unit 2 and 'b'
    // (98) in unit 101.
    std::vector<Unit> build(const std::vector<std::pair<std::string, std::uint32_t>>& keys) {
        units_.assign(1, {});
        used_.assign(1, true);
        usedBases_.clear();
        firstFree_ = 1;
        // The right side is evaluated before units_[0] since C++17, so growth of units_ inside
        // place leaves no dangling reference.
        units_[0].base = place(keys, 0, 0, keys.size());
        return units_;
    }

private:
    // Places the node shared by keys[begin, end) at `depth`; returns its base.
    std::int32_t place(const std::vector<std::pair<std::string, std::uint32_t>>& keys, std::size_t depth,
                       std::size_t begin, std::size_t end) {
        // Labels: 0 for a key ending here, byte + 1 otherwise, with the key ranges of each.
        std::vector<std::pair<std::uint32_t, std::pair<std::size_t, std::size_t>>> children;
        // Each pass takes one run of keys with the same label. A key that ends here sorts before
        // its extensions, so labels rise and children.front() has the smallest.
        for (auto i = begin; i < end;) {
            const auto label = keys[i].first.size() == depth
                                   ? 0u
                                   : static_cast<std::uint32_t>(static_cast<std::uint8_t>(keys[i].first[depth])) + 1;
            auto j = i + 1;
            while (j < end) {
                const auto next = keys[j].first.size() == depth
                                      ? 0u
                                      : static_cast<std::uint32_t>(static_cast<std::uint8_t>(keys[j].first[depth])) + 1;
                if (next != label) break;
                ++j;
            }
            children.push_back({label, {i, j}});
            i = j;
        }
        // Start at the first free unit, so that a large lexicon packs in close to linear time.
        while (firstFree_ < used_.size() && used_[firstFree_]) ++firstFree_;
        // Puts the smallest label on the first free unit where that leaves a base of at least 1.
        // With firstFree_ at 1 and label 98 the difference is −97, so the search starts at base 1.
        std::int32_t base = std::max<std::int32_t>(1, static_cast<std::int32_t>(firstFree_) -
                                                          static_cast<std::int32_t>(children.front().first));
        std::size_t tries = 0;
        // The search ends at the latest past the end of the array, where units and bases count as
        // free.
        while (!fits(base, children)) {
            ++base;
            ++tries;
        }
        // A crowded stretch is left behind with its holes, so later searches do not cross it again.
        if (tries > 256) firstFree_ = std::max(firstFree_, static_cast<std::size_t>(base) + children.front().first);
        if (static_cast<std::size_t>(base) >= usedBases_.size()) usedBases_.resize(static_cast<std::size_t>(base) + 1, false);
        usedBases_[static_cast<std::size_t>(base)] = true;
        // All children are claimed before the descent into any of them; otherwise a deeper node
        // could take a unit this one needs.
        for (const auto& [label, range] : children) {
            claim(static_cast<std::size_t>(base) + label).check = static_cast<std::uint32_t>(base);
        }
        for (const auto& [label, range] : children) {
            const auto index = static_cast<std::size_t>(base) + label;
            if (label == 0) {
                // Terminals are negative and node bases at least 1, so the sign tells them apart.
                // Value 0 is stored as −1, and 770 as −771.
                units_[index].base = -static_cast<std::int32_t>(keys[range.first].second) - 1;
            } else {
                // The recursion can reallocate units_, so its result is held before the unit is
                // indexed.
                const auto child = place(keys, depth + 1, range.first, range.second);
                units_[index].base = child;
            }
        }
        return base;
    }

    bool fits(std::int32_t base,
              const std::vector<std::pair<std::uint32_t, std::pair<std::size_t, std::size_t>>>& children) const {
        // A base serves one node only. The check records the base and not the parent, so with a
        // shared base a lookup would take another node's children for its own.
        if (static_cast<std::size_t>(base) < usedBases_.size() && usedBases_[static_cast<std::size_t>(base)]) return false;
        for (const auto& child : children) {
            const auto index = static_cast<std::size_t>(base) + child.first;
            if (index < used_.size() && used_[index]) return false;
        }
        return true;
    }

    // The reference is good only until the next claim, which may reallocate. Units skipped by the
    // growth stay free for later nodes.
    Unit& claim(std::size_t index) {
        if (index >= units_.size()) {
            units_.resize(index + 1);
            used_.resize(index + 1, false);
        }
        used_[index] = true;
        return units_[index];
    }

    std::vector<Unit> units_;
    std::vector<bool> used_;
    std::vector<bool> usedBases_;
    std::size_t firstFree_ = 1;
};

// A category's position in the table below is its number in categoriesOf and in the character
// table, so reordering the rows changes both meanings.
struct Category {
    const char* name;
    bool invoke;
    bool group;
    std::uint32_t length;
};

// The usual character categories, in the usual order.
constexpr Category categories[] = {
    {"DEFAULT", false, true, 0},  {"SPACE", false, true, 0},   {"KANJI", false, false, 2},
    {"SYMBOL", true, true, 0},    {"NUMERIC", true, true, 0},  {"ALPHA", true, true, 0},
    {"HIRAGANA", false, true, 2}, {"KATAKANA", true, true, 2}, {"KANJINUMERIC", true, true, 0},
    {"GREEK", true, true, 0},     {"CYRILLIC", true, true, 0},
};

// The categories of code point `c`, the default one first.
std::vector<std::uint32_t> categoriesOf(char32_t c) {
    const auto in = [c](char32_t low, char32_t high) { return c >= low && c <= high; };
    if (c == 0x20 || c == 0x09 || c == 0x0A || c == 0x0D || c == 0x3000) return {1};
    // Tested before the kanji range, which contains these numerals except 〇 and would make them
    // plain kanji. With 8 first, KANJINUMERIC supplies the flags and the length, and KANJI remains
    // as a second category.
    if (std::u32string_view(U"〇一二三四五六七八九十百千万億兆").find(c) != std::u32string_view::npos) return {8, 2};
    if (in(0x4E00, 0x9FFF) || in(0x3400, 0x4DBF) || c == 0x3005) return {2};
    if (in('0', '9') || in(0xFF10, 0xFF19)) return {4};
    if (in('A', 'Z') || in('a', 'z') || in(0xFF21, 0xFF3A) || in(0xFF41, 0xFF5A)) return {5};
    if (in(0x3041, 0x309F)) return {6};
    if (in(0x30A1, 0x30FF) || in(0x31F0, 0x31FF) || in(0xFF66, 0xFF9D)) return {7};
    if (in(0x0391, 0x03C9)) return {9};
    if (in(0x0410, 0x044F)) return {10};
    if (in(0x21, 0x2F) || in(0x3A, 0x40) || in(0x5B, 0x60) || in(0x7B, 0x7E) || in(0x3001, 0x3004) ||
        in(0x3008, 0x303F) || in(0xFF01, 0xFF0F) || in(0x2000, 0x206F)) {
        return {3};
    }
    return {0};
}

void writeBytes(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

const std::vector<std::string>& MecabDictionaryWriter::categoryNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> result;
        for (const auto& category : categories) result.emplace_back(category.name);
        return result;
    }();
    return names;
}

MecabDictionaryWriter::MecabDictionaryWriter(std::uint16_t contexts) : contexts_(contexts) {
    // Each category gets one default entry with its own name as the surface, contexts 0 and cost
    // 1000.
    for (const auto& name : categoryNames()) unknownWords_.push_back({name, 0, 0, 1000, name, "", ""});
}

MecabDictionaryWriter& MecabDictionaryWriter::word(Word word) {
    words_.push_back(std::move(word));
    return *this;
}

MecabDictionaryWriter& MecabDictionaryWriter::word(std::string surface, std::uint16_t leftID, std::uint16_t rightID,
                                                   std::int16_t cost, std::string head, std::string pron,
                                                   std::string kana) {
    return word(Word{std::move(surface), leftID, rightID, cost, std::move(head), std::move(pron), std::move(kana)});
}

MecabDictionaryWriter& MecabDictionaryWriter::unknownWord(Word word) {
    // The first call drops all the defaults, so a test that replaces one entry must supply every
    // category it needs.
    if (!unknownWordsReplaced_) unknownWords_.clear();
    unknownWordsReplaced_ = true;
    unknownWords_.push_back(std::move(word));
    return *this;
}

MecabDictionaryWriter& MecabDictionaryWriter::connection(std::uint16_t rightID, std::uint16_t leftID,
                                                         std::int16_t cost) {
    // A later cost for the same pair replaces the earlier one. matrixBin looks up only IDs below
    // contexts_, so other pairs are kept but not written.
    connections_[{rightID, leftID}] = cost;
    return *this;
}

std::string MecabDictionaryWriter::lexicon(const std::vector<Word>& words, std::uint32_t leftSize,
                                           std::uint32_t rightSize) {
    // Tokens grouped by key in key order; each key's terminal names its run.
    std::vector<Word> sorted(words);
    // The stable sort keeps words with the same surface in the order they were added. std::string
    // compares its bytes as unsigned, which gives the rising labels the builder relies on.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Word& a, const Word& b) { return a.surface < b.surface; });
    std::string tokens;
    std::string features;
    std::vector<std::pair<std::string, std::uint32_t>> keys;
    for (std::size_t i = 0; i < sorted.size();) {
        auto j = i;
        while (j < sorted.size() && sorted[j].surface == sorted[i].surface) ++j;
        if (j - i > 255) throw std::invalid_argument("more than 255 tokens under one key");
        // The low 8 bits hold the number of tokens, hence the limit of 255, and the bits above
        // hold the index of the first. Two tokens from index 3 on give 3 << 8 | 2 = 770.
        keys.push_back({sorted[i].surface, static_cast<std::uint32_t>(i << 8 | (j - i))});
        for (auto k = i; k < j; ++k) {
            const auto& w = sorted[k];
            append<std::uint16_t>(tokens, w.leftID);
            append<std::uint16_t>(tokens, w.rightID);
            append<std::uint16_t>(tokens, 0);  // part of speech
            append<std::int16_t>(tokens, w.cost);
            // Taken before the text is added, so it is the offset where this token's feature
            // string starts; the zero byte pushed below ends that string.
            append<std::uint32_t>(tokens, static_cast<std::uint32_t>(features.size()));
            append<std::uint32_t>(tokens, 0);  // compound
            features += w.head + "," + (w.pron.empty() ? "*" : w.pron) + "," + (w.kana.empty() ? "*" : w.kana);
            features.push_back('\0');
        }
        i = j;
    }
    const auto units = DoubleArrayBuilder().build(keys);
    std::string darts;
    for (const auto& unit : units) {
        append<std::int32_t>(darts, unit.base);
        append<std::uint32_t>(darts, unit.check);
    }
    // Fields not set below stay zero. The three section sizes are in bytes and let a reader find
    // each section: the tokens, for example, start at 72 + darts.size().
    std::string header(72, '\0');
    put<std::uint32_t>(header, 0, 0xEF718F77u);  // the magic of compiled dictionaries
    put<std::uint32_t>(header, 4, 102);
    put<std::uint32_t>(header, 12, static_cast<std::uint32_t>(std::max<std::size_t>(sorted.size(), 1)));
    put<std::uint32_t>(header, 16, leftSize);
    put<std::uint32_t>(header, 20, rightSize);
    put<std::uint32_t>(header, 24, static_cast<std::uint32_t>(darts.size()));
    put<std::uint32_t>(header, 28, static_cast<std::uint32_t>(tokens.size()));
    put<std::uint32_t>(header, 32, static_cast<std::uint32_t>(features.size()));
    std::memcpy(header.data() + 40, "UTF-8", 5);
    return header + darts + tokens + features;
}

std::string MecabDictionaryWriter::systemLexicon() const { return lexicon(words_, contexts_, contexts_); }

std::string MecabDictionaryWriter::unknownLexicon() const { return lexicon(unknownWords_, contexts_, contexts_); }

std::string MecabDictionaryWriter::charBin() const {
    std::string out;
    append<std::uint32_t>(out, static_cast<std::uint32_t>(std::size(categories)));
    for (const auto& category : categories) {
        std::string slot(32, '\0');
        std::memcpy(slot.data(), category.name, std::strlen(category.name));
        out += slot;
    }
    // Stops at 0xFFFE, which makes 65,535 entries; the index of an entry is its code point.
    for (char32_t c = 0; c < 0xFFFF; ++c) {
        const auto set = categoriesOf(c);
        const auto& primary = categories[set.front()];
        std::uint32_t entry = 0;
        // One bit for each category of the character, then the primary one's number from bit 18,
        // its length from bit 26 and its two flags on top. A plain kanji gives 1 << 2 | 2 << 18 |
        // 2 << 26 = 0x08080004.
        for (const auto index : set) entry |= 1u << index;
        entry |= set.front() << 18;
        entry |= primary.length << 26;
        if (primary.group) entry |= 1u << 30;
        if (primary.invoke) entry |= 1u << 31;
        append<std::uint32_t>(out, entry);
    }
    return out;
}

std::string MecabDictionaryWriter::matrixBin() const {
    std::string out;
    append<std::uint16_t>(out, contexts_);
    append<std::uint16_t>(out, contexts_);
    // The right ID varies fastest, so a pair's cost is in cell right + contexts_ * left. With 3
    // contexts, right 2 and left 1 are cell 5, at byte 4 + 2 * 5 = 14. Pairs without a cost get 0.
    for (std::uint32_t left = 0; left < contexts_; ++left) {
        for (std::uint32_t right = 0; right < contexts_; ++right) {
            const auto found = connections_.find({static_cast<std::uint16_t>(right), static_cast<std::uint16_t>(left)});
            append<std::int16_t>(out, found == connections_.end() ? std::int16_t{0} : found->second);
        }
    }
    return out;
}

void MecabDictionaryWriter::write(const fs::path& folder) const {
    fs::create_directories(folder);
    writeBytes(folder / "sys.dic", systemLexicon());
    writeBytes(folder / "unk.dic", unknownLexicon());
    writeBytes(folder / "char.bin", charBin());
    writeBytes(folder / "matrix.bin", matrixBin());
}

}  // namespace testsupport
