/*
 * Supplies the presets, derived sample counts, range checks and JSON form of the offline
 * diarization settings. A configuration starts from defaultConfig() or fromFlat(), may be adjusted
 * through its fields or the copying withSpeakers calls, and is checked when the caller runs
 * validate(); building or changing it checks nothing. The sample counts therefore tolerate
 * unvalidated values and fall back to 0 for the window and 1 for the step. Failures leave as
 * OfflineDiarizationError, with out-of-range numbers mostly quoted in the message.
 */
#include "sonwright/diarizer/offline/OfflineDiarizerConfig.hpp"

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "sonwright/diarizer/offline/OfflineDiarizationError.hpp"
#include "sonwright/shared/NumberText.hpp"

namespace sonwright {

namespace {

// 2^63 as a double: products at or past it do not fit a signed 64-bit integer.
constexpr double int64Limit = 9223372036854775808.0;

// Truncation toward zero of a product, or nothing when it is not finite or past the range.
std::optional<std::int64_t> truncated(double value) {
    // Must come before the cast, because converting a double that is NaN or out of range to an
    // integer is undefined behaviour. The bounds are uneven on purpose: -2^63 is itself a valid
    // 64-bit value, while 2^63 is one past the largest.
    if (!std::isfinite(value) || value >= int64Limit || value < -int64Limit) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

std::string number(double value) { return NumberText::shortest(value); }
// A separate overload keeps a float setting from being widened before it is formatted; as a
// double, 0.1f is about 0.10000000149, which is not what the user typed.
std::string number(float value) { return NumberText::shortest(value); }

// Callers state the condition that must hold, not the one that fails. Comparisons with NaN are
// false, so NaN is rejected here, whereas a test such as "threshold <= 0" would let it through.
// The message argument is built before the call even when the check passes, so it has to be
// formattable for any value.
void require(bool holds, const std::string& message) {
    if (!holds) throw OfflineDiarizationError::invalidConfiguration(message);
}

// Writes an absent value as an explicit null instead of dropping the key, so the logged object has
// the same keys for every configuration.
template <typename Value>
void optionalToJson(nlohmann::ordered_json& json, const char* key, const std::optional<Value>& value) {
    if (value) {
        json[key] = *value;
    } else {
        json[key] = nullptr;
    }
}

}  // namespace

// Here and in the presets below, the values come from the member defaults in the header, so
// changing a default changes the preset. The function-local static is built once, on first use,
// with thread-safe initialization, and the returned reference stays valid until program exit.
const OfflineDiarizerConfig::Segmentation& OfflineDiarizerConfig::Segmentation::community() {
    static const Segmentation preset{};
    return preset;
}
const OfflineDiarizerConfig::Embedding& OfflineDiarizerConfig::Embedding::community() {
    static const Embedding preset{};
    return preset;
}
const OfflineDiarizerConfig::Clustering& OfflineDiarizerConfig::Clustering::community() {
    static const Clustering preset{};
    return preset;
}
const OfflineDiarizerConfig::VBx& OfflineDiarizerConfig::VBx::community() {
    static const VBx preset{};
    return preset;
}
const OfflineDiarizerConfig::PostProcessing& OfflineDiarizerConfig::PostProcessing::community() {
    static const PostProcessing preset{};
    return preset;
}
const OfflineDiarizerConfig::ZeroVoteReembed& OfflineDiarizerConfig::ZeroVoteReembed::disabled() {
    static const ZeroVoteReembed preset{};
    return preset;
}
const OfflineDiarizerConfig::Export& OfflineDiarizerConfig::Export::none() {
    static const Export preset{};
    return preset;
}

const OfflineDiarizerConfig& OfflineDiarizerConfig::defaultConfig() {
    // Designated initializers must follow the declaration order of the members, so reordering the
    // groups in the header means reordering them here.
    static const OfflineDiarizerConfig config{
        .segmentation = Segmentation::community(),
        .embedding = Embedding::community(),
        .clustering = Clustering::community(),
        .vbx = VBx::community(),
        .postProcessing = PostProcessing::community(),
        .zeroVoteReembed = ZeroVoteReembed::disabled(),
        .exportSettings = Export::none(),
        .exposeChunkEmbeddings = false,
    };
    return config;
}

// Fields not named in the braces keep their member defaults, which is how the speaker counts stay
// empty and constrained assignment stays on. FlatParameters repeats the nested defaults by hand;
// the two sets must be changed together for fromFlat({}) to keep equalling defaultConfig().
OfflineDiarizerConfig OfflineDiarizerConfig::fromFlat(const FlatParameters& p) {
    return {
        .segmentation = {.windowDurationSeconds = p.windowDuration,
                         .sampleRate = p.sampleRate,
                         .minDurationOn = p.segmentationMinDurationOn,
                         .minDurationOff = p.segmentationMinDurationOff,
                         .stepRatio = p.segmentationStepRatio,
                         .speechOnsetThreshold = p.speechOnsetThreshold,
                         .speechOffsetThreshold = p.speechOffsetThreshold},
        .embedding = {.batchSize = p.embeddingBatchSize,
                      .excludeOverlap = p.embeddingExcludeOverlap,
                      .minSegmentDurationSeconds = p.minSegmentDuration,
                      .skipStrategy = p.embeddingSkipStrategy},
        .clustering = {.threshold = p.clusteringThreshold, .warmStartFa = p.Fa, .warmStartFb = p.Fb},
        .vbx = {.maxIterations = p.maxVBxIterations, .convergenceTolerance = p.convergenceTolerance},
        .postProcessing = {.minGapDurationSeconds = p.minGapDuration, .exclusiveSegments = p.exclusiveSegments},
        .zeroVoteReembed = ZeroVoteReembed::disabled(),
        .exportSettings = {.embeddingsPath = p.embeddingExportPath},
        .exposeChunkEmbeddings = false,
    };
}

std::int64_t OfflineDiarizerConfig::samplesPerWindow() const {
    // A fractional product loses its fraction: 0.5 s at 11025 Hz is 5512.5, giving 5512 samples.
    return truncated(segmentation.windowDurationSeconds * static_cast<double>(segmentation.sampleRate)).value_or(0);
}

std::int64_t OfflineDiarizerConfig::samplesPerStep() const {
    // Starts from the already truncated window, not from the raw duration: a 5512-sample window at
    // ratio 0.2 gives 1102.4, so 1102. The floor of 1 also covers a zero window or a negative
    // ratio, so code advancing by this step moves forward.
    const auto step = truncated(segmentation.stepRatio * static_cast<double>(samplesPerWindow()));
    return std::max<std::int64_t>(1, step.value_or(1));
}

// Checks run top to bottom and the first failure throws, so the order decides which error a caller
// sees when several settings are wrong, and later checks may rely on earlier ones.
void OfflineDiarizerConfig::validate() const {
    const auto& c = clustering;
    const auto& s = segmentation;
    require(c.threshold > 0.0 && c.threshold <= 2.0,
            "clustering.threshold must be within (0, 2], got " + number(c.threshold));
    require(c.warmStartFa > 0.0 && c.warmStartFb > 0.0, "clustering warm-start Fa/Fb must be positive (Fa=" +
                                                            number(c.warmStartFa) + ", Fb=" + number(c.warmStartFb) +
                                                            ")");
    require(s.windowDurationSeconds > 0.0,
            "segmentation.windowDurationSeconds must be positive, got " + number(s.windowDurationSeconds));
    require(s.sampleRate >= 1, "sampleRate must be positive");
    require(s.stepRatio > 0.0 && s.stepRatio <= 1.0,
            "segmentation.stepRatio must be within (0, 1], got " + number(s.stepRatio));
    // Every stage sizes its arrays in whole windows: the window must be a real, modest count.
    const double windowSamples = s.windowDurationSeconds * static_cast<double>(s.sampleRate);
    // Tests the untruncated product against bounds that match truncation: 57,600,000.9 samples
    // still truncates to the maximum of 57,600,000 and passes, while 57,600,001 is refused. Below
    // 1.0 the window would truncate to 0 samples. An infinite duration gets past the positive
    // check above and is stopped by the upper bound here.
    require(windowSamples >= 1.0 && windowSamples < static_cast<double>(maxSamplesPerWindow + 1),
            "segmentation window of " + number(s.windowDurationSeconds) + " s at " + std::to_string(s.sampleRate) +
                " Hz gives " + number(windowSamples) + " samples per window; allowed 1 to " +
                std::to_string(maxSamplesPerWindow));
    // Thrown directly instead of through require(), which raises invalidConfiguration; batch size
    // has its own kind.
    if (embedding.batchSize < 1) throw OfflineDiarizationError::invalidBatchSize("embeddingBatchSize must be > 0");
    if (embedding.batchSize > 32) {
        throw OfflineDiarizationError::invalidBatchSize("embeddingBatchSize must be <= 32 to fit PLDA batch limits");
    }
    require(vbx.maxIterations >= 1, "maxVBxIterations must be > 0, got " + std::to_string(vbx.maxIterations));
    require(vbx.convergenceTolerance > 0.0, "convergenceTolerance must be positive");
    require(embedding.minSegmentDurationSeconds >= 0.0, "embedding.minSegmentDuration must be >= 0");
    require(postProcessing.minGapDurationSeconds >= 0.0, "minGapDuration must be >= 0");
    require(zeroVoteReembed.minDurationSeconds >= 0.0,
            "zeroVoteReembed.minDurationSeconds must be >= 0, got " + number(zeroVoteReembed.minDurationSeconds));
    require(s.minDurationOn >= 0.0, "segmentation.minDurationOn must be >= 0");
    require(s.minDurationOff >= 0.0, "segmentation.minDurationOff must be >= 0");
    require(s.speechOnsetThreshold >= 0.0f && s.speechOnsetThreshold <= 1.0f,
            "speechOnsetThreshold must be within [0, 1], got " + number(s.speechOnsetThreshold));
    // The upper bound is the onset, already confirmed to be at most 1. Lowering the onset alone to
    // 0.4 therefore fails here, because the offset still has its default of 0.5; lower both
    // together.
    require(s.speechOffsetThreshold >= 0.0f && s.speechOffsetThreshold <= s.speechOnsetThreshold,
            "speechOffsetThreshold must be within [0, speechOnsetThreshold], got " + number(s.speechOffsetThreshold));
}

OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::optional<std::int64_t> minSpeakers,
                                                          std::optional<std::int64_t> maxSpeakers) const {
    auto copy = *this;
    copy.clustering.minSpeakers = minSpeakers;
    copy.clustering.maxSpeakers = maxSpeakers;
    // Clearing the exact count keeps the two ways of fixing speakers exclusive, so in a chain the
    // last call wins: withSpeakers(2, 4) after withSpeakersExactly(3) leaves just the bounds 2 and
    // 4. An empty argument clears that bound.
    copy.clustering.numSpeakers.reset();
    return copy;
}

OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakersExactly(std::int64_t numSpeakers) const {
    auto copy = *this;
    copy.clustering.minSpeakers.reset();
    copy.clustering.maxSpeakers.reset();
    copy.clustering.numSpeakers = numSpeakers;
    return copy;
}

// nlohmann::json finds this function by argument-dependent lookup, so a config converts to
// ordered_json by plain assignment. Fields are listed by hand; a new setting stays out of the
// output until it is added here.
void to_json(nlohmann::ordered_json& json, const OfflineDiarizerConfig& config) {
    using Json = nlohmann::ordered_json;
    const auto& s = config.segmentation;
    const auto& e = config.embedding;
    const auto& c = config.clustering;
    // The strategy becomes an object with one key naming the case, such as {"maskSimilarity":
    // {"threshold": 0.5}} or {"none": {}}. The threshold is left out for none, where it has no
    // meaning.
    Json skip = Json::object();
    if (e.skipStrategy.kind == OfflineDiarizerConfig::EmbeddingSkipStrategy::Case::maskSimilarity) {
        skip["maskSimilarity"] = Json{{"threshold", e.skipStrategy.threshold}};
    } else {
        skip["none"] = Json::object();
    }
    Json clustering = {{"threshold", c.threshold}, {"warmStartFa", c.warmStartFa}, {"warmStartFb", c.warmStartFb}};
    optionalToJson(clustering, "minSpeakers", c.minSpeakers);
    optionalToJson(clustering, "maxSpeakers", c.maxSpeakers);
    optionalToJson(clustering, "numSpeakers", c.numSpeakers);
    // Added after the speaker counts because ordered_json keeps insertion order, and the output
    // follows the declaration order.
    clustering["constrainedAssignment"] = c.constrainedAssignment;
    Json exportSettings = Json::object();
    optionalToJson(exportSettings, "embeddingsPath", config.exportSettings.embeddingsPath);

    // The library reads a braced list as an object when every element is a pair starting with a
    // string; one entry of another shape would turn its group into an array. The assignment
    // replaces whatever json held, and the moved-from locals are not used again.
    json = Json{
        {"segmentation",
         {{"windowDurationSeconds", s.windowDurationSeconds},
          {"sampleRate", s.sampleRate},
          {"minDurationOn", s.minDurationOn},
          {"minDurationOff", s.minDurationOff},
          {"stepRatio", s.stepRatio},
          {"speechOnsetThreshold", s.speechOnsetThreshold},
          {"speechOffsetThreshold", s.speechOffsetThreshold}}},
        {"embedding",
         {{"batchSize", e.batchSize},
          {"excludeOverlap", e.excludeOverlap},
          {"minSegmentDurationSeconds", e.minSegmentDurationSeconds},
          {"skipStrategy", std::move(skip)}}},
        {"clustering", std::move(clustering)},
        {"vbx", {{"maxIterations", config.vbx.maxIterations}, {"convergenceTolerance", config.vbx.convergenceTolerance}}},
        {"postProcessing",
         {{"minGapDurationSeconds", config.postProcessing.minGapDurationSeconds},
          {"exclusiveSegments", config.postProcessing.exclusiveSegments}}},
        {"zeroVoteReembed",
         {{"enabled", config.zeroVoteReembed.enabled}, {"minDurationSeconds", config.zeroVoteReembed.minDurationSeconds}}},
        {"export", std::move(exportSettings)},
        {"exposeChunkEmbeddings", config.exposeChunkEmbeddings},
    };
}

}  // namespace sonwright
