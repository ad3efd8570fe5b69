/*
 * Checks how text becomes model input: cleaning it, cutting it into sentences, clauses and words,
 * packing the pieces into chunks under a token budget, and turning tokens and latents into arrays.
 * The splitters are tested alone on small tables, then together through chunkTextWithMetadata, on
 * a worked example and on seeded random texts checked for loss, sentence flags and budget. A
 * shared tokenizer that costs about one token per character lets a budget be read off the length
 * of a text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "coreml/MLMultiArray.hpp"
#include "sonwright/tts/pockettts/PocketTTSError.hpp"
#include "sonwright/tts/pockettts/PocketTtsConstantsBundle.hpp"
#include "sonwright/tts/pockettts/PocketTtsLanguage.hpp"
#include "sonwright/tts/pockettts/PocketTtsSynthesizer.hpp"
#include "sonwright/tts/pockettts/PocketTtsVoiceData.hpp"
#include "sonwright/tts/pockettts/SentencePieceTokenizer.hpp"
#include "support/LogCapture.hpp"
#include "support/SentencePieceModelWriter.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

using testing::ElementsAre;
using testsupport::ThrowsKind;
using testsupport::WhatIs;
using Synth = PocketTtsSynthesizer;
using TextChunk = PocketTtsSynthesizer::TextChunk;
constexpr auto english = PocketTtsLanguage::english;

// One piece per printable ASCII character and the space marker, byte pieces for the rest: a
// text costs about one token per character, so budgets are easy to reason about.
const SentencePieceTokenizer& characterTokenizer() {
    static const SentencePieceTokenizer tokenizer = [] {
        testsupport::SentencePieceModelWriter writer;
        writer.piece("\u2581", -1.0F);
        for (char c = '!'; c <= '~'; ++c) writer.piece(std::string(1, c), -2.0F);
        writer.bytePieces(-5.0F);
        const std::string& model = writer.data();
        return SentencePieceTokenizer(std::as_bytes(std::span(model.data(), model.size())));
    }();
    return tokenizer;
}

// Counts the text exactly as given. A budget for chunking is taken from normalizeText output,
// because the padding and the added full stop cost tokens too.
int tokensOf(const std::string& text) { return static_cast<int>(characterTokenizer().encode(text).size()); }

const std::string eightSpaces(8, ' ');

}  // namespace

// GoogleTest finds PrintTo by argument-dependent lookup in the namespace of the chunk's class. A
// function in the unnamed namespace would not be found that way, so that namespace is closed
// before this one and reopened after it.
void PrintTo(const PocketTtsSynthesizer::TextChunk& chunk, std::ostream* out) {
    *out << '"' << chunk.text << '"' << (chunk.isMidSentence ? " (mid-sentence)" : "");
}

namespace {

TEST(PocketTtsTextPreparation, NormalizeCleansAndShapesSentenceStarts) {
    // The ending follows from the last characters: the comma of "Wait," becomes a full stop, the
    // run ";:" is stripped and replaced by one, "?" stays, and a closing quote still gets a full
    // stop after it. Blank input is no error and yields just the padding.
    const struct {
        const char* input;
        bool isMidSentence;
        PocketTtsLanguage language;
        std::string text;
        // In this table 3 goes with the padded short starts and 1 with everything else. Two words
        // are still padded, five are not.
        int framesAfterEos;
    } cases[] = {
        {"hello world", false, english, eightSpaces + "Hello world.", 3},
        {"one two three four five", false, english, "One two three four five.", 1},
        {"Wait,", false, english, eightSpaces + "Wait.", 3},
        {"a, b;:", false, english, eightSpaces + "A, b.", 3},
        {"Really?", false, english, eightSpaces + "Really?", 3},
        {"  hello,\t\n world  ", true, english, "hello, world", 1},
        {"hi", true, english, "hi", 1},
        {"", false, english, eightSpaces, 3},
        {" \n ", false, english, eightSpaces, 3},
        // Full upper-casing of the first letter; a first character that is no letter stays.
        {"ßtraße", false, english, eightSpaces + "SStraße.", 3},
        {"1 apple", false, english, eightSpaces + "1 apple.", 3},
        // Guillemets and no-break spaces are French only; curly quotes go everywhere.
        {"«bonjour»", false, PocketTtsLanguage::french24L, eightSpaces + "\"bonjour\".", 3},
        {"«hallo»", false, PocketTtsLanguage::german, eightSpaces + "«hallo».", 3},
        {"il dit\u00A0«oui»\u202F!", true, PocketTtsLanguage::french24L, "il dit \"oui\" !", 1},
        {"\u2018hi\u2019 \u201Cthere\u201D", true, PocketTtsLanguage::german, "'hi' \"there\"", 1},
        {"a  \t\n\r b", true, english, "a b", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Synth::normalizeText(c.input, c.isMidSentence, c.language),
                  (Synth::NormalizedText{c.text, c.framesAfterEos}))
            << c.input;
    }
}

TEST(PocketTtsTextPreparation, SentencesEndAtMarksButNotAtAbbreviationsInitialsOrDecimals) {
    // Each mark closes a sentence, so the second "!" of "Hello!!" and the later dots of "Wait..."
    // become sentences of their own. A dot inside 3.50, after a single initial or after a known
    // abbreviation does not, even when a capital follows, as in "etc. And". The abbreviations
    // depend on the language: "Mme." is one in French but ends a sentence in English.
    const struct {
        const char* text;
        PocketTtsLanguage language;
        std::vector<std::string> expected;
    } cases[] = {
        {"Dr. Smith went home. He slept.", english, {"Dr. Smith went home.", "He slept."}},
        {"J. R. Tolkien wrote.", english, {"J. R. Tolkien wrote."}},
        {"It costs 3.50 today.", english, {"It costs 3.50 today."}},
        {"Hello!!", english, {"Hello!", "!"}},
        {"Wait... what", english, {"Wait.", ".", ".", "what"}},
        {"Is it? Yes. ", english, {"Is it?", "Yes."}},
        {"See etc. And more", english, {"See etc. And more"}},
        {"Mme. Curie vint. Fin", PocketTtsLanguage::french24L, {"Mme. Curie vint.", "Fin"}},
        {"Mme. Curie came.", english, {"Mme.", "Curie came."}},
        {"", english, {}},
    };
    for (const auto& [text, language, expected] : cases) {
        EXPECT_EQ(Synth::splitSentences(text, language), expected) << text;
    }
}

TEST(PocketTtsTextPreparation, ClausesEndAtClauseMarksButNotAtThousandsSeparators) {
    EXPECT_THAT(Synth::splitAtClauseBoundaries("1,000 apples, 2 pears"), ElementsAre("1,000 apples,", "2 pears"));
    // No space is needed after a mark, so "c,d" is cut. Spaces at the ends of a clause are
    // dropped, but the one inside "d ," stays.
    EXPECT_THAT(Synth::splitAtClauseBoundaries("a; b: c,d ,"), ElementsAre("a;", "b:", "c,", "d ,"));
    // A comma needs a numeral on both sides to be a separator.
    EXPECT_THAT(Synth::splitAtClauseBoundaries(",5"), ElementsAre(",", "5"));
}

TEST(PocketTtsTextPreparation, WordPackingRebalancesALoneLastWord) {
    const auto& tokenizer = characterTokenizer();
    // Three of the words fit, four do not: greedy packing leaves "ddd" alone, and "ccc" moves
    // over because both halves still fit.
    const int threeWords = tokensOf(Synth::normalizeText("aaa bbb ccc", false, english).text);
    // The budget is exactly the cost of the first three words, so the fourth opens a new chunk.
    // "ccc ddd" is 7 characters against the 11 of the budget text, so the move is allowed.
    EXPECT_THAT(Synth::splitAtWordBoundaries("aaa bbb ccc ddd", tokenizer, threeWords, std::nullopt, english),
                ElementsAre("aaa bbb", "ccc ddd"));
    // No move when the lengthened last chunk would not fit.
    const int longWords = tokensOf(Synth::normalizeText("aaa bbb cccccccccc", false, english).text);
    // "cccccccccc dddddddddd" is 21 characters against the 18 of the budget text, so the last word
    // stays alone.
    EXPECT_THAT(Synth::splitAtWordBoundaries("aaa bbb cccccccccc dddddddddd", tokenizer, longWords, std::nullopt, english),
                ElementsAre("aaa bbb cccccccccc", "dddddddddd"));
    // One word stays whole even when it does not fit; a word too long alone is a chunk of its own.
    EXPECT_THAT(Synth::splitAtWordBoundaries("unsplittable", tokenizer, 1, std::nullopt, english),
                ElementsAre("unsplittable"));
    // With its full stop "a verylongword" is 15 characters, over the limit of 14, and
    // "verylongword b" is just as long, so neither neighbour can join the long word.
    EXPECT_THAT(Synth::splitAtWordBoundaries("a verylongword b", tokenizer, 14, std::nullopt, english),
                ElementsAre("a", "verylongword", "b"));
}

TEST(PocketTtsTextPreparation, ChunksKeepShortTextsWholeAndFlagSentenceContinuations) {
    const auto& tokenizer = characterTokenizer();
    EXPECT_THAT(Synth::chunkTextWithMetadata("  Hello  there. ", tokenizer, 512, 50, std::nullopt, english),
                ElementsAre(TextChunk{"Hello there.", false}));
    // Blank text gives one empty chunk, not an empty list.
    EXPECT_THAT(Synth::chunkTextWithMetadata(" \n\t ", tokenizer, 512, 50, std::nullopt, english),
                ElementsAre(TextChunk{"", false}));

    // The long sentence is cut at its clauses; its first part packs with the sentence before
    // it, its later parts continue it and never join the sentence after it.
    const std::string text = "Hi there. First clause here, second clause here, third clause here. Bye now.";
    // The four-word sample is short enough to be padded, so the budget is about 8 + 25 + 1 = 34
    // tokens. The first chunk has five words and thus no padding: its 28 characters fit.
    const int budget = tokensOf(Synth::normalizeText("First clause here, second", false, english).text);
    const auto chunks = Synth::chunkTextWithMetadata(text, tokenizer, budget, std::nullopt, std::nullopt, english);
    // "second clause here, third clause here." would be 38 characters and is cut. "third clause
    // here. Bye now." would be only 27 and is still cut, because a chunk that continues a sentence
    // must not run into the next one.
    EXPECT_THAT(chunks, ElementsAre(TextChunk{"Hi there. First clause here,", false},
                                    TextChunk{"second clause here,", true}, TextChunk{"third clause here.", true},
                                    TextChunk{"Bye now.", false}));
}

// The non-space characters of a text, in order.
std::string withoutSpaces(const std::string& text) {
    std::string result;
    for (const char c : text) {
        if (c != ' ') result += c;
    }
    return result;
}

TEST(PocketTtsTextPreparation, RandomTextsChunkWithoutLossAndWithinBudget) {
    const auto& tokenizer = characterTokenizer();
    const std::vector<std::string> extras = {",", ".", "!", "?", ";", ":", ""};
    const std::vector<std::string> specials = {"Dr.", "J.", "3.50", "1,000", "etc.", "\u201Cquoted\u201D"};
    // The C++ standard fixes the output of mt19937 for a seed but not that of its distributions,
    // so plain remainders keep the texts the same on every platform.
    std::mt19937 random(63);
    for (int run = 0; run < 150; ++run) {
        std::string text;
        const int words = static_cast<int>(random() % 40);
        for (int w = 0; w < words; ++w) {
            if (random() % 8 == 0) {
                text += specials[random() % specials.size()];
            } else {
                const int length = 1 + static_cast<int>(random() % 9);
                for (int i = 0; i < length; ++i) text += static_cast<char>('a' + random() % 26);
                text += extras[random() % extras.size()];
            }
            text += random() % 10 == 0 ? "  \n" : " ";
        }
        const int maxTokens = 8 + static_cast<int>(random() % 60);
        const auto position = random() % 3 == 0 ? std::optional<int>(static_cast<int>(random() % 470)) : std::nullopt;
        const auto chunks = Synth::chunkTextWithMetadata(text, tokenizer, maxTokens, 50, position, english);
        ASSERT_FALSE(chunks.empty());

        // Nothing lost or reordered.
        std::string all;
        for (const auto& chunk : chunks) all += chunk.text;
        // Cleaned as a continuation, so that no capital, full stop or padding is added that the
        // chunks do not have. Spaces are ignored because cutting drops the one between two chunks.
        const std::string cleaned = Synth::normalizeText(text, true, english).text;
        EXPECT_EQ(withoutSpaces(all), withoutSpaces(cleaned)) << text;

        // A chunk starts a sentence exactly when it is not flagged as a continuation.
        std::vector<std::size_t> sentenceStarts;
        std::size_t offset = 0;
        for (const auto& sentence : Synth::splitSentences(cleaned, english)) {
            // Offsets count non-space bytes, so dropped spaces do not shift them. "Hi there. Bye."
            // gives the starts 0 and 8.
            sentenceStarts.push_back(offset);
            offset += withoutSpaces(sentence).size();
        }
        offset = 0;
        for (const auto& chunk : chunks) {
            const bool startsSentence =
                std::find(sentenceStarts.begin(), sentenceStarts.end(), offset) != sentenceStarts.end();
            // The empty chunk of a blank text is not flagged, yet splitSentences reports no
            // sentence for it, so the comparison would fail.
            if (!chunk.text.empty()) {
                EXPECT_EQ(startsSentence, !chunk.isMidSentence) << chunk.text << " in " << text;
            }
            offset += withoutSpaces(chunk.text).size();

            // Within budget, or one word that could not be split.
            const auto normalized = Synth::normalizeText(chunk.text, chunk.isMidSentence, english).text;
            const int tokens = normalized.empty() ? 0 : tokensOf(normalized);
            // With a voice position, the voice, the chunk's tokens and its estimated frames share
            // 512 cache positions. Position 440 with 20 tokens and one word needs 440 + 20 + 32 =
            // 492 and fits.
            const bool withinBudget =
                tokens <= maxTokens &&
                (!position || *position + tokens + Synth::estimateRequiredCacheFrames(normalized) <= 512);
            EXPECT_TRUE(withinBudget || chunk.text.find(' ') == std::string::npos)
                << chunk.text << " (" << tokens << " tokens of " << maxTokens << ")";
        }
    }
}

TEST(PocketTtsTextPreparation, TokenBudgetLeavesRoomAfterVoiceConditioning) {
    // The room is 512 - 100 - 1 = 411, one position being kept free besides the voice's own. The
    // smaller of that room and the first argument is returned, so 50 stays 50. At 511 the room is
    // 0, which throws.
    EXPECT_EQ(Synth::effectiveMaxTokensPerChunk(512, 100), 411);
    EXPECT_EQ(Synth::effectiveMaxTokensPerChunk(512, 510), 1);
    EXPECT_EQ(Synth::effectiveMaxTokensPerChunk(50, 0), 50);
    const auto failsWith = [](const std::string& message) {
        return ThrowsKind<PocketTTSError>(PocketTTSError::Kind::processingFailed,
                                          WhatIs(testing::StrEq("Processing failed: " + message)));
    };
    EXPECT_THAT([] { Synth::effectiveMaxTokensPerChunk(512, 511); },
                failsWith("PocketTTS voice conditioning uses 511 of 512 cache positions, leaving too little room for "
                          "generation"));
    EXPECT_THAT([] { Synth::effectiveMaxTokensPerChunk(0, 0); },
                failsWith("PocketTTS maxTokensPerChunk must be greater than zero"));
    EXPECT_THAT([] { Synth::effectiveMaxTokensPerChunk(5, -1); },
                failsWith("PocketTTS voice cache position cannot be negative"));
}

TEST(PocketTtsTextPreparation, VoicePositionsAndFrameEstimates) {
    EXPECT_EQ(Synth::voiceCachePosition(PocketTtsVoiceData{}), 0);
    EXPECT_EQ(Synth::voiceCachePosition(PocketTtsVoiceData{.audioPrompt = {}, .promptLength = 125, .cacheSnapshot = {}}),
              126);
    // Each layer has its own position and the largest, 7, wins over cacheSeqLen, which counts only
    // once the layers are gone.
    PocketTtsVoiceCacheSnapshot snapshot{.layers = {{{}, 3}, {{}, 7}, {{}, 5}}, .cacheSeqLen = 2};
    EXPECT_EQ(Synth::voiceCachePosition(PocketTtsVoiceData{.audioPrompt = {}, .promptLength = 0, .cacheSnapshot = snapshot}),
              7);
    snapshot.layers.clear();
    EXPECT_EQ(Synth::voiceCachePosition(PocketTtsVoiceData{.audioPrompt = {}, .promptLength = 0, .cacheSnapshot = snapshot}),
              2);

    // These values fit (2 + words / 2) * 12.5 rounded up: one word gives 31.25, so 32. Tabs,
    // newlines and the ideographic space U+3000 separate words like a space.
    EXPECT_EQ(Synth::estimateRequiredCacheFrames(""), 25);
    EXPECT_EQ(Synth::estimateRequiredCacheFrames("word"), 32);
    EXPECT_EQ(Synth::estimateRequiredCacheFrames(" a\tb\u3000c\n"), 44);  // ceil(3.5 × 12.5)
    // These values fit (2 + words) * 12.5 rounded down: one word gives 37.5, so 37.
    EXPECT_EQ(Synth::estimateMaxFrames(""), 25);
    EXPECT_EQ(Synth::estimateMaxFrames("word"), 37);
    EXPECT_EQ(Synth::estimateMaxFrames(" a  b "), 50);
}

TEST(PocketTtsTextPreparation, EmbeddingClampsOutOfRangeIdsWithAWarningEach) {
    std::vector<float> table(3 * 1024);
    // The integer division fills row r with r + 0.5, so a returned row shows which id it was read
    // from.
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<float>(i / 1024) + 0.5F;
    const PocketTtsConstantsBundle constants{.bosEmbedding = {}, .textEmbedTable = table,
                                             .tokenizer = characterTokenizer(), .bosBeforeVoice = {}};
    testsupport::LogCapture log;
    const auto rows = Synth::embedTokens({-1, 3, 1}, constants);
    ASSERT_EQ(rows.size(), 3u);
    // The table has 3 rows, so valid ids are 0 to 2: -1 is read as row 0 and 3 as row 2.
    EXPECT_EQ(rows[0], std::vector<float>(1024, 0.5F));
    EXPECT_EQ(rows[1], std::vector<float>(1024, 2.5F));
    EXPECT_EQ(rows[2], std::vector<float>(1024, 1.5F));
    EXPECT_TRUE(log.contains("Token ID -1 out of range [0, 3), clamping", "PocketTtsSynthesizer"));
    EXPECT_TRUE(log.contains("Token ID 3 out of range [0, 3), clamping", "PocketTtsSynthesizer"));
    EXPECT_EQ(log.count(), 2u);
    EXPECT_TRUE(Synth::embedTokens({}, constants).empty());
}

TEST(PocketTtsTextPreparation, StepInputArrays) {
    std::vector<float> latent(32);
    for (std::size_t i = 0; i < latent.size(); ++i) latent[i] = static_cast<float>(i);
    latent.push_back(99.0F);  // only the first 32 are taken

    const auto bos = Synth::createBosEmbedding(latent);
    EXPECT_EQ(bos->shape(), (coreml::MLMultiArray::Shape{32}));
    const auto sequence = Synth::createSequenceFromLatent(latent);
    EXPECT_EQ(sequence->shape(), (coreml::MLMultiArray::Shape{1, 1, 32}));
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(bos->dataAs<float>()[i], static_cast<float>(i));
        EXPECT_EQ(sequence->dataAs<float>()[i], static_cast<float>(i));
    }
    const auto nan = Synth::createNaNSequence();
    EXPECT_EQ(nan->shape(), (coreml::MLMultiArray::Shape{1, 1, 32}));
    EXPECT_EQ(nan->dataType(), coreml::MLMultiArrayDataType::float32);
    // Compared by bits, because NaN is unequal to itself and EXPECT_EQ on the floats would fail.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(std::bit_cast<std::uint32_t>(nan->dataAs<float>()[i]), 0x7FC00000u);
    // A short list leaves the rest zero.
    EXPECT_EQ(Synth::createSequenceFromLatent({1.0F})->dataAs<float>()[31], 0.0F);
}

}  // namespace
}  // namespace sonwright
