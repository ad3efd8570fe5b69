/*
 * Works out which output names of a model carry its per-layer state. One route sorts a model
 * description's array outputs into groups by exact shape, puts caches and positions in layer order
 * by the numbers in their names, and throws if the groups do not fit the expected layer count. The
 * other route builds fixed names from a layer count alone and consults no model. Both give lists
 * in which index i stands for layer i.
 */
#include "sonwright/tts/pockettts/PocketTtsLayerKeys.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "coreml/MLModel.hpp"
#include "coreml/MLModelDescription.hpp"
#include "sonwright/shared/StringUtils.hpp"

namespace sonwright {

namespace {

using Shape = std::vector<std::int64_t>;

// Shapes are compared as whole vectors, so rank and dimension order count: [1] and [1, 1, 1] both
// hold one element but stay distinct. A cache with any other dimension is not recognised, and
// discovery then fails on the cache count.
const Shape cacheShape = {2, 1, 512, 16, 64};
const Shape positionShape = {1};
const Shape transformerShape = {1, 1, 1024};
const Shape eosShape = {1, 1, 1};

// A decimal integer with an optional sign, nothing else; nullopt on overflow.
std::optional<std::int64_t> parseInteger(std::string_view text) {
    // std::from_chars accepts a minus sign but not a plus sign, so the plus is dropped first.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text == "-") return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check rejects trailing text: "12a" parses as 12 but stops before the "a", giving
    // nullopt.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The layer of a stacked cache output "new_cache_<n>[_…]": (n − 1) / 2, so new_cache_1 and
// new_cache_2 are layer 0.
std::optional<std::int64_t> cacheLayerIndex(std::string_view name) {
    constexpr std::string_view prefix = "new_cache_";
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    // Without a further underscore, find gives npos and substr keeps the whole rest.
    // "new_cache_3_x" and "new_cache_3" both yield 3.
    const auto number = parseInteger(name.substr(0, name.find('_')));
    if (!number) return std::nullopt;
    // Names numbered in steps of two map to consecutive layers: 1, 3, 5 give 0, 1, 2.
    return (*number - 1) / 2;
}

// Sorts names by a key, names without one last, ties by name.
template <typename Key>
void sortByNumber(std::vector<std::string>& names, Key key) {
    // The largest 64-bit value stands in for a missing number, which puts such names at the end.
    constexpr auto absent = std::numeric_limits<std::int64_t>::max();
    std::vector<std::pair<std::int64_t, std::string>> keyed;
    keyed.reserve(names.size());
    // The key is computed before emplace_back moves the string out, so it still sees the full
    // name.
    for (auto& name : names) keyed.emplace_back(key(name).value_or(absent), std::move(name));
    // Pairs compare by number first and then by name. Numeric order puts position 2 before
    // position 10, which plain string order would reverse.
    std::sort(keyed.begin(), keyed.end());
    names.clear();
    for (auto& [number, name] : keyed) names.push_back(std::move(name));
}

// Points into the feature's own constraint, so the result must not outlive the feature. Null means
// the output is not an array or states no constraint.
const Shape* arrayShape(const coreml::MLFeatureDescription& feature) {
    if (feature.type != coreml::MLFeatureType::multiArray || !feature.multiArrayConstraint) return nullptr;
    return &feature.multiArrayConstraint->shape;
}

}  // namespace

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::shapeMismatch(std::string modelName,
                                                                                     std::int64_t expectedLayers,
                                                                                     std::int64_t actualCaches) {
    std::string description = "PocketTTS layer-key discovery on " + modelName + ": expected " +
                              std::to_string(expectedLayers) + " cache outputs, found " + std::to_string(actualCaches);
    return DiscoveryError(Kind::shapeMismatch, std::move(description), std::move(modelName));
}

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::positionMismatch(std::string modelName,
                                                                                        std::int64_t cacheCount,
                                                                                        std::int64_t positionCount) {
    std::string description = "PocketTTS layer-key discovery on " + modelName + ": " + std::to_string(cacheCount) +
                              " cache outputs but " + std::to_string(positionCount) + " position outputs";
    return DiscoveryError(Kind::positionMismatch, std::move(description), std::move(modelName));
}

// The flags say which outputs were found, so "transformer=true, eos=false" means only the logit is
// missing.
PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::missingFlowLMOutputs(std::string modelName,
                                                                                            bool hasTransformer,
                                                                                            bool hasEos) {
    std::string description = "PocketTTS " + modelName + " missing flowlm outputs (transformer=" +
                              (hasTransformer ? "true" : "false") + ", eos=" + (hasEos ? "true" : "false") + ")";
    return DiscoveryError(Kind::missingFlowLMOutputs, std::move(description), std::move(modelName));
}

PocketTtsLayerKeys PocketTtsLayerKeys::discover(const coreml::MLModel& model, ModelKind kind,
                                                std::int64_t expectedLayers, std::string_view modelName) {
    return discover(model.modelDescription(), kind, expectedLayers, modelName);
}

PocketTtsLayerKeys PocketTtsLayerKeys::discover(const coreml::MLModelDescription& description, ModelKind kind,
                                                std::int64_t expectedLayers, std::string_view modelName) {
    std::vector<std::string> caches;
    std::vector<std::string> positions;
    std::optional<std::string> transformer;
    std::optional<std::string> eos;
    for (const auto& output : description.outputs) {
        const Shape* shape = arrayShape(output);
        // Outputs that are not arrays are skipped, and so are arrays matching none of the four
        // shapes; neither is an error.
        if (!shape) continue;
        if (*shape == cacheShape) {
            caches.push_back(output.name);
        } else if (*shape == positionShape) {
            positions.push_back(output.name);
        } else if (*shape == transformerShape) {
            transformer = output.name;
        } else if (*shape == eosShape) {
            eos = output.name;
        }
    }
    // Sorting makes the vector index the layer index, whatever order the description lists its
    // outputs in.
    sortByNumber(caches, [](const std::string& name) { return cacheLayerIndex(name); });
    sortByNumber(positions, [](const std::string& name) { return trailingNumber(name); });

    const auto cacheCount = static_cast<std::int64_t>(caches.size());
    const auto positionCount = static_cast<std::int64_t>(positions.size());
    // Only the counts are checked, not the numbers in the names, so an unnumbered name still
    // passes and sits last.
    if (cacheCount != expectedLayers) throw DiscoveryError::shapeMismatch(std::string(modelName), expectedLayers, cacheCount);
    if (positionCount != expectedLayers) {
        // The cache count already equals expectedLayers here, so passing it as the cache count
        // reports the true figure.
        throw DiscoveryError::positionMismatch(std::string(modelName), expectedLayers, positionCount);
    }
    // vCacheKeys stays empty because each matched cache output holds keys and values stacked
    // together.
    PocketTtsLayerKeys keys{.cacheKeys = std::move(caches), .vCacheKeys = std::nullopt,
                            .positionKeys = std::move(positions), .transformerOut = std::nullopt,
                            .eosLogit = std::nullopt};
    // For a conditioner, any output that matched these two shapes is dropped without an error.
    if (kind == ModelKind::flowLM) {
        if (!transformer || !eos) {
            throw DiscoveryError::missingFlowLMOutputs(std::string(modelName), transformer.has_value(), eos.has_value());
        }
        keys.transformerOut = std::move(transformer);
        keys.eosLogit = std::move(eos);
    }
    return keys;
}

PocketTtsLayerKeys PocketTtsLayerKeys::aneKeys(std::int64_t layers, ModelKind kind) {
    PocketTtsLayerKeys keys;
    // The optional must hold a vector before the loop appends to it. With zero layers it still
    // holds an empty one, unlike a result from discover().
    keys.vCacheKeys.emplace();
    for (std::int64_t i = 0; i < layers; ++i) {
        keys.cacheKeys.push_back("new_k_cache" + std::to_string(i));
        keys.vCacheKeys->push_back("new_v_cache" + std::to_string(i));
        keys.positionKeys.push_back("new_position" + std::to_string(i));
    }
    if (kind == ModelKind::flowLM) {
        keys.transformerOut = "transformer_out";
        keys.eosLogit = "is_eos";
    }
    return keys;
}

// Walks back from the end while characters are numeric in the Unicode sense, then requires the
// whole run to be ASCII digits. "new_position12" gives 12, while "x²3" gives nullopt rather than 3
// because "²" belongs to the run.
std::optional<std::int64_t> PocketTtsLayerKeys::trailingNumber(std::string_view name) {
    const auto characters = StringUtils::characterViews(name);
    std::size_t start = name.size();
    for (auto it = characters.rbegin(); it != characters.rend(); ++it) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(it->data());
        std::int32_t next = 0;
        UChar32 c;
        // Decodes only the first code point of the character; ill-formed UTF-8 gives a negative
        // value, which ends the run.
        U8_NEXT(bytes, next, static_cast<std::int32_t>(it->size()), c);
        if (c < 0 || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) == U_NT_NONE) break;
        // The subtraction relies on each character view pointing into name's own bytes.
        start = static_cast<std::size_t>(it->data() - name.data());
    }
    if (start == name.size()) return std::nullopt;
    const std::string_view run = name.substr(start);
    // Only ASCII digits read as a decimal integer.
    if (!std::all_of(run.begin(), run.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    // A minus sign is not numeric and never joins the run, so "p-3" gives 3. A run too large for
    // 64 bits gives nullopt.
    return parseInteger(run);
}

}  // namespace sonwright
