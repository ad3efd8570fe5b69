/*
 * Turns Mandarin text into one string of vocabulary symbols, tone digits and kept punctuation.
 * phonemize cleans the text, cuts it into characters and has segment turn them into a list of
 * readings, literals and punctuation. Where a character has several readings and a model is
 * present, the model's choice replaces the segment in place, found through indices that segment
 * recorded. A last pass gathers neighbouring syllables in a pending run, which flushPending
 * adjusts and encodes when another kind of segment comes. Segments must therefore stay in text
 * order, with none inserted or removed before the replacement.
 */
#include "sonwright/tts/kokoro/g2p/mandarin/MandarinG2P.hpp"

#include <algorithm>
#include <map>

#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/StringUtils.hpp"
#include "sonwright/shared/UnicodeText.hpp"
#include "sonwright/tts/kokoro/RozuriZivError.hpp"
#include "sonwright/tts/kokoro/RozuriZivScalars.hpp"
#include "sonwright/tts/kokoro/g2p/mandarin/MandarinBopomofoMap.hpp"
#include "sonwright/tts/kokoro/g2p/mandarin/MandarinErhua.hpp"
#include "sonwright/tts/kokoro/g2p/mandarin/MandarinG2pwModel.hpp"
#include "sonwright/tts/kokoro/g2p/mandarin/MandarinNumberNormalizer.hpp"
#include "sonwright/tts/kokoro/g2p/mandarin/MandarinPolyphoneCatalog.hpp"
#include "sonwright/tts/kokoro/g2p/mandarin/MandarinToneSandhi.hpp"

namespace sonwright {
namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;

char32_t firstScalar(std::string_view character) { return rozuriZivFirstScalar(character); }

bool isPunctuation(const std::string& character) {
    return MandarinBopomofoMap::allowedPunctuation().contains(character);
}

// The plain form of full-width punctuation and corner brackets; none for other characters.
std::optional<std::string_view> plainPunctuation(std::string_view character) {
    // Every key is three bytes beginning E3 or EF: other characters need no look-up.
    if (character.size() != 3 || (character[0] != '\xE3' && character[0] != '\xEF')) return std::nullopt;
    // Each value is also in allowedPunctuation, so segment recognises a replaced character as
    // punctuation.
    static const std::map<std::string_view, std::string_view> table = {
        {"，", ","}, {"、", ","}, {"。", "."}, {"！", "!"}, {"？", "?"}, {"；", ";"}, {"：", ":"},
        {"（", "("}, {"）", ")"}, {"／", "/"}, {"「", "“"}, {"『", "“"}, {"」", "”"}, {"』", "”"},
    };
    const auto found = table.find(character);
    if (found == table.end()) return std::nullopt;
    return found->second;
}

// Encodes the pending syllables as one run (erhua and sandhi act across the run) and empties it.
void flushPending(std::vector<Syllable>& pending, std::string& output) {
    if (pending.empty()) return;
    // Erhua goes first, so sandhi sees the neighbours that remain: hua1 er2 is a single hua1 with
    // the erhua flag by then.
    MandarinErhua::merge(pending);
    MandarinToneSandhi::apply(pending);
    for (const auto& syllable : pending) {
        if (const auto encoded = MandarinBopomofoMap::encode(syllable.base, syllable.tone, syllable.erhua)) {
            output += *encoded;
        } else {
            // A syllable without a symbol costs only itself; the rest of the run is still written.
            MandarinG2P::logger().warning("Mandarin G2P dropped untranslatable syllable '" + syllable.base +
                                          std::to_string(syllable.tone) + "'");
        }
    }
    pending.clear();
}

}  // namespace

const AppLogger& MandarinG2P::logger() {
    static const AppLogger instance("MandarinG2P");
    return instance;
}

// Both helpers are optional. Without jiebaHmm each character of a run is its own word, and with a
// null g2pw the first dictionary reading stands.
MandarinG2P::MandarinG2P(MandarinPinyinDict dict, std::optional<MandarinJiebaHmm> jiebaHmm,
                         std::shared_ptr<const MandarinG2pwModel> g2pw)
    : dict_(std::move(dict)),
      jiebaHmm_(std::move(jiebaHmm)),
      g2pw_(std::move(g2pw)),
      customLexicon_(MandarinCustomLexicon::empty()) {}

MandarinG2P::MandarinG2P(MandarinPinyinDict dict, MandarinCustomLexicon customLexicon)
    : dict_(std::move(dict)), customLexicon_(std::move(customLexicon)) {}

bool MandarinG2P::looksLikeHanzi(std::string_view text) {
    for (const auto& scalar : rozuriZivScalars(text)) {
        const auto c = scalar.value;
        // The ideograph blocks of Unicode and their extensions. U+3007, the ideographic zero, lies
        // outside them and is named alone; kana and full-width punctuation do not count.
        if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF) ||
            (c >= 0x20000 && c <= 0x2FA1F) || (c >= 0x30000 && c <= 0x3134F) || c == 0x3007) {
            return true;
        }
    }
    return false;
}

std::string MandarinG2P::normalizeText(std::string_view text) {
    std::string output;
    bool inSpace = false;
    for (const auto character : StringUtils::characterViews(text)) {
        if (StringUtils::isWhitespaceCharacter(character)) {
            inSpace = true;
            continue;
        }
        // A space is written only once a following character is seen, so a run of white space
        // shrinks to one space and leading or trailing runs vanish: "  你  好，" becomes "你 好,".
        if (inSpace && !output.empty()) output += ' ';
        inSpace = false;
        if (const auto plain = plainPunctuation(character)) {
            output += *plain;
        } else {
            output += character;
        }
    }
    return std::string(UnicodeText::trimmingWhitespaceAndNewlines(output));
}

MandarinG2P::SegmentResult MandarinG2P::segment(std::span<const std::string> chars) const {
    SegmentResult result;
    auto& segments = result.segments;
    segments.reserve(chars.size());  // at most one segment per character
    std::string literal;
    std::vector<std::string> run;
    std::size_t runStart = 0;
    const auto phraseLimit = std::max<std::size_t>(dict_.maxPhraseCharCount(), 2);

    const auto flushLiteral = [&] {
        if (literal.empty()) return;
        segments.push_back(Literal{literal});
        literal.clear();
    };
    const auto flushHanziRun = [&] {
        if (run.empty()) return;
        // When both are pending, the literal is the older: the main loop empties the run before it
        // adds to literal, but not the other way round. Writing the literal first keeps text
        // order.
        flushLiteral();
        std::vector<std::string> words;
        if (jiebaHmm_) {
            std::string text;
            for (const auto& c : run) text += c;
            words = jiebaHmm_->segment(text);
        } else {
            words = run;
        }
        std::size_t offset = 0;
        for (const auto& word : words) {
            // The words cut the run's text, so each is the run's next characters.
            std::vector<std::string> characters;
            // Byte lengths map the word back to whole characters: a 6-byte word takes two 3-byte
            // characters. The second test stops at the run's end.
            for (std::size_t bytes = 0; bytes < word.size() && offset + characters.size() < run.size();) {
                characters.push_back(run[offset + characters.size()]);
                bytes += characters.back().size();
            }
            const auto phrase = characters.size() > 1 ? dict_.phrases().find(word) : dict_.phrases().end();
            if (phrase != dict_.phrases().end()) {
                segments.push_back(Pinyin{phrase->second, characters.size()});
            } else {
                for (std::size_t j = 0; j < characters.size(); ++j) {
                    const auto found = dict_.singles().find(static_cast<std::uint32_t>(firstScalar(characters[j])));
                    if (found == dict_.singles().end() || found->second.empty()) {
                        // A character without a reading goes to the output as it stands and, being
                        // a literal, also ends the syllable run in phonemize.
                        segments.push_back(Literal{characters[j]});
                        continue;
                    }
                    if (found->second.size() > 1) {
                        // Must come before the push, while segments.size() is still the index of
                        // the segment added next. The position counts in the whole text: a run
                        // from 4, a word at offset 2 and j = 1 give 7.
                        result.polyphoneTargets.push_back({segments.size(), runStart + offset + j});
                    }
                    segments.push_back(Pinyin{{found->second.front()}, 1});
                }
            }
            offset += characters.size();
        }
        run.clear();
    };
    // Neighbouring tokens of one kind form one segment: pinyin joins the syllable run,
    // bopomofo is written as it stands.
    const auto emitLexiconHit = [&](const std::vector<MandarinCustomLexicon::Token>& tokens) {
        // The tokens zi4, @ㄗ4, @ㄚ1 give a Syllables segment with zi4, then one Literal "ㄗ4ㄚ1".
        std::size_t begin = 0;
        while (begin < tokens.size()) {
            const bool pinyin = std::holds_alternative<Syllable>(tokens[begin]);
            auto end = begin;
            while (end < tokens.size() && std::holds_alternative<Syllable>(tokens[end]) == pinyin) ++end;
            if (pinyin) {
                std::vector<Syllable> group;
                for (auto k = begin; k < end; ++k) group.push_back(std::get<Syllable>(tokens[k]));
                segments.emplace_back(Syllables{std::move(group)});
            } else {
                std::string group;
                for (auto k = begin; k < end; ++k) group += std::get<MandarinCustomLexicon::Bopomofo>(tokens[k]).text;
                segments.emplace_back(Literal{std::move(group)});
            }
            begin = end;
        }
    };

    std::size_t i = 0;
    while (i < chars.size()) {
        const auto& c = chars[i];
        // Tested before both look-ups, so no match begins at ASCII or punctuation, though one may
        // run on over them. Punctuation is asked again inside because a comma is also ASCII, while
        // letters and digits gather in literal.
        if (isPunctuation(c) || firstScalar(c) < 0x80) {
            flushHanziRun();
            if (isPunctuation(c)) {
                flushLiteral();
                segments.push_back(Punctuation{c});
            } else {
                literal += c;
            }
            ++i;
            continue;
        }
        // A user word beats a dictionary phrase at the same start, even a longer one. What was
        // gathered so far is written out first to keep text order.
        if (const auto match = customLexicon_.longestMatch(chars, i)) {
            flushHanziRun();
            flushLiteral();
            emitLexiconHit(*match->tokens);
            i += match->length;
            continue;
        }
        bool matched = false;
        const auto remaining = chars.size() - i;
        if (remaining >= 2) {
            std::string key;
            // Longest first: with 5 characters left and a limit of 4, the keys tried have 4, 3,
            // then 2 characters. A character that starts no phrase joins the run instead.
            for (auto h = std::min(remaining, phraseLimit); h >= 2 && !matched; --h) {
                key.clear();
                for (std::size_t k = 0; k < h; ++k) key += chars[i + k];
                if (const auto phrase = dict_.phrases().find(key); phrase != dict_.phrases().end()) {
                    flushHanziRun();
                    flushLiteral();
                    segments.push_back(Pinyin{phrase->second, h});
                    i += h;
                    matched = true;
                }
            }
        }
        if (matched) continue;
        // The other branches flush the run, so its characters are neighbours in chars and one
        // start index is enough to place them all.
        if (run.empty()) runStart = i;
        run.push_back(c);
        ++i;
    }
    flushHanziRun();
    flushLiteral();
    return result;
}

std::string MandarinG2P::phonemize(std::string_view text) const {
    const auto normalized = normalizeText(MandarinNumberNormalizer::normalize(text));
    if (normalized.empty()) throw RozuriZivError::inputProcessingFailed("(empty input)");
    const auto chars = StringUtils::characters(normalized);
    auto [segments, targets] = segment(chars);

    if (g2pw_ && !targets.empty()) {
        std::vector<std::ptrdiff_t> positions;
        for (const auto& target : targets) positions.push_back(static_cast<std::ptrdiff_t>(target.charPos));
        // A std::exception here costs only the model's choices: segments not yet replaced keep
        // their first reading and phonemize goes on.
        try {
            const auto chosen = g2pw_->disambiguate(chars, positions);
            for (const auto& target : targets) {
                const auto found = chosen.find(static_cast<std::ptrdiff_t>(target.charPos));
                if (found == chosen.end()) continue;
                // An override is neither Pinyin nor Syllables, so the loop below flushes before
                // it: erhua and sandhi do not act across a character the model decided.
                segments[target.segmentIdx] = BopomofoOverride{MandarinPolyphoneCatalog::toneDigitForm(found->second)};
            }
        } catch (const std::exception& error) {
            logger().warning(std::string("g2pW disambiguation failed (") + error.what() +
                             ") \u2014 falling back to dict pick");
        }
    }

    std::string output;
    std::vector<Syllable> pending;
    for (const auto& segment : segments) {
        if (const auto* pinyin = std::get_if<Pinyin>(&segment)) {
            for (const auto& reading : pinyin->readings) pending.push_back(MandarinPinyinNormalizer::normalize(reading));
        } else if (const auto* syllables = std::get_if<Syllables>(&segment)) {
            pending.insert(pending.end(), syllables->syllables.begin(), syllables->syllables.end());
        } else {
            flushPending(pending, output);
            std::visit(
                [&](const auto& value) {
                    // The visitor is compiled for each kind of segment, so a kind without a text
                    // member needs this test.
                    if constexpr (requires { value.text; }) output += value.text;
                },
                segment);
        }
    }
    // A run that ends the text has no later segment to trigger its flush.
    flushPending(pending, output);
    // Reached, for example, when each syllable was dropped as untranslatable. The message quotes
    // the text as the caller gave it, before normalising.
    if (output.empty()) {
        throw RozuriZivError::inputProcessingFailed("Mandarin G2P produced no phonemes for input '" + std::string(text) +
                                                    "'");
    }
    return output;
}

}  // namespace sonwright
