#include "sonwright/tts/shared/RankedBpe.hpp"

#include <unicode/utf8.h>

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
    if (ranks_.empty()) return;
    std::string key;  // reused for every lookup of the pair keys
    while (symbols.size() > 1) {
        std::optional<int> best;
        std::size_t bestIndex = 0;
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
            key.assign(symbols[i]).append(1, ' ').append(symbols[i + 1]);
            const auto found = ranks_.find(std::string_view(key));
            if (found != ranks_.end() && (!best || found->second < *best)) {
                best = found->second;
                bestIndex = i;
            }
        }
        if (!best) return;
        symbols[bestIndex] += symbols[bestIndex + 1];
        symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(bestIndex) + 1);
    }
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
