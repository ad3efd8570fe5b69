/*
 * Turns text of any length into one run of audio samples. initialize loads a model store, reads
 * the character index table from the store's repository folder and builds a synthesizer over both.
 * synthesize then cuts the text into pieces, speaks them one after another and joins the results
 * with silence. cleanup drops the store and the synthesizer, after which initialize can build them
 * afresh. A single mutex is held for the whole of each of these calls, so cleanup waits for a
 * running synthesis to finish.
 */
#include "sonwright/tts/supertonic3/Supertonic3Manager.hpp"

#include <cmath>
#include <exception>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "platform/JsonInput.hpp"
#include "sonwright/shared/JsonNumbers.hpp"
#include "sonwright/tts/supertonic3/Supertonic3Error.hpp"
#include "sonwright/tts/supertonic3/Supertonic3ModelStore.hpp"
#include "sonwright/tts/supertonic3/Supertonic3Synthesizer.hpp"
#include "sonwright/tts/supertonic3/Supertonic3TextChunker.hpp"
#include "sonwright/tts/supertonic3/Supertonic3UnicodeProcessor.hpp"

namespace sonwright {

namespace {

// A value outside the four (read from elsewhere as a raw number) is "unknown".
std::string unitsName(coreml::MLComputeUnits units) {
    for (const auto known : coreml::allComputeUnits) {
        if (known == units) return std::string(coreml::computeUnitsName(units));
    }
    return "unknown";
}

// The whole read sits inside one try block, so a file that will not open, malformed JSON and a bad
// entry all reach the caller as unicodeIndexerLoadFailed with the cause as its message. Table
// order is kept.
std::vector<std::int64_t> readIndexer(const std::filesystem::path& file) {
    try {
        std::ifstream in(file, std::ios::binary);
        if (!in) throw std::runtime_error("cannot open " + file.string());
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (in.bad()) throw std::runtime_error("cannot read " + file.string());
        const auto table = platform::JsonInput::parse(text);
        if (!table.is_array()) throw std::runtime_error("not a JSON array");
        std::vector<std::int64_t> indexer;
        indexer.reserve(table.size());
        for (const auto& entry : table) {
            // Checked, never cast: 1e30 or 2.5 is no index.
            const auto index = JsonNumbers::int64Value(entry);
            if (!index) {
                // indexer.size() counts the entries accepted so far, which is the zero-based
                // position of the failing one: for [5, 7, 2.5] the message names entry 2.
                throw std::runtime_error("entry " + std::to_string(indexer.size()) + " is " +
                                         platform::JsonInput::excerpt(entry) + ", not an integer");
            }
            indexer.push_back(*index);
        }
        return indexer;
    } catch (const std::exception& error) {
        throw Supertonic3Error::unicodeIndexerLoadFailed(error.what());
    }
}

}  // namespace

// Only stores the options; no file is touched until initialize().
Supertonic3Manager::Supertonic3Manager(std::optional<std::filesystem::path> directory,
                                       coreml::MLComputeUnits computeUnits, Supertonic3VectorEstimator vectorEstimator,
                                       Supertonic3LatentSampler::UniformSource uniformSource)
    : directory_(std::move(directory)),
      computeUnits_(computeUnits),
      vectorEstimatorOption_(vectorEstimator),
      uniformSource_(std::move(uniformSource)) {}

// Defined here because the header only forward-declares the store and the synthesizer, and
// unique_ptr needs the complete type to delete its object.
Supertonic3Manager::~Supertonic3Manager() = default;

std::unique_ptr<Supertonic3Manager> Supertonic3Manager::downloadAndCreate(
    std::optional<std::filesystem::path> cacheDirectory, coreml::MLComputeUnits computeUnits,
    Supertonic3VectorEstimator vectorEstimator) {
    auto manager = std::make_unique<Supertonic3Manager>(std::move(cacheDirectory), computeUnits, vectorEstimator);
    manager->initialize();
    return manager;
}

// The store stays in a local variable until the index table and the synthesizer exist. A throw on
// the way therefore leaves both members empty, and a later call starts again from the beginning.
void Supertonic3Manager::initialize() {
    std::lock_guard lock(mutex_);
    // synthesizer_ doubles as the ready flag, read the same way by isAvailable and synthesize.
    if (synthesizer_) return;
    auto store = std::make_shared<Supertonic3ModelStore>(directory_, computeUnits_, vectorEstimatorOption_);
    // Must come before unicodeIndexerURL(), which throws notInitialized until the store knows its
    // repository folder.
    store->loadIfNeeded();
    auto indexer = readIndexer(store->unicodeIndexerURL());
    // uniformSource_ is copied, not moved, so that an initialize() after cleanup() still has it.
    synthesizer_ = std::make_unique<Supertonic3Synthesizer>(store, Supertonic3UnicodeProcessor(std::move(indexer)),
                                                            uniformSource_);
    store_ = std::move(store);
    logger_.info("Supertonic-3 ready (compute units: " + unitsName(computeUnits_) + ")");
}

bool Supertonic3Manager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return synthesizer_ != nullptr;
}

Supertonic3Manager::Result Supertonic3Manager::synthesize(const std::string& text, const std::string& language,
                                                          const Supertonic3VoiceStyle& style, int totalSteps,
                                                          float speed, float silenceDuration) {
    std::lock_guard lock(mutex_);
    if (!synthesizer_) throw Supertonic3Error::notInitialized();
    // Converting a NaN or an infinity to an integer sample count is undefined, so such a value is
    // refused before any text is processed.
    if (!std::isfinite(silenceDuration)) {
        throw Supertonic3Error::inferenceFailed("silence",
                                                "silence duration must be finite, got " + std::to_string(silenceDuration));
    }
    // The model reads at most 128 scalars of processed text: longer chunks are split again so
    // that nothing is cut off.
    std::vector<std::string> chunks;
    for (auto& chunk : Supertonic3TextChunker::chunk(text, Supertonic3Constants::maxChunkLength(language))) {
        for (auto& piece : Supertonic3TextChunker::splitToFit(chunk, language, Supertonic3Constants::textTFixed)) {
            chunks.push_back(std::move(piece));
        }
    }
    if (chunks.empty()) throw Supertonic3Error::emptyText();

    const auto sampleRate = store_->config().ae.sampleRate;
    // The fraction of a sample is dropped: 0.5 s at 44100 Hz gives 22050 zeros per gap.
    const auto silenceCount = static_cast<std::int64_t>(silenceDuration * static_cast<float>(sampleRate));
    Result result;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        auto spoken = synthesizer_->infer(chunks[i], language, style, totalSteps, speed);
        // The first piece starts the result with no silence before it, so n pieces have n − 1
        // gaps. Three pieces of 2 s with 0.5 s of silence report 2 + 2.5 + 2.5 = 7 s. If a later
        // piece throws, the local result is discarded with it.
        if (i == 0) {
            result = {std::move(spoken.samples), spoken.duration};
            continue;
        }
        if (silenceCount > 0) result.samples.insert(result.samples.end(), static_cast<std::size_t>(silenceCount), 0.0F);
        result.samples.insert(result.samples.end(), spoken.samples.begin(), spoken.samples.end());
        result.duration += spoken.duration + silenceDuration;
    }
    return result;
}

void Supertonic3Manager::cleanup() {
    std::lock_guard lock(mutex_);
    // The synthesizer shares ownership of the store, so the models are unloaded explicitly before
    // the two pointers are released. Without an earlier initialize() there is no store and the
    // call changes nothing.
    if (store_) store_->unload();
    store_.reset();
    synthesizer_.reset();
}

}  // namespace sonwright
