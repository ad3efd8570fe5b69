#include "sonwright/tts/pockettts/SentencePieceTokenizer.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

#include <unicode/utf8.h>

namespace sonwright {

namespace {

int scalarCount(std::string_view utf8) {
    // Valid UTF-8 (the reader checked it): every byte but a continuation byte starts a scalar.
    return static_cast<int>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// One position of the search: the best score that reaches it and the last step of that
// path, a piece or a byte-fallback step from `start`.
struct LatticeCell {
    static constexpr int unreached = -2;
    static constexpr int byteFallback = -1;
    float best = -std::numeric_limits<float>::infinity();
    int pieceId = unreached;
    std::uint32_t start = 0;
};

// Each thread keeps the search buffers of its largest text, so that encoding again touches
// no fresh memory.
struct SearchBuffers {
    std::string prepared;
    std::vector<std::uint32_t> scalarStarts;
    std::vector<LatticeCell> lattice;
    std::vector<int> reversedIds;
};

SearchBuffers& threadSearchBuffers() {
    thread_local SearchBuffers buffers;
    return buffers;
}

// The text as the search reads it: a marker in front, every space a marker, and each
// sequence that is not UTF-8 read as U+FFFD. `scalarStarts` gets the byte offset of every
// scalar and, last, the length.
void prepareText(std::string_view text, std::string& prepared, std::vector<std::uint32_t>& scalarStarts) {
    constexpr std::string_view replacement = "\xEF\xBF\xBD";
    prepared.clear();
    scalarStarts.clear();
    scalarStarts.push_back(0);
    prepared += SentencePieceTokenizer::whitespaceMarker;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int64_t>(text.size());
    for (std::int64_t i = 0; i < length;) {
        scalarStarts.push_back(static_cast<std::uint32_t>(prepared.size()));
        const std::int64_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            prepared += replacement;
        } else if (c == U' ') {
            prepared += SentencePieceTokenizer::whitespaceMarker;
        } else {
            prepared.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
    }
    scalarStarts.push_back(static_cast<std::uint32_t>(prepared.size()));
}

}  // namespace

SentencePieceTokenizer::SentencePieceTokenizer(std::span<const std::byte> modelData)
    : pieces_(SentencePieceProto::parse(modelData)) {
    float lowestScore = 0.0F;
    pieceToId_.reserve(pieces_.size());
    for (std::size_t id = 0; id < pieces_.size(); ++id) {
        const auto& piece = pieces_[id];
        pieceToId_.insert_or_assign(piece.piece, static_cast<int>(id));
        maxPieceLength_ = std::max(maxPieceLength_, scalarCount(piece.piece));
        lowestScore = std::min(lowestScore, piece.score);
    }
    unknownScore_ = lowestScore - 10.0F;
    for (int byte = 0; byte < 256; ++byte) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", byte);
        if (const auto found = pieceToId_.find(name); found != pieceToId_.end()) byteToId_[byte] = found->second;
    }
    buildTrie();
}

void SentencePieceTokenizer::buildTrie() {
    // The distinct non-empty texts in byte order; of equal texts the later id wins.
    const auto text = [&](std::uint32_t id) -> std::string_view { return pieces_[id].piece; };
    std::vector<std::uint32_t> order;
    for (std::size_t id = 0; id < pieces_.size(); ++id) {
        if (!pieces_[id].piece.empty()) order.push_back(static_cast<std::uint32_t>(id));
    }
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        const int compared = text(a).compare(text(b));
        return compared != 0 ? compared < 0 : a < b;
    });
    std::size_t kept = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (k + 1 < order.size() && text(order[k + 1]) == text(order[k])) continue;
        order[kept++] = order[k];
    }
    order.resize(kept);

    // Each task makes the edges of one node over the sorted texts [lo, hi), which share their
    // first `depth` bytes. An explicit stack: a chain of nested pieces may be long.
    struct Task {
        std::size_t lo, hi, depth;
        std::uint32_t node;
    };
    nodes_.assign(1, TrieNode{});
    std::vector<Task> tasks{{0, order.size(), 0, 0}};
    while (!tasks.empty()) {
        auto [lo, hi, depth, node] = tasks.back();
        tasks.pop_back();
        if (lo < hi && text(order[lo]).size() == depth) {
            nodes_[node].pieceId = static_cast<std::int32_t>(order[lo]);
            nodes_[node].score = pieces_[order[lo]].score;
            ++lo;
        }
        nodes_[node].firstEdge = static_cast<std::uint32_t>(edges_.size());
        for (std::size_t a = lo, b = lo; a < hi; a = b) {
            const char byte = text(order[a])[depth];
            while (b < hi && text(order[b])[depth] == byte) ++b;
            // Sorted texts share what the first and last of the group share.
            const auto first = text(order[a]);
            const auto last = text(order[b - 1]);
            std::size_t end = depth + 1;
            while (end < first.size() && end < last.size() && first[end] == last[end]) ++end;
            const auto child = static_cast<std::uint32_t>(nodes_.size());
            nodes_.emplace_back();
            edgeBytes_.push_back(static_cast<std::uint8_t>(byte));
            edges_.push_back({order[a], child, depth, end - depth});
            tasks.push_back({a, b, end, child});
        }
        nodes_[node].edgeCount = static_cast<std::uint32_t>(edges_.size()) - nodes_[node].firstEdge;
    }
}

const SentencePieceTokenizer::TrieEdge* SentencePieceTokenizer::edge(const TrieNode& node, std::uint8_t firstByte) const {
    const auto first = edgeBytes_.begin() + node.firstEdge;
    const auto last = first + node.edgeCount;
    const auto found = std::lower_bound(first, last, firstByte);
    if (found == last || *found != firstByte) return nullptr;
    return &edges_[static_cast<std::size_t>(found - edgeBytes_.begin())];
}

std::vector<int> SentencePieceTokenizer::encode(std::string_view text) const {
    if (text.empty()) return {};
    SearchBuffers& buffers = threadSearchBuffers();
    prepareText(text, buffers.prepared, buffers.scalarStarts);
    return viterbiDecode(buffers.prepared, buffers.scalarStarts);
}

std::vector<int> SentencePieceTokenizer::viterbiDecode(std::string_view prepared,
                                                       std::span<const std::uint32_t> scalarStarts) const {
    const std::size_t n = scalarStarts.size() - 1;
    if (n == 0) return {};
    std::vector<LatticeCell>& lattice = threadSearchBuffers().lattice;
    lattice.assign(n + 1, LatticeCell{});
    lattice[0] = {0.0F, 0, 0};
    // A position takes its first candidate whatever its score, so that scores summing past
    // the float range cannot leave it without a way back.
    auto offer = [&](std::size_t position, float candidate, int pieceId, std::size_t start) {
        LatticeCell& cell = lattice[position];
        if (cell.pieceId == LatticeCell::unreached || candidate > cell.best) {
            cell = {candidate, pieceId, static_cast<std::uint32_t>(start)};
        }
    };

    for (std::size_t i = 0; i < n; ++i) {
        const float bestHere = lattice[i].best;
        bool singleScalarPiece = false;
        std::uint32_t node = 0;
        std::size_t scalarEnd = i + 1;  // the first scalar boundary not before `position`
        for (std::size_t position = scalarStarts[i]; position < prepared.size();) {
            const TrieEdge* next = edge(nodes_[node], static_cast<std::uint8_t>(prepared[position]));
            // Pieces end only at nodes: a text that leaves an edge halfway matches none further.
            if (next == nullptr || next->length > prepared.size() - position ||
                prepared.compare(position, next->length, pieces_[next->piece].piece, next->offset, next->length) != 0) {
                break;
            }
            position += next->length;
            node = next->target;
            const TrieNode& match = nodes_[node];
            if (match.pieceId < 0) continue;
            while (scalarStarts[scalarEnd] < position) ++scalarEnd;
            if (scalarStarts[scalarEnd] != position) continue;  // inside a scalar
            if (scalarEnd == i + 1) singleScalarPiece = true;
            offer(scalarEnd, match.score + bestHere, match.pieceId, i);
        }
        if (!singleScalarPiece) offer(i + 1, bestHere + unknownScore_, LatticeCell::byteFallback, i);
    }

    std::vector<int>& reversedIds = threadSearchBuffers().reversedIds;
    reversedIds.clear();
    for (std::size_t position = n; position > 0;) {
        const LatticeCell& step = lattice[position];
        if (step.pieceId == LatticeCell::byteFallback) {
            const std::size_t from = scalarStarts[step.start];
            appendByteFallbackIdsReversed(prepared.substr(from, scalarStarts[step.start + 1] - from), reversedIds);
        } else {
            reversedIds.push_back(step.pieceId);
        }
        position = step.start;
    }
    return {reversedIds.rbegin(), reversedIds.rend()};
}

void SentencePieceTokenizer::appendByteFallbackIdsReversed(std::string_view scalar,
                                                           std::vector<int>& reversedIds) const {
    for (const char c : scalar) {
        if (!byteToId_[static_cast<std::uint8_t>(c)]) return;
    }
    for (auto c = scalar.rbegin(); c != scalar.rend(); ++c) {
        reversedIds.push_back(*byteToId_[static_cast<std::uint8_t>(*c)]);
    }
}

}  // namespace sonwright
