#pragma once
// Mandarin text to the phoneme string the Kokoro Mandarin voices read: bopomofo with a tone
// digit after every syllable, punctuation and other text passed through.
//
//     MandarinG2P g2p(dict, MandarinJiebaHmm(tables), g2pwModel);
//     g2p.phonemize("你好。");   // "ㄋㄧ2ㄏㄠ3."
//
// In order: numbers become Chinese words; full-width punctuation and white space are
// normalised; the characters are cut greedily (the custom lexicon first, then the longest
// dictionary phrase, then the segmentation model and single-character readings for what is
// left); polyphonic single characters may take the polyphone model's reading; each run of
// syllables between punctuation or other text gets erhua, tone sandhi and the bopomofo
// encoding.
//
// phonemize() keeps its working state local, so one object may phonemize several texts at
// once; replacing the custom lexicon is its owner's business and must not overlap them.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sonwright/tts/kokoro/g2p/mandarin/MandarinCustomLexicon.hpp"
#include "sonwright/tts/kokoro/g2p/mandarin/MandarinJiebaHmm.hpp"
#include "sonwright/tts/kokoro/g2p/mandarin/MandarinPinyinDict.hpp"

namespace sonwright {

class AppLogger;
class MandarinG2pwModel;

class MandarinG2P {
public:
    // A dictionary phrase (one tone-marked reading per syllable) or one character's first reading.
    struct Pinyin {
        std::vector<std::string> readings;
        std::size_t hanziCount = 0;
        bool operator==(const Pinyin&) const = default;
    };
    // The pinyin tokens of a custom-lexicon entry.
    struct Syllables {
        std::vector<MandarinPinyinNormalizer::Syllable> syllables;
        bool operator==(const Syllables&) const = default;
    };
    // One character of the kept punctuation.
    struct Punctuation {
        std::string text;
        bool operator==(const Punctuation&) const = default;
    };
    // Other text written as it stands: ASCII runs, characters without a reading, custom bopomofo.
    struct Literal {
        std::string text;
        bool operator==(const Literal&) const = default;
    };
    // The polyphone model's reading of a character, in tone-digit form.
    struct BopomofoOverride {
        std::string text;
        bool operator==(const BopomofoOverride&) const = default;
    };
    using Segment = std::variant<Pinyin, Syllables, Punctuation, Literal, BopomofoOverride>;

    // A polyphonic single character: its segment and its position among the characters.
    struct PolyphoneTarget {
        std::size_t segmentIdx = 0;
        std::size_t charPos = 0;
        bool operator==(const PolyphoneTarget&) const = default;
    };
    struct SegmentResult {
        std::vector<Segment> segments;
        std::vector<PolyphoneTarget> polyphoneTargets;
    };

    // The segmentation model and the polyphone model are optional.
    MandarinG2P(MandarinPinyinDict dict, std::optional<MandarinJiebaHmm> jiebaHmm = std::nullopt,
                std::shared_ptr<const MandarinG2pwModel> g2pw = nullptr);
    MandarinG2P(MandarinPinyinDict dict, MandarinCustomLexicon customLexicon);

    const MandarinCustomLexicon& customLexicon() const noexcept { return customLexicon_; }
    void setCustomLexicon(MandarinCustomLexicon lexicon) { customLexicon_ = std::move(lexicon); }

    // Throws RozuriZivError inputProcessingFailed: "(empty input)" when nothing but white
    // space is left after normalisation, "Mandarin G2P produced no phonemes for input
    // '<text>'" when nothing is produced. A failing polyphone model is logged and its
    // characters keep their dictionary readings; a syllable without a bopomofo form is
    // dropped with a warning.
    std::string phonemize(std::string_view text) const;

    // Whether any scalar is a CJK ideograph (the unified blocks and extensions A to G, the
    // compatibility ideographs) or 〇.
    static bool looksLikeHanzi(std::string_view text);
    // Full-width punctuation to its plain form, corner brackets to curly quotes, each run of
    // white space to one space, the ends trimmed.
    static std::string normalizeText(std::string_view text);
    // Greedy forward segmentation of the characters (user-perceived, Normalization Form C).
    SegmentResult segment(std::span<const std::string> chars) const;

    static const AppLogger& logger();

private:
    MandarinPinyinDict dict_;
    std::optional<MandarinJiebaHmm> jiebaHmm_;
    std::shared_ptr<const MandarinG2pwModel> g2pw_;
    MandarinCustomLexicon customLexicon_;
};

}  // namespace sonwright
