/*
 * Checks how NeuTtsPrompt turns a speaker reference, a text and an emotion into the ids given to
 * the model, and how it turns generated ids back into speech codes. A small tokenizer file
 * supplies the pieces and special tokens, and speaker files are written to a temporary folder as
 * needed. A prompt frames the transcript and text with special tokens and ends with the speaker's
 * codes, each shifted by the id of <|speech_0|>. The remaining tests cover the limits: prompt
 * length, code range, unknown names and unusable or hostile files.
 */
#include "sonwright/tts/neutts/NeuTtsPrompt.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "sonwright/tts/neutts/NeuTtsBpeTokenizer.hpp"
#include "support/HostileJson.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace neuttsprompttest {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::ElementsAre;
using testsupport::ThrowsKind;
using testsupport::WhatIs;
using PromptError = NeuTtsPrompt::PromptError;
using Kind = PromptError::Kind;
using Ids = std::vector<std::int64_t>;

const std::string space = "\xC4\xA0";  // "Ġ", the byte of a space

// The special ids lie above the 25 vocabulary pieces, which take 0 to 24, and below speech0.
// Speech codes start at 2000, so code 7 is id 2007 and the highest code, 65,535, is id 67,535.
constexpr std::int64_t start = 1000, end = 1001, speechStart = 1002, endOfSpeech = 1003, happy = 1004, speech0 = 2000;

// A vocabulary that tells "world" from " world", with "<|speech_0|>" only in the vocabulary
// and the other special tokens among the added tokens.
Json tokenizerJson(bool withSpeech0 = true) {
    Json vocab = Json::object();
    std::int64_t id = 0;
    for (const std::string& piece : std::vector<std::string>{"H", "e", "l", "o", "w", "r", "d", "D", "n", "t", "A", "'", "\"",
                                                              space, "He", "ll", "Hell", "Hello", space + "w", "or",
                                                              space + "wor", "ld", space + "world", "wor", "world"}) {
        vocab[piece] = id++;
    }
    // Without this entry the tokenizer still loads, but no code can be turned into an id or back.
    if (withSpeech0) vocab["<|speech_0|>"] = speech0;
    Json merges = Json::array({"H e", "l l", "He ll", "Hell o", space + " w", "o r", space + "w or", "l d",
                               space + "wor ld", "w or", "wor ld"});
    Json added = Json::array();
    for (const auto& [content, addedId] : std::vector<std::pair<std::string, std::int64_t>>{
             {"<|TEXT_PROMPT_START|>", start}, {"<|TEXT_PROMPT_END|>", end}, {"<|SPEECH_GENERATION_START|>", speechStart},
             {"<|SPEECH_GENERATION_END|>", endOfSpeech}, {"<|HAPPY|>", happy}}) {
        added.push_back({{"content", content}, {"id", addedId}});
    }
    return {{"model", {{"vocab", vocab}, {"merges", merges}}}, {"added_tokens", added}};
}

class NeuTtsPromptTest : public testing::Test {
protected:
    std::unique_ptr<NeuTtsBpeTokenizer> tokenizer(bool withSpeech0 = true) {
        // The two variants get different file names, so a test can hold both tokenizers at once.
        const auto path = folder_.path() / (withSpeech0 ? "tokenizer.json" : "no-speech.json");
        std::ofstream(path) << tokenizerJson(withSpeech0).dump();
        return std::make_unique<NeuTtsBpeTokenizer>(path);
    }
    std::int64_t id(const std::string& piece) const { return tokenizerJson()["model"]["vocab"][piece].get<std::int64_t>(); }
    fs::path speakerFile(const Json& json) {
        const auto path = folder_.path() / "emily.json";
        // Each call overwrites the same file, so a test must load one speaker file before it
        // writes the next.
        std::ofstream(path) << json.dump();
        return path;
    }

    testsupport::TemporaryDirectory folder_;
};

TEST_F(NeuTtsPromptTest, NeutralJoinsTranscriptAndTextWhileAnEmotionEncodesThemApart) {
    const auto t = tokenizer();
    // The codes 0 and 7 appear at the end of each expected prompt as 2000 and 2007.
    const NeuTtsPrompt::SpeakerReference reference{{0, 7}, "Hello"};
    struct Case {
        const char* name;
        const char* text;
        const char* emotion;
        Ids ids;
    };
    // Neutral encodes "Hello world" as one string, so the second word is the piece with the space
    // in front. An emotion encodes "Hello" and "world" separately, so the plain "world" appears
    // and no space id is added. With an empty text, neutral still joins "Hello" and a space, which
    // leaves the bare space piece. "Don't" stays in single letters because no merge here joins
    // them.
    const std::vector<Case> cases = {
        {"neutral", "world", "neutral", {start, id("Hello"), id(space + "world"), end, speechStart, speech0, speech0 + 7}},
        {"happy", "world", "happy", {start, happy, id("Hello"), id("world"), end, speechStart, speech0, speech0 + 7}},
        {"an empty text", "", "neutral", {start, id("Hello"), id(space), end, speechStart, speech0, speech0 + 7}},
        // Curly quotes and apostrophes straightened, the full-width letter made plain.
        {"clean-up", "\u201CDon\u2019t\u201D \uFF21", "happy",
         {start, happy, id("Hello"), id("\""), id("D"), id("o"), id("n"), id("'"), id("t"), id("\""), id(space), id("A"), end,
          speechStart, speech0, speech0 + 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NeuTtsPrompt::buildIds(*t, c.text, reference, c.emotion), c.ids);
    }
}

TEST_F(NeuTtsPromptTest, PromptsUpTo768IdsPass) {
    const auto t = tokenizer();
    // Three framing ids, "Hello" and " world", and the codes.
    const NeuTtsPrompt::SpeakerReference fits{Ids(763, 1), "Hello"};
    // 3 framing ids, 2 text ids and 763 codes make exactly 768, which is still allowed. One more
    // code gives the 769 named in the message below.
    EXPECT_EQ(NeuTtsPrompt::buildIds(*t, "world", fits, "neutral").size(), 768u);
    const NeuTtsPrompt::SpeakerReference over{Ids(764, 1), "Hello"};
    EXPECT_THAT([&] { NeuTtsPrompt::buildIds(*t, "world", over, "neutral"); },
                ThrowsKind<PromptError>(Kind::promptTooLong, WhatIs("Prompt is 769 tokens; prefill window is 768. Use shorter text.")));
}

TEST_F(NeuTtsPromptTest, RefusalsNameTheEmotionTokenOrCode) {
    const auto t = tokenizer();
    const auto bare = tokenizer(false);
    const NeuTtsPrompt::SpeakerReference reference{{1}, "Hello"};
    // Emotion names are case-sensitive, so "HAPPY" is unknown although "happy" exists.
    EXPECT_THAT([&] { NeuTtsPrompt::buildIds(*t, "world", reference, "HAPPY"); },
                ThrowsKind<PromptError>(Kind::unknownEmotion,
                                        WhatIs("Unknown emotion 'HAPPY'. Available: angry, disgusted, fearful, happy, neutral, sad, surprised")));
    // "sad" is a known emotion, but this tokenizer has no token for it, so the error names the
    // token and not the emotion.
    EXPECT_THAT([&] { NeuTtsPrompt::buildIds(*t, "world", reference, "sad"); },
                ThrowsKind<PromptError>(Kind::missingSpecialToken, WhatIs("Special token <|SAD|> missing from tokenizer vocabulary")));
    EXPECT_THAT([&] { NeuTtsPrompt::buildIds(*bare, "world", reference, "neutral"); },
                ThrowsKind<PromptError>(Kind::missingSpecialToken, WhatIs("Special token <|speech_0|> missing from tokenizer vocabulary")));
    EXPECT_THAT([&] { NeuTtsPrompt::extractCodes(*bare, {1}); }, ThrowsKind<PromptError>(Kind::missingSpecialToken));
    // Codes run from 0 to 65,535, and these two lie just outside either end. The references are
    // built by hand, so buildIds must check the range itself and not rely on the check made when a
    // file is loaded.
    for (const std::int64_t code : {std::int64_t{65'536}, std::int64_t{-1}}) {
        EXPECT_THAT([&] { NeuTtsPrompt::buildIds(*t, "world", {{0, code}}, "neutral"); },
                    ThrowsKind<PromptError>(Kind::invalidSpeakerReference, WhatIs(testing::HasSubstr("code " + std::to_string(code)))));
    }
    EXPECT_EQ(PromptError::unknownSpeaker("anna").what(), std::string("Unknown speaker 'anna'. Available: emily, paul, sophie, steven"));
}

TEST_F(NeuTtsPromptTest, SpeakerFilesAreReadAndUnusableOnesRefusedByName) {
    // The highest code is accepted and an unknown key is ignored.
    EXPECT_EQ(NeuTtsPrompt::SpeakerReference::load(speakerFile({{"text", "Hi."}, {"codes", {3, 65'535}}, {"extra", 1}})),
              (NeuTtsPrompt::SpeakerReference{{3, 65'535}, "Hi."}));
    // In order: a code above the range, one below it, a fraction, no text, no codes, and a root
    // that is not an object.
    const std::vector<Json> unusable = {
        {{"text", "Hi."}, {"codes", {3, 65'536}}},
        {{"text", "Hi."}, {"codes", {-1}}},
        {{"text", "Hi."}, {"codes", {1.5}}},
        {{"codes", {3}}},
        {{"text", "Hi."}},
        Json::array(),
    };
    for (const auto& json : unusable) {
        SCOPED_TRACE(json.dump());
        const auto path = speakerFile(json);
        EXPECT_THAT([&] { NeuTtsPrompt::SpeakerReference::load(path); },
                    ThrowsKind<PromptError>(Kind::invalidSpeakerReference, WhatIs(testing::StartsWith("Speaker reference " + path.string() + " is unusable: "))));
    }
}

TEST_F(NeuTtsPromptTest, HostileSpeakerFilesAreRefusedWithShortMessages) {
    // 70,000 levels go far beyond the limit of 256. The limit also holds under the key "x", which
    // is not used otherwise, so it applies to the whole file.
    const std::string deep = std::string(70'000, '[') + "1" + std::string(70'000, ']');
    const std::string longText(1'000'000, 'x');
    const struct {
        const char* name;
        std::string contents;
        std::string detail;
    } cases[] = {
        // A code nested far past any recursion the process survives.
        {"deep code", R"({"text": "Hi.", "codes": [)" + deep + "]}", "JSON nested deeper than 256 levels"},
        {"deep unknown key", R"({"text": "Hi.", "codes": [1], "x": )" + deep + "}", "JSON nested deeper than 256 levels"},
        // The message shows the start of a wrong code, not all of it.
        {"long string code", R"({"text": "Hi.", "codes": [")" + longText + R"("]})",
         "code \"" + std::string(48, 'x') + "\"… is not an integer"},
        {"array code", R"({"text": "Hi.", "codes": [[1, 2]]})", "code an array of 2 elements is not an integer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = folder_.writeFile(std::string(c.name) + ".json", c.contents);
        // The message starts with the file's path, so just its end is compared with the detail.
        EXPECT_THAT([&] { NeuTtsPrompt::SpeakerReference::load(path); },
                    ThrowsKind<PromptError>(Kind::invalidSpeakerReference, WhatIs(testing::EndsWith(c.detail))));
    }
}

TEST_F(NeuTtsPromptTest, ExtractCodesKeepsOnlyTheSpeechRange) {
    const auto t = tokenizer();
    // Only ids from 2000 to 67,535 are speech. 2005 gives 5 and 67,535 gives 65,535, while the end
    // token 1003, 67,536 and 1999 are dropped without an error.
    EXPECT_THAT(NeuTtsPrompt::extractCodes(*t, {speech0 + 5, endOfSpeech, speech0 + 65'536, speech0 - 1, speech0 + 65'535}),
                ElementsAre(5, 65'535));
    EXPECT_TRUE(NeuTtsPrompt::extractCodes(*t, {}).empty());
}

TEST_F(NeuTtsPromptTest, HostileSpeakerFilesAreRefused) {
    testsupport::expectHostileJsonHandled(
        Json{{"codes", {3, 65'535, 0}}, {"text", "Hi."}},
        [&](const std::string& contents) {
            const auto path = folder_.path() / "emily.json";
            std::ofstream(path, std::ios::trunc) << contents;
            const auto reference = NeuTtsPrompt::SpeakerReference::load(path);
            // The sample file holds three codes, so a file that still loads may give no more than
            // three.
            EXPECT_LE(reference.codes.size(), 3U);
        },
        testsupport::errorOf<PromptError, nlohmann::json::exception>());
}

}  // namespace neuttsprompttest
}  // namespace sonwright
