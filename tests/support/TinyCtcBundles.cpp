/*
 * Writes a two-stage CTC model, mel then encoder, in which one input sample per frame fixes all of
 * that frame's scores, and computes the same scores in C++ for comparison. Both model variants
 * share the mel bundle and differ in the encoder's weights and biases. For the character model,
 * words become frame tokens, frame tokens become samples for the model or rows of expected
 * log-probabilities, and these must follow the same scoring formula as the written weights.
 */
#include "support/TinyCtcBundles.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>

#include "support/BundleWriter.hpp"

namespace testsupport {

namespace {

std::string n(std::int64_t value) { return std::to_string(value); }

constexpr std::int64_t window = TinyCtcBundles::frameSamples * TinyCtcBundles::frames;

// Reshaping the window to [100, 2400] puts each frame's samples in one row, and column 0 is the
// feature. mel_length rounds up: 2401 samples give (2401 + 2399) / 2400 = 2 frames, and 0 samples
// give 0.
void writeMel(const std::filesystem::path& folder) {
    const std::string f = n(TinyCtcBundles::frames);
    const std::string s = n(TinyCtcBundles::frameSamples);
    BundleWriter writer;
    writer.input("audio", "Float32", {window}).input("audio_length", "Int32", {1});
    writer.output("melspectrogram_features", "Float32", {1, 1, TinyCtcBundles::frames}).output("mel_length", "Int32", {1});
    writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [)" + n(window) + R"(]> audio, tensor<int32, [1]> audio_length) {
            tensor<fp32, [)" + f + ", " + s + R"(]> blocks = reshape(shape = tensor<int32, [2]>([)" + f + ", " + s + R"(]), x = audio)[name = string("blocks")];
            tensor<fp32, [)" + f + R"(, 1]> firsts = slice_by_index(begin = tensor<int32, [2]>([0, 0]), end = tensor<int32, [2]>([)" + f + R"(, 1]), x = blocks)[name = string("firsts")];
            tensor<fp32, [1, 1, )" + f + R"(]> melspectrogram_features = reshape(shape = tensor<int32, [3]>([1, 1, )" + f + R"(]), x = firsts)[name = string("melspectrogram_features")];
            tensor<int32, [1]> rounded = add(x = audio_length, y = int32()" + n(TinyCtcBundles::frameSamples - 1) + R"())[name = string("rounded")];
            tensor<int32, [1]> mel_length = floor_div(x = rounded, y = int32()" + s + R"())[name = string("mel_length")];
    } -> (melspectrogram_features, mel_length);
}
)");
    writer.write(folder, "MelSpectrogram");
}

// Raw scores feature x weights + biases, one per token.
void writeEncoder(const std::filesystem::path& folder, const std::vector<float>& weights, const std::vector<float>& biases) {
    const std::string f = n(TinyCtcBundles::frames);
    const auto count = static_cast<std::int64_t>(weights.size());
    const std::string v = n(count);
    BundleWriter writer;
    writer.addWeight("w", "fp32", {1, 1, count}, std::vector<double>(weights.begin(), weights.end()));
    writer.addWeight("b", "fp32", {1, 1, count}, std::vector<double>(biases.begin(), biases.end()));
    writer.input("melspectrogram_features", "Float32", {1, 1, TinyCtcBundles::frames}).input("mel_length", "Int32", {1});
    writer.output("ctc_head_raw_output", "Float32", {1, TinyCtcBundles::frames, count});
    writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, 1, )" + f + R"(]> melspectrogram_features, tensor<int32, [1]> mel_length) {
            tensor<fp32, [1, 1, )" + v + R"(]> w = const()[name = string("w"), val = ${w}];
            tensor<fp32, [1, 1, )" + v + R"(]> b = const()[name = string("b"), val = ${b}];
            tensor<fp32, [1, )" + f + R"(, 1]> column = reshape(shape = tensor<int32, [3]>([1, )" + f + R"(, 1]), x = melspectrogram_features)[name = string("column")];
            tensor<fp32, [1, )" + f + ", " + v + R"(]> scaled = mul(x = column, y = w)[name = string("scaled")];
            tensor<fp32, [1, )" + f + ", " + v + R"(]> ctc_head_raw_output = add(x = scaled, y = b)[name = string("ctc_head_raw_output")];
    } -> (ctc_head_raw_output);
}
)");
    writer.write(folder, "AudioEncoder");
}

// A token one id away scores 4 below the matching one and a token two ids away 16 below.
// characterRows and the written weights both use this value, which keeps them in agreement.
constexpr float characterSharpness = 4.0F;

// Valid for ids 0 to 26 only; the blank has no piece, so callers stop before characterBlankId.
std::string characterPiece(std::int64_t id) {
    if (id == 0) return "\u2581";
    return std::string(1, static_cast<char>('a' + id - 1));
}

}  // namespace

void TinyCtcBundles::write(const std::filesystem::path& folder, bool withVocabulary) {
    std::filesystem::create_directories(folder);
    writeMel(folder);
    writeEncoder(folder, {weights.begin(), weights.end()}, {biases.begin(), biases.end()});
    // The directory has to exist by now, since std::ofstream does not create one. Token 2 gets a
    // score from the encoder but no piece here.
    if (withVocabulary) std::ofstream(folder / "vocab.json") << R"({"0": "\u2581a", "1": "b"})";
}

void TinyCtcBundles::writeCharacterModel(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    writeMel(folder);
    // Scores -s (k - x)² + s x², written as x (2 s k) - s k²: the x² term is the same for
    // every token and cancels in the softmax.
    std::vector<float> w;
    std::vector<float> b;
    // The blank is included, giving 28 columns. For x = 3, token 3 scores 24 x 3 - 36 = 36 while
    // tokens 2 and 4 score 32, the expected gap of 4. A frame of zeros favours token 0, the
    // word-boundary piece, and not the blank.
    for (std::int64_t k = 0; k <= characterBlankId; ++k) {
        w.push_back(2.0F * characterSharpness * static_cast<float>(k));
        b.push_back(-characterSharpness * static_cast<float>(k * k));
    }
    writeEncoder(folder, w, b);
    std::string vocab = "{";
    // This map runs from piece to id, the reverse of vocab.json. 28 lies one past the blank, so
    // "<unk>" collides with no encoder column.
    std::string tokenizerVocab = "{\"<unk>\": 28";
    for (std::int64_t id = 0; id < characterBlankId; ++id) {
        vocab += (id > 0 ? ", " : "") + std::string("\"") + n(id) + "\": \"" + characterPiece(id) + "\"";
        tokenizerVocab += ", \"" + characterPiece(id) + "\": " + n(id);
    }
    std::ofstream(folder / "vocab.json") << vocab << "}";
    std::ofstream(folder / "tokenizer.json") << R"({"model": {"type": "BPE", "vocab": )" << tokenizerVocab
                                             << R"(}, "merges": []}})";
}

std::int64_t TinyCtcBundles::characterId(char character) {
    if (character == ' ') return 0;
    if (character >= 'a' && character <= 'z') return character - 'a' + 1;
    return -1;
}

// The result is not padded to the window: 3 tokens give 7,200 samples with values at 0, 2400 and
// 4800. The values must reach the model unscaled and block-aligned, because the mel model reads
// just the first sample of each block.
std::vector<float> TinyCtcBundles::characterSamples(const std::vector<std::int64_t>& frameTokens) {
    std::vector<float> samples(frameTokens.size() * static_cast<std::size_t>(frameSamples), 0.0F);
    for (std::size_t t = 0; t < frameTokens.size(); ++t) {
        samples[t * static_cast<std::size_t>(frameSamples)] = static_cast<float>(frameTokens[t]);
    }
    return samples;
}

std::vector<std::vector<float>> TinyCtcBundles::characterRows(const std::vector<std::int64_t>& frameTokens) {
    std::vector<std::vector<float>> rows;
    for (const std::int64_t token : frameTokens) {
        std::vector<float> scores;
        for (std::int64_t k = 0; k <= characterBlankId; ++k) {
            scores.push_back(-characterSharpness * static_cast<float>((k - token) * (k - token)));
        }
        // Subtracting the maximum first keeps every exponent at or below 0, so exp cannot
        // overflow. For token 3 the sum is about 1.037, giving token 3 about -0.036 and tokens 2
        // and 4 about -4.036.
        const float maximum = *std::max_element(scores.begin(), scores.end());
        float sum = 0.0F;
        for (const float score : scores) sum += std::exp(score - maximum);
        for (float& score : scores) score = score - maximum - std::log(sum);
        rows.push_back(std::move(scores));
    }
    return rows;
}

TinyCtcBundles::CharacterUtterance TinyCtcBundles::characterUtterance(
    const std::vector<std::pair<std::string, std::string>>& words) {
    CharacterUtterance utterance;
    for (const auto& [written, spoken] : words) {
        const double start = static_cast<double>(utterance.frameTokens.size()) * characterFrameDuration;
        // The blank after each character keeps doubled letters apart, since CTC decoding merges
        // equal neighbouring frames. Three characters take 6 frames, or 0.9 s, and the next word
        // starts there. Spoken characters must be a space or a to z, because characterId's -1
        // would be stored as a token.
        for (const char c : spoken) {
            utterance.frameTokens.push_back(characterId(c));
            utterance.frameTokens.push_back(characterBlankId);
        }
        const double end = static_cast<double>(utterance.frameTokens.size()) * characterFrameDuration;
        if (!utterance.text.empty()) utterance.text += ' ';
        utterance.text += written;
        // This id counts the words written so far; it is not an id of the character model.
        const auto id = static_cast<std::int64_t>(utterance.tokenTimings.size());
        utterance.tokenTimings.push_back({"\u2581" + written, id, start, end, 1.0F});
    }
    return utterance;
}

// These are raw scores without a softmax. Feature 1 gives {1, -0.8, 0.2} and feature 0 gives {0,
// 0.2, -0.3}: token 0 leads above 0.1, token 1 below it, and token 2 never does.
std::vector<float> TinyCtcBundles::scores(float feature) {
    std::vector<float> result;
    for (std::size_t i = 0; i < weights.size(); ++i) result.push_back(feature * weights[i] + biases[i]);
    return result;
}

}  // namespace testsupport
