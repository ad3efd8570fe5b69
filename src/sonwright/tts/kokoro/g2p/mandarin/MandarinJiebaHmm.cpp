#include "sonwright/tts/kokoro/g2p/mandarin/MandarinJiebaHmm.hpp"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/utf8.h>

#include <limits>

#include "sonwright/shared/StringUtils.hpp"

namespace sonwright {

namespace {

using Row = MandarinJiebaHmmTables::Row;

constexpr int B = JiebaHmmStates::rawValue(JiebaHmmState::begin);
constexpr int M = JiebaHmmStates::rawValue(JiebaHmmState::middle);
constexpr int E = JiebaHmmStates::rawValue(JiebaHmmState::end);
constexpr int S = JiebaHmmStates::rawValue(JiebaHmmState::single);

// The states each state may be entered from, in the order they are tried: ties keep the
// earlier one.
constexpr std::array<std::array<int, 2>, 4> allowedPredecessors = {{
    {E, S},  // begin
    {M, B},  // middle
    {B, M},  // end
    {S, E},  // single
}};

constexpr Row unknownEmission = {MandarinJiebaHmmTables::unknownCharLogProb, MandarinJiebaHmmTables::unknownCharLogProb,
                                 MandarinJiebaHmmTables::unknownCharLogProb, MandarinJiebaHmmTables::unknownCharLogProb};

// Whether a character is one scalar that Normalization Form C leaves as it is.
bool isNfcScalar(std::string_view character) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(character.data());
    const auto length = static_cast<std::int32_t>(character.size());
    std::int32_t next = 0;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    return c >= 0 && next == length && u_getIntPropertyValue(c, UCHAR_NFC_QUICK_CHECK) == UNORM_YES;
}

}  // namespace

std::vector<std::string> MandarinJiebaHmm::segment(std::string_view text) const {
    const std::vector<std::string_view> characters = StringUtils::characterViews(text);
    const std::size_t n = characters.size();
    if (n == 0) return {};
    if (n == 1) return {std::string(text)};

    const auto& emit = tables_.emit();
    const auto& start = tables_.start();
    const auto& trans = tables_.trans();
    std::string key;
    const auto emission = [&](std::string_view character) -> const Row& {
        // The table's keys are in Normalization Form C; most characters already are.
        if (isNfcScalar(character)) {
            key.assign(character);
        } else {
            key = StringUtils::nfc(character);
        }
        const auto found = emit.find(key);
        return found == emit.end() ? unknownEmission : found->second;
    };

    // Scores of the previous and the current position only; back-pointers for every position.
    constexpr double minusInfinity = -std::numeric_limits<double>::infinity();
    std::vector<std::array<std::uint8_t, 4>> backPointers(n);
    const Row& first = emission(characters[0]);
    Row previous = {start[B] + first[B], minusInfinity, minusInfinity, start[S] + first[S]};
    Row current{};
    backPointers[0] = {B, M, E, S};
    for (std::size_t t = 1; t < n; ++t) {
        const Row& observed = emission(characters[t]);
        for (int s = 0; s < 4; ++s) {
            const auto& predecessors = allowedPredecessors[static_cast<std::size_t>(s)];
            int best = predecessors[0];
            double bestScore = minusInfinity;
            for (const int p : predecessors) {
                const double score = (previous[static_cast<std::size_t>(p)] +
                                      trans[static_cast<std::size_t>(p)][static_cast<std::size_t>(s)]) +
                                     observed[static_cast<std::size_t>(s)];
                // Strictly larger only: ties and NaN keep the earlier predecessor.
                if (score > bestScore) {
                    bestScore = score;
                    best = p;
                }
            }
            current[static_cast<std::size_t>(s)] = bestScore;
            backPointers[t][static_cast<std::size_t>(s)] = static_cast<std::uint8_t>(best);
        }
        previous = current;
    }

    std::vector<std::uint8_t> path(n);
    path[n - 1] = previous[S] > previous[E] ? S : E;
    for (std::size_t t = n - 1; t > 0; --t) path[t - 1] = backPointers[t][path[t]];

    // Words by byte offsets into the text, so that they join back to it exactly.
    std::vector<std::string> words;
    const char* const base = text.data();
    std::size_t wordStart = 0;
    for (std::size_t t = 0; t < n; ++t) {
        if (path[t] != E && path[t] != S) continue;
        const std::size_t wordEnd = static_cast<std::size_t>(characters[t].data() - base) + characters[t].size();
        words.emplace_back(text.substr(wordStart, wordEnd - wordStart));
        wordStart = wordEnd;
    }
    if (wordStart < text.size()) words.emplace_back(text.substr(wordStart));
    return words;
}

}  // namespace sonwright
