#include "sonwright/tts/shared/RankedBpe.hpp"

#include <unicode/utf8.h>

#include <cstdint>
#include <queue>
#include <tuple>

#include <nlohmann/json.hpp>

namespace sonwright {

BpeMergeRanks BpeMergeRanks::fromMergeList(const nlohmann::json& merges) {
    BpeMergeRanks ranks;
    if (!merges.is_array()) return ranks;
    int rank = 0;
    for (const auto& merge : merges) {
        if (merge.is_string()) {
            ranks.setRank(merge.get<std::string>(), rank);
        } else if (merge.is_array() && merge.size() == 2 && merge[0].is_string() && merge[1].is_string()) {
            ranks.setRank(merge[0].get<std::string>() + " " + merge[1].get<std::string>(), rank);
        }
        ++rank;  // a skipped element still takes its place
    }
    return ranks;
}

void BpeMergeRanks::setRank(std::string key, int rank) { ranks_.insert_or_assign(std::move(key), rank); }

std::optional<int> BpeMergeRanks::rank(std::string_view left, std::string_view right) const {
    std::string key;
    key.reserve(left.size() + 1 + right.size());
    key.append(left).append(1, ' ').append(right);
    const auto found = ranks_.find(std::string_view(key));
    if (found == ranks_.end()) return std::nullopt;
    return found->second;
}

void BpeMergeRanks::merge(std::vector<std::string>& symbols) const {
    if (ranks_.empty() || symbols.size() < 2) return;
    // The symbols as a linked list; a queue holds every adjacent pair that has a rank, ordered
    // by rank and then by position (a node keeps the index of its first symbol), which is
    // the order the pairs would be found in by scanning. A pair queued before one of its
    // nodes changed is stale and skipped, so the work grows with n log n, not n².
    const std::size_t count = symbols.size();
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::vector<std::size_t> next(count), previous(count);
    std::vector<std::uint32_t> version(count, 0);
    std::vector<bool> alive(count, true);
    for (std::size_t i = 0; i < count; ++i) {
        next[i] = i + 1 < count ? i + 1 : none;
        previous[i] = i > 0 ? i - 1 : none;
    }
    struct Pair {
        int rank;
        std::size_t left;
        std::size_t right;
        std::uint32_t leftVersion;
        std::uint32_t rightVersion;
        bool operator>(const Pair& other) const { return std::tie(rank, left) > std::tie(other.rank, other.left); }
    };
    std::vector<Pair> storage;
    storage.reserve(2 * count);
    std::priority_queue<Pair, std::vector<Pair>, std::greater<>> queue(std::greater<>{}, std::move(storage));
    std::string key;  // reused for every lookup of the pair keys
    const auto consider = [&](std::size_t left, std::size_t right) {
        if (left == none || right == none) return;
        key.assign(symbols[left]).append(1, ' ').append(symbols[right]);
        if (const auto found = ranks_.find(std::string_view(key)); found != ranks_.end()) {
            queue.push({found->second, left, right, version[left], version[right]});
        }
    };
    for (std::size_t i = 0; i + 1 < count; ++i) consider(i, i + 1);
    while (!queue.empty()) {
        const Pair pair = queue.top();
        queue.pop();
        if (!alive[pair.left] || !alive[pair.right] || next[pair.left] != pair.right ||
            version[pair.left] != pair.leftVersion || version[pair.right] != pair.rightVersion) {
            continue;
        }
        symbols[pair.left] += symbols[pair.right];
        ++version[pair.left];
        alive[pair.right] = false;
        next[pair.left] = next[pair.right];
        if (next[pair.left] != none) previous[next[pair.left]] = pair.left;
        consider(previous[pair.left], pair.left);
        consider(pair.left, next[pair.left]);
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (alive[i]) {
            if (kept != i) symbols[kept] = std::move(symbols[i]);
            ++kept;
        }
    }
    symbols.resize(kept);
}

const std::array<std::string, 256>& gpt2ByteCharacters() {
    static const std::array<std::string, 256> table = [] {
        std::array<std::string, 256> characters;
        UChar32 nextRemapped = 0x100;
        for (int byte = 0; byte < 256; ++byte) {
            const bool printable = (byte >= 33 && byte <= 126) || (byte >= 161 && byte <= 172) || byte >= 174;
            const UChar32 scalar = printable ? byte : nextRemapped++;
            char buffer[4];
            std::int32_t length = 0;
            U8_APPEND_UNSAFE(buffer, length, scalar);
            characters[static_cast<std::size_t>(byte)].assign(buffer, static_cast<std::size_t>(length));
        }
        return characters;
    }();
    return table;
}

}  // namespace sonwright
