#include "support/TinySortformerModels.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "coreml/Float16.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "support/BundleWriter.hpp"
#include "support/FunctionModel.hpp"
#include "support/PackageWriter.hpp"

namespace testsupport {

namespace {

using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// A group must be strictly above this level to count as a speaker.
constexpr float silentLevel = -6.0f;  // log-mel of a silent band is about -16.6
constexpr float speaking = 0.95f;
constexpr float quiet = 0.02f;

std::size_t at(std::int64_t i) { return static_cast<std::size_t>(i); }

// Element (0, row, column) of a rank-3 float array.
float element(const MLMultiArray& array, std::int64_t row, std::int64_t column) {
    // Steps come from the array's strides rather than its shape, so rows that are padded in
    // storage are still read correctly.
    const auto& strides = array.strides();
    return array.dataAs<float>()[row * strides[1] + column * strides[2]];
}

std::int32_t firstInt(const MLMultiArray& array) {
    return array.dataAs<std::int32_t>()[array.storageOffset(std::int64_t{0})];
}

// Probabilities and group energies of one encoder frame from the mean log-mel of each band.
void describeFrame(const std::vector<float>& bandMeans, bool any, float* probabilities, float* energies) {
    // Starting `best` at the threshold makes one comparison serve both tests: a group must beat
    // silence and every group before it. If none does, `loudest` stays -1, matches no k, and all
    // four probabilities are quiet. On a tie the lower group wins.
    int loudest = -1;
    float best = silentLevel;
    for (int group = 0; group < 4; ++group) {
        const auto first = bandMeans.begin() + group * 32;
        // The peak band stands for the group, so a pure tone that fills only a few of the 32 bands
        // is not averaged away. A frame without valid mel gets -20, below the silence threshold.
        // Peaks of -1, -3, -16 and -16 give 0.95, 0.02, 0.02 and 0.02.
        const float energy = any ? *std::max_element(first, first + 32) : -20.0f;
        if (energies) energies[group] = energy;
        if (energy > best) {
            best = energy;
            loudest = group;
        }
    }
    for (int k = 0; k < 4; ++k) probabilities[k] = k == loudest ? speaking : quiet;
}

// The detector over `frames` encoder frames of a mel whose value (band b, mel frame m) is
// `mel(b, m)`, of which `validFrames` mel frames are valid. Per frame: 4 probabilities, then
// (when `energies` is wanted) 4 energies.
template <typename Mel>
std::vector<float> detect(const Mel& mel, std::int64_t frames, std::int64_t validFrames, bool withEnergies) {
    // With energies, a row is a whole embedding: probabilities in columns 0 to 3, energies in 4 to
    // 7, zeros after that. makeStreamingModel steps through these rows by a literal 512, so the
    // width must stay equal to it.
    const int width = withEnergies ? TinySortformerModels::embeddingDims : 4;
    std::vector<float> out(at(frames * width), 0.0f);
    std::vector<float> means(TinySortformerModels::melFeatures);
    for (std::int64_t t = 0; t < frames; ++t) {
        const std::int64_t first = t * 8;
        // Encoder frame t covers mel frames 8t to 8t + 7, cut at the valid length. With 20 valid
        // frames, frame 2 averages 16 to 19, and frame 3 would start at 24 and so takes none.
        const std::int64_t last = std::min(first + 8, validFrames);
        std::fill(means.begin(), means.end(), 0.0f);
        for (std::int64_t m = first; m < last; ++m) {
            for (int b = 0; b < TinySortformerModels::melFeatures; ++b) means[at(b)] += mel(b, m);
        }
        // An empty frame leaves its means at 0, which is above the silence threshold, so it must
        // be flagged or it would be reported as speech.
        const bool any = last > first;
        if (any) {
            // The divisor is the number of frames added, not 8. Four frames at -10 divided by 8
            // would give -5, which passes the -6 threshold and turns silence into a speaker.
            for (auto& mean : means) mean /= static_cast<float>(last - first);
        }
        float* row = out.data() + t * width;
        describeFrame(means, any, row, withEnergies ? row + 4 : nullptr);
    }
    return out;
}

// The product of `shape` must equal the number of values, as they are copied in one run from the
// start of the storage.
std::shared_ptr<MLMultiArray> floatArray(coreml::MLMultiArray::Shape shape, const std::vector<float>& values) {
    auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32);
    std::copy(values.begin(), values.end(), array->dataAs<float>());
    return array;
}

// Gives the inside of a bracketed list, for example "1, 6, 512", which serves both tensor types
// and integer constants in the program texts.
std::string dims(const std::vector<std::int64_t>& shape) {
    std::string text;
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i > 0 ? ", " : "") + std::to_string(shape[i]);
    return text;
}

// The streaming program over `geometry`; `embeddingType` is "fp32" or "fp16".
std::string streamingProgram(const TinySortformerModels::Geometry& g, bool float16Embeddings) {
    // The chunk must be a multiple of 8 mel frames, because the program reshapes it to [1, t, 8,
    // 128]: 48 mel frames make t = 6, while 50 would not fit the reshape.
    const auto m = g.chunkMelFrames();
    const auto t = m / 8;
    const auto rows = g.spkcacheLen + g.fifoLen + t;
    const std::string chunkShape = dims({1, m, 128});
    const std::string embsName = float16Embeddings ? "chunk_pre_encoder_embs_out" : "chunk_pre_encoder_embs";
    // Four copies of the 128 band means side by side fill the 512 embedding columns, so columns 0
    // to 3 are the means of bands 0 to 3.
    std::string embs = "            tensor<fp32, [" + dims({1, t, 512}) + "]> " +
                       (float16Embeddings ? std::string("wide") : embsName) +
                       " = concat(axis = int32(2), interleave = bool(false), values = (pooled, pooled, pooled, pooled))"
                       "[name = string(\"embs\")];\n";
    if (float16Embeddings) {
        embs += "            tensor<fp16, [" + dims({1, t, 512}) + "]> " + embsName +
                " = cast(dtype = string(\"fp16\"), x = wide)[name = string(\"narrow\")];\n";
    }
    // The predictions are sliced from the 32-bit value even when the output is narrowed to 16
    // bits, so the chunk's own scores do not depend on the output precision.
    const std::string wide = float16Embeddings ? "wide" : embsName;
    // Columns 0 to 3 of cache, FIFO and chunk rows are stacked in that order and passed through a
    // sigmoid, so a chunk row fed back as cache scores as it did before, up to the embedding's
    // precision. The output has a fixed row count: the cache and FIFO lengths are not read, and
    // unfilled rows are scored too. The chunk length is rounded up to encoder frames: 17 gives (17
    // + 7) / 8 = 3.
    return R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [)" + chunkShape + R"(]> chunk, tensor<int32, [1]> chunk_lengths, tensor<fp32, [)" +
           dims({1, g.spkcacheLen, 512}) + R"(]> spkcache, tensor<int32, [1]> spkcache_lengths, tensor<fp32, [)" +
           dims({1, g.fifoLen, 512}) + R"(]> fifo, tensor<int32, [1]> fifo_lengths) {
            tensor<fp32, [)" + dims({1, t, 8, 128}) + R"(]> frames = reshape(shape = tensor<int32, [4]>([)" +
           dims({1, t, 8, 128}) + R"(]), x = chunk)[name = string("frames")];
            tensor<fp32, [)" + dims({1, t, 128}) + R"(]> pooled = reduce_mean(axes = tensor<int32, [1]>([2]), keep_dims = bool(false), x = frames)[name = string("pooled")];
)" + embs + R"(            tensor<fp32, [)" + dims({1, g.spkcacheLen, 4}) + R"(]> cacheHead = slice_by_index(begin = tensor<int32, [3]>([0, 0, 0]), end = tensor<int32, [3]>([)" +
           dims({1, g.spkcacheLen, 4}) + R"(]), x = spkcache)[name = string("cacheHead")];
            tensor<fp32, [)" + dims({1, g.fifoLen, 4}) + R"(]> fifoHead = slice_by_index(begin = tensor<int32, [3]>([0, 0, 0]), end = tensor<int32, [3]>([)" +
           dims({1, g.fifoLen, 4}) + R"(]), x = fifo)[name = string("fifoHead")];
            tensor<fp32, [)" + dims({1, t, 4}) + R"(]> chunkHead = slice_by_index(begin = tensor<int32, [3]>([0, 0, 0]), end = tensor<int32, [3]>([)" +
           dims({1, t, 4}) + R"(]), x = )" + wide + R"()[name = string("chunkHead")];
            tensor<fp32, [)" + dims({1, rows, 4}) + R"(]> logits = concat(axis = int32(1), interleave = bool(false), values = (cacheHead, fifoHead, chunkHead))[name = string("logits")];
            tensor<fp32, [)" + dims({1, rows, 4}) + R"(]> speaker_preds = sigmoid(x = logits)[name = string("speaker_preds")];
            tensor<int32, [1]> padded = add(x = chunk_lengths, y = int32(7))[name = string("padded")];
            tensor<int32, [1]> chunk_pre_encoder_lengths = floor_div(x = padded, y = int32(8))[name = string("lengths")];
    } -> (speaker_preds, )" + embsName + R"(, chunk_pre_encoder_lengths);
}
)";
}

// A template, so that the bundle and package writers share one description. Names, types and
// shapes here must match the signature and return list built by streamingProgram.
template <typename Writer>
void describeStreaming(Writer& writer, const TinySortformerModels::Geometry& g, bool float16Embeddings) {
    const auto t = g.chunkMelFrames() / 8;
    writer.input("chunk", "Float32", {1, g.chunkMelFrames(), 128})
        .input("chunk_lengths", "Int32", {1})
        .input("spkcache", "Float32", {1, g.spkcacheLen, 512})
        .input("spkcache_lengths", "Int32", {1})
        .input("fifo", "Float32", {1, g.fifoLen, 512})
        .input("fifo_lengths", "Int32", {1})
        .output("speaker_preds", "Float32", {1, g.spkcacheLen + g.fifoLen + t, 4})
        .output(float16Embeddings ? "chunk_pre_encoder_embs_out" : "chunk_pre_encoder_embs",
                float16Embeddings ? "Float16" : "Float32", {1, t, 512})
        .output("chunk_pre_encoder_lengths", "Int32", {1});
    writer.program(streamingProgram(g, float16Embeddings));
}

}  // namespace

// Gives the geometry as decimal strings; the streaming writers store these pairs as user-defined
// metadata.
std::map<std::string, std::string> SortformerTestGeometry::metadata() const {
    return {{"chunk_len", std::to_string(chunkLen)},
            {"chunk_left_context", std::to_string(chunkLeftContext)},
            {"chunk_right_context", std::to_string(chunkRightContext)},
            {"fifo_len", std::to_string(fifoLen)},
            {"spkcache_len", std::to_string(spkcacheLen)}};
}

double TinySortformerModels::voiceFrequency(std::int64_t slot) {
    // describeFrame names a slot only if its tone peaks inside that slot's group of 32 mel bands,
    // so a changed frequency has to be checked against the filter bank in use. Slots outside 0 to
    // 3 are clamped: -1 gives 400 Hz and 7 gives 5600 Hz.
    static constexpr double frequencies[4] = {400.0, 1200.0, 2800.0, 5600.0};
    return frequencies[at(std::clamp<std::int64_t>(slot, 0, 3))];
}

std::vector<float> TinySortformerModels::voice(std::int64_t slot, double seconds, double sampleRate) {
    // A fractional sample count is cut off; 0.5 s at 16,000 Hz gives 8,000 samples. The rate must
    // exceed twice the tone's frequency, so slot 3 needs more than 11,200 Hz, or the tone folds
    // down to a lower one.
    std::vector<float> samples(at(static_cast<std::int64_t>(seconds * sampleRate)));
    const double step = 2.0 * std::numbers::pi * voiceFrequency(slot) / sampleRate;
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.5f * static_cast<float>(std::sin(step * double(i)));
    return samples;
}

std::vector<float> TinySortformerModels::silence(double seconds, double sampleRate) {
    return std::vector<float>(at(static_cast<std::int64_t>(seconds * sampleRate)), 0.0f);
}

std::shared_ptr<coreml::MLModel> TinySortformerModels::makeStreamingModel(const StreamingOptions& options,
                                                                          std::shared_ptr<Controls> controls) {
    // The function below dereferences `controls` on every step, so a default is made when the
    // caller passes none. Otherwise caller and model share one object, and changes made between
    // steps take effect.
    if (!controls) controls = std::make_shared<Controls>();
    const auto& g = options.geometry;
    const auto chunkFrames = g.chunkMelFrames() / 8;
    coreml::MLModelDescription description;
    description.inputs = {arrayFeature("chunk", {1, g.chunkMelFrames(), 128}),
                          arrayFeature("chunk_lengths", {1}, MLMultiArrayDataType::int32),
                          arrayFeature("spkcache", {1, g.spkcacheLen, 512}),
                          arrayFeature("spkcache_lengths", {1}, MLMultiArrayDataType::int32),
                          arrayFeature("fifo", {1, g.fifoLen, 512}),
                          arrayFeature("fifo_lengths", {1}, MLMultiArrayDataType::int32)};
    // 16-bit embeddings put the suffix on the embeddings' name alone; `outSuffix` puts it on all
    // three outputs.
    const std::string suffix = options.outSuffix || options.float16Embeddings ? "_out" : "";
    const std::string predsName = "speaker_preds" + std::string(options.outSuffix ? "_out" : "");
    const std::string lengthsName = "chunk_pre_encoder_lengths" + std::string(options.outSuffix ? "_out" : "");
    const std::string embsName = "chunk_pre_encoder_embs" + suffix;
    description.outputs = {arrayFeature(predsName, {}), arrayFeature(lengthsName, {1}, MLMultiArrayDataType::int32),
                           arrayFeature(embsName, {})};
    description.creatorDefinedMetadata = options.metadata;
    const auto omitted = options.omittedOutputs;
    const bool float16 = options.float16Embeddings;

    // Capturing by value copies the geometry behind the reference `g` as well, so the model does
    // not depend on `options` staying alive.
    auto function = [=](const coreml::MLFeatureProvider& inputs, coreml::MLState*) {
        // Steps count from 0. The callback runs before the truncation and length controls are
        // read, so it can still set them for the step it is told about.
        const auto step = controls->steps.fetch_add(1);
        if (controls->onStep) controls->onStep(step);
        const auto chunk = inputs.multiArray("chunk");
        const std::int64_t melLength = std::clamp<std::int64_t>(firstInt(*inputs.multiArray("chunk_lengths")), 0,
                                                                g.chunkMelFrames());
        // A started block of eight counts as a frame: 17 mel frames give 3. The upper limit
        // matters when the chunk is not a multiple of 8: for 20 mel frames the rounding gives 3,
        // but the chunk has only 2 whole frames.
        const std::int64_t frames = std::min<std::int64_t>((melLength + 7) / 8, chunkFrames);
        const auto embeddings = detect([&](int b, std::int64_t m) { return element(*chunk, m, b); }, frames, melLength,
                                       true);

        // Packed predictions: the cache and FIFO frames read back from their embeddings.
        std::vector<float> preds;
        for (const char* name : {"spkcache", "fifo"}) {
            const auto array = inputs.multiArray(name);
            // Only the filled rows are read, so with 3 cache rows, 2 FIFO rows and 6 chunk frames
            // the result has 11 rows and no padding between the parts. A length outside the array
            // is clamped to it.
            const auto rows = std::clamp<std::int64_t>(firstInt(*inputs.multiArray(std::string(name) + "_lengths")),
                                                       0, array->shape()[1]);
            for (std::int64_t r = 0; r < rows; ++r) {
                for (int k = 0; k < 4; ++k) preds.push_back(element(*array, r, k));
            }
        }
        for (std::int64_t t = 0; t < frames; ++t) {
            preds.insert(preds.end(), embeddings.begin() + t * 512, embeddings.begin() + t * 512 + 4);
        }
        // The exchange resets the request, so it affects a single step. It counts values, not
        // frames: dropping 3 of 44 leaves 41, which no longer divides into rows of 4, hence the
        // flat shape below. The minimum keeps the subtraction from wrapping when more is dropped
        // than exists.
        const int drop = controls->truncateNextPredictions.exchange(0);
        preds.resize(preds.size() - std::min<std::size_t>(preds.size(), at(drop)));

        coreml::MLDictionaryFeatureProvider::Dictionary out;
        const auto predFrames = static_cast<std::int64_t>(preds.size()) / 4;
        out.emplace(predsName, MLFeatureValue::fromMultiArray(
                                   drop > 0 ? floatArray({static_cast<std::int64_t>(preds.size())}, preds)
                                            : floatArray({1, predFrames, 4}, preds)));
        if (float16) {
            auto narrow = MLMultiArray::make({1, frames, 512}, MLMultiArrayDataType::float16);
            auto* data = narrow->dataAs<coreml::Float16>();
            for (std::size_t i = 0; i < embeddings.size(); ++i) data[i] = coreml::Float16::fromFloat(embeddings[i]);
            out.emplace(embsName, MLFeatureValue::fromMultiArray(narrow));
        } else {
            out.emplace(embsName, MLFeatureValue::fromMultiArray(floatArray({1, frames, 512}, embeddings)));
        }
        auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
        // An override changes only the reported length; the embeddings keep their real row count.
        // Unlike the truncation, it stays in force on later steps.
        length->dataAs<std::int32_t>()[0] = controls->lengthOverride.value_or(static_cast<std::int32_t>(frames));
        out.emplace(lengthsName, MLFeatureValue::fromMultiArray(length));
        // Names must be given with their suffix, as an unknown name is ignored. The description
        // still lists an omitted output, so the model declares something it does not deliver.
        for (const auto& name : omitted) out.erase(name);
        return out;
    };
    return makeFunctionModel(std::move(description), std::move(function));
}

std::vector<float> TinySortformerModels::detectVoices(const std::vector<float>& bandMajorMel, std::int64_t frames,
                                                      std::int32_t validFrames) {
    // The mel lies band after band, so its size gives the frames per band: 393,216 values / 128 =
    // 3,072, and band 2, frame 10 is at 2 × 3,072 + 10 = 6,154. `validFrames` must not exceed this
    // span, or reads would run into the next band.
    const std::int64_t span = static_cast<std::int64_t>(bandMajorMel.size()) / melFeatures;
    return detect([&](int b, std::int64_t m) { return bandMajorMel[at(b * span + m)]; }, frames, validFrames, false);
}

std::shared_ptr<coreml::MLModel> TinySortformerModels::makeOfflineModel(OfflinePredict predict) {
    coreml::MLModelDescription description;
    description.inputs = {arrayFeature("mel", {1, 128, 3072}), arrayFeature("mel_length", {1}, MLMultiArrayDataType::int32)};
    description.outputs = {arrayFeature("speaker_preds", {1, 384, 4})};
    // An atomic cannot be copied, so the counter is held by pointer; copies of the function then
    // go on counting together.
    auto windows = std::make_shared<std::atomic<std::int64_t>>(0);
    auto function = [predict = std::move(predict), windows](const coreml::MLFeatureProvider& inputs, coreml::MLState*) {
        const auto mel = inputs.multiArray("mel");
        // Repacks the input without stride gaps, band after band, which is the layout detectVoices
        // expects, so `predict` can pass it straight on.
        std::vector<float> values(at(mel->count()));
        for (std::int64_t b = 0; b < 128; ++b) {
            for (std::int64_t t = 0; t < 3072; ++t) values[at(b * 3072 + t)] = element(*mel, b, t);
        }
        const auto result = predict(values, firstInt(*inputs.multiArray("mel_length")), windows->fetch_add(1));
        coreml::MLDictionaryFeatureProvider::Dictionary out;
        // The result goes out flat, at whatever length `predict` returned, although the
        // description declares [1, 384, 4]. A callback can therefore return fewer values than a
        // full window.
        out.emplace("speaker_preds", MLFeatureValue::fromMultiArray(
                                         floatArray({static_cast<std::int64_t>(result.size())}, result)));
        return out;
    };
    return makeFunctionModel(std::move(description), std::move(function));
}

std::filesystem::path TinySortformerModels::writeStreamingBundle(
    const std::filesystem::path& folder, const std::string& name, const Geometry& geometry,
    std::optional<std::map<std::string, std::string>> metadata, bool float16Embeddings) {
    BundleWriter writer;
    describeStreaming(writer, geometry, float16Embeddings);
    // Without a map the geometry describes itself; an empty map is a choice of its own and writes
    // no metadata at all.
    for (const auto& [key, value] : metadata.value_or(geometry.metadata())) writer.userDefined(key, value);
    std::filesystem::create_directories(folder);
    return writer.write(folder, name);
}

std::filesystem::path TinySortformerModels::writeStreamingPackage(const std::filesystem::path& folder,
                                                                  const std::string& name, const Geometry& geometry) {
    PackageWriter writer;
    // Packages always carry 32-bit embeddings and the geometry's own metadata.
    describeStreaming(writer, geometry, false);
    for (const auto& [key, value] : geometry.metadata()) writer.userDefined(key, value);
    std::filesystem::create_directories(folder);
    return writer.write(folder, name);
}

std::filesystem::path TinySortformerModels::writeOfflineBundle(const std::filesystem::path& folder,
                                                               const std::string& name) {
    BundleWriter writer;
    writer.input("mel", "Float32", {1, 128, 3072}).input("mel_length", "Int32", {1});
    writer.output("speaker_preds", "Float32", {1, 384, 4});
    // Time is the last axis here, so 3,072 mel frames split into 384 blocks of 8 and are averaged.
    // Bands 0 to 3 act as the four speakers' logits: a mean of 0 gives 0.5, and 3 gives about
    // 0.95. The transpose puts frames before speakers. `mel_length` is not read, so padded frames
    // are scored like the rest.
    writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, 128, 3072]> mel, tensor<int32, [1]> mel_length) {
            tensor<fp32, [1, 128, 384, 8]> frames = reshape(shape = tensor<int32, [4]>([1, 128, 384, 8]), x = mel)[name = string("frames")];
            tensor<fp32, [1, 128, 384]> pooled = reduce_mean(axes = tensor<int32, [1]>([3]), keep_dims = bool(false), x = frames)[name = string("pooled")];
            tensor<fp32, [1, 4, 384]> head = slice_by_index(begin = tensor<int32, [3]>([0, 0, 0]), end = tensor<int32, [3]>([1, 4, 384]), x = pooled)[name = string("head")];
            tensor<fp32, [1, 384, 4]> rows = transpose(perm = tensor<int32, [3]>([0, 2, 1]), x = head)[name = string("rows")];
            tensor<fp32, [1, 384, 4]> speaker_preds = sigmoid(x = rows)[name = string("speaker_preds")];
    } -> (speaker_preds);
}
)");
    std::filesystem::create_directories(folder);
    return writer.write(folder, name);
}

}  // namespace testsupport
