/*
 * Reads a model's geometry from JSON, writes it back, derives sizes from it and refuses values
 * that buffers cannot be built from. decodeFromModel converts the top-level keys to camel case and
 * hands the object to from_json, which requires every field with its exact kind of number.
 * Decoding does not check the geometry itself: validate() has to run before anything is allocated
 * from the values. It bounds the single fields first, because the derived sizes and buffer
 * products that follow rely on those bounds.
 */
#include "sonwright/diarizer/lseend/LSEENDMetadata.hpp"

#include <cctype>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/JsonInput.hpp"
#include "sonwright/diarizer/lseend/LSEENDError.hpp"
#include "sonwright/shared/AudioConverter.hpp"
#include "sonwright/shared/JsonNumbers.hpp"
#include "sonwright/shared/NumberText.hpp"

namespace sonwright {

namespace {

// Templated on the JSON type; a missing key throws from at(). The test is on the stored number
// type, so 10 is accepted while 10.0, stored as a float, is refused like 10.5.
template <typename Json>
std::int64_t integerField(const Json& json, const char* key) {
    const auto& value = json.at(key);
    // A fraction is not a size: refuse it instead of truncating it.
    if (!value.is_number_integer()) {
        throw nlohmann::json::type_error::create(
            302, std::string("type must be an integer for key '") + key + "', but is " + value.type_name(), &value);
    }
    // Unsigned values also count as integers for the library, so one above the signed 64-bit
    // maximum gets this far and has to be caught here.
    const auto integer = JsonNumbers::int64Value(nlohmann::json(value));
    if (!integer) {
        throw nlohmann::json::out_of_range::create(406, std::string("number for key '") + key + "' does not fit 64 bits",
                                                   &value);
    }
    return *integer;
}

template <typename Json>
float floatField(const Json& json, const char* key) {
    const auto& value = json.at(key);
    // Integers are accepted too: a frame duration written as 1 is read as 1.0.
    if (!value.is_number()) {
        throw nlohmann::json::type_error::create(
            302, std::string("type must be number for key '") + key + "', but is " + value.type_name(), &value);
    }
    // A number past the float range is refused, never cast.
    const auto number = JsonNumbers::floatValue(nlohmann::json(value.template get<double>()));
    if (!number) {
        throw nlohmann::json::out_of_range::create(
            406, std::string("number for key '") + key + "' is not a finite 32-bit float", &value);
    }
    return *number;
}

// One body serves both JSON types: ordered_json keeps the keys in the order written here, plain
// json sorts them. The keys must stay equal to those from_json reads, or a written configuration
// could not be read back.
template <typename Json>
void encode(Json& json, const LSEENDMetadata& m) {
    json = Json::object();
    json["chunkSize"] = m.chunkSize;
    json["frameDurationSeconds"] = m.frameDurationSeconds;
    json["maxSpeakers"] = m.maxSpeakers;
    json["sampleRate"] = m.sampleRate;
    json["maxNspks"] = m.maxNspks;
    json["hopLength"] = m.hopLength;
    json["winLength"] = m.winLength;
    json["nMels"] = m.nMels;
    json["contextSize"] = m.contextSize;
    json["subsampling"] = m.subsampling;
    json["convDelay"] = m.convDelay;
    json["nUnits"] = m.nUnits;
    json["nHeads"] = m.nHeads;
    json["encNLayers"] = m.encNLayers;
    json["decNLayers"] = m.decNLayers;
    json["convKernelSize"] = m.convKernelSize;
}

// The product of `factors`, or nothing when it overflows.
std::optional<std::int64_t> product(std::initializer_list<std::int64_t> factors) {
    std::int64_t result = 1;
    for (const auto factor : factors) {
        // The builtin reports overflow instead of running into undefined signed arithmetic.
        // Factors are multiplied from left to right, so an overflowing partial product ends the
        // call even if a later factor is 0.
        if (__builtin_mul_overflow(result, factor, &result)) return std::nullopt;
    }
    return result;
}

// A row of an aligned array: the innermost length rounded up to whole tiles of 16.
std::int64_t paddedRow(std::int64_t length) { return (length + 15) / 16 * 16; }

// Marked noreturn because callers go on as if the refused value could no longer occur, for example
// when dividing by a checked count.
[[noreturn]] void invalid(const std::string& field, const std::string& value, const std::string& allowed) {
    throw LSEENDError::initializationFailed("Invalid LS-EEND configuration: " + field + " is " + value + "; " + allowed);
}

// Every size and count lies between `minimum` and the buffer bound, so that sums and the
// products below stay far from overflow.
void requireSize(const char* field, std::int64_t value, std::int64_t minimum) {
    if (value < minimum) invalid(field, std::to_string(value), "it must be at least " + std::to_string(minimum));
    if (value > LSEENDMetadata::maxBufferElements) {
        invalid(field, std::to_string(value),
                "it must be at most " + std::to_string(LSEENDMetadata::maxBufferElements));
    }
}

}  // namespace

// The chunk's output frames lie subsampling mel frames apart, and the context is added on both
// sides of them. With chunkSize 10, subsampling 10 and contextSize 7 this is 9 × 10 + 14 + 1 =
// 105.
std::int64_t LSEENDMetadata::melFrames() const { return (chunkSize - 1) * subsampling + 2 * contextSize + 1; }

// Doubles from 1 until the window fits, so a winLength of 400 gives 512. The second loop condition
// stops at 2^62, where another doubling would overflow.
std::int64_t LSEENDMetadata::nFFT() const {
    if (winLength <= 0) return 0;
    std::int64_t size = 1;
    while (size < winLength && size <= INT64_MAX / 2) size *= 2;
    return size;
}

std::int64_t LSEENDMetadata::headDim() const { return nHeads == 0 ? 0 : nUnits / nHeads; }

// Strips the outer underscores, joins the words between them and puts the outer ones back.
// "enc_n_layers" becomes "encNLayers" and "_chunk__size_" becomes "_chunkSize_". The first word
// keeps its case; later words get one capital and are otherwise lowered.
std::string LSEENDMetadata::snakeToCamel(std::string_view key) {
    const auto first = key.find_first_not_of('_');
    if (first == std::string_view::npos) return std::string(key);
    const auto last = key.find_last_not_of('_');
    const auto core = key.substr(first, last - first + 1);
    if (core.find('_') == std::string_view::npos) return std::string(key);

    std::string result(key.substr(0, first));
    bool firstWord = true;
    std::size_t start = 0;
    while (start <= core.size()) {
        // After the last word find returns npos, which min turns into the end of core; start then
        // moves past the size and the loop ends.
        const auto end = std::min(core.find('_', start), core.size());
        const auto word = core.substr(start, end - start);
        // Doubled underscores leave an empty word, which must be skipped because word[0] is read
        // below.
        if (!word.empty()) {
            if (firstWord) {
                result += word;
                firstWord = false;
            } else {
                // The cast matters: toupper and tolower are undefined for negative char values,
                // which non-ASCII bytes can be.
                result += static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
                for (const char c : word.substr(1)) result += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
        }
        start = end + 1;
    }
    result += key.substr(last + 1);
    return result;
}

LSEENDMetadata LSEENDMetadata::decodeFromModel(std::string_view configText) {
    const auto parsed = platform::JsonInput::parse(configText, [](const std::string& reason) {
        throw LSEENDError::initializationFailed("The model metadata's `config` is not usable: " + reason);
    });
    if (!parsed.is_object()) return parsed.get<LSEENDMetadata>();  // fails with the decoder's type error
    nlohmann::json converted = nlohmann::json::object();
    // Only top-level keys are converted. Two keys that convert to the same name share one entry,
    // and the one visited later wins.
    for (const auto& [key, value] : parsed.items()) converted[snakeToCamel(key)] = value;
    return converted.get<LSEENDMetadata>();
}

const LSEENDMetadata& LSEENDMetadata::validated() const {
    validate();
    return *this;
}

// Throws at the first rule broken, so the order decides which field a message names.
void LSEENDMetadata::validate() const {
    requireSize("chunkSize", chunkSize, 1);
    // NaN needs the isfinite test, since it would pass the comparison with zero.
    if (!std::isfinite(frameDurationSeconds) || frameDurationSeconds <= 0.0f) {
        invalid("frameDurationSeconds", NumberText::shortest(frameDurationSeconds), "it must be positive and finite");
    }
    requireSize("maxSpeakers", maxSpeakers, 1);
    if (!AudioConverter::isSaneSampleRate(static_cast<double>(sampleRate))) {
        invalid("sampleRate", std::to_string(sampleRate),
                "it must lie between " + std::to_string(static_cast<std::int64_t>(AudioConverter::minimumSampleRate)) +
                    " and " + std::to_string(static_cast<std::int64_t>(AudioConverter::maximumSampleRate)) + " Hz");
    }
    requireSize("maxNspks", maxNspks, 1);
    requireSize("hopLength", hopLength, 1);
    requireSize("winLength", winLength, 1);
    requireSize("nMels", nMels, 1);
    requireSize("subsampling", subsampling, 1);
    // Zero context passes here, but the window check below then admits only a subsampling of 1.
    requireSize("contextSize", contextSize, 0);
    requireSize("convDelay", convDelay, 0);
    requireSize("nUnits", nUnits, 1);
    requireSize("nHeads", nHeads, 1);
    requireSize("encNLayers", encNLayers, 1);
    requireSize("decNLayers", decNLayers, 1);
    requireSize("convKernelSize", convKernelSize, 1);
    // The minimum of 1 on nHeads above keeps this remainder from dividing by zero.
    if (nUnits % nHeads != 0) {
        invalid("nHeads", std::to_string(nHeads), "it must divide nUnits (" + std::to_string(nUnits) + ")");
    }
    const std::string bound = "every buffer must hold at most " + std::to_string(maxBufferElements) + " elements";
    // A winLength of 400 gives nFFT 512, so a hop of 160 passes and one of 300 is refused.
    if (nFFT() / 2 < hopLength) {
        invalid("hopLength", std::to_string(hopLength),
                "it must not exceed nFFT / 2 (" + std::to_string(nFFT() / 2) + ")");
    }
    // A feature window shorter than the chunk's advance would step past the frames it has;
    // a window that merely ends before the chunk's last frames (contextSize + 1 below
    // subsampling, as with context 7 and subsampling 10) is read whole by the next one.
    if (2 * contextSize + 1 < subsampling) {
        invalid("subsampling", std::to_string(subsampling),
                "it must not exceed 2 × contextSize + 1 (" + std::to_string(2 * contextSize + 1) + ")");
    }

    // Every buffer the family sizes from the configuration: state, inputs, output, queues
    // and the mel filterbank.
    const std::int64_t dim = headDim();
    const std::int64_t kvRow = paddedRow(dim);
    struct Buffer {
        const char* field;
        std::int64_t value;
        std::optional<std::int64_t> elements;
    };
    // Both factors are at most 2^28, so this product cannot overflow and is dereferenced below
    // without a test.
    const auto chunkFrames = product({chunkSize, subsampling});  // below 2^56
    const auto mel = product({*chunkFrames - subsampling + 2 * contextSize + 1, nMels});
    // This product can overflow, so it is tested before use. For chunkSize 10, subsampling 10,
    // hopLength 160 and nFFT 512, hops is 99 × 160 = 15840 and the audio queue needs 2 × (512 +
    // 15840) = 32704 elements.
    const auto hops = product({*chunkFrames - 1, hopLength});
    // The audio queue reserves two padded windows.
    const auto audioWindow = hops ? product({2, nFFT() + *hops}) : std::nullopt;
    // Each row names the field to blame, its value and the element count. State rows use padded
    // lengths because alignment makes the arrays larger than their shape: a head dimension of 50
    // takes rows of 64. A new buffer sized from the configuration needs a row here.
    const std::vector<Buffer> buffers = {
        {"encNLayers", encNLayers, product({encNLayers, nHeads, dim, kvRow})},
        {"decNLayers", decNLayers, product({decNLayers, maxNspks, nHeads, dim, kvRow})},
        {"convKernelSize", convKernelSize, product({encNLayers, convKernelSize, paddedRow(nUnits)})},
        {"convDelay", convDelay, product({nUnits, paddedRow(2 * convDelay)})},
        {"chunkSize", chunkSize, mel},
        {"maxSpeakers", maxSpeakers, product({chunkSize, paddedRow(maxSpeakers)})},
        {"hopLength", hopLength, audioWindow},
        {"nMels", nMels, product({nMels, nFFT() / 2 + 1})},
        {"convDelay", convDelay, convDelay + chunkSize},
    };
    for (const auto& buffer : buffers) {
        // An absent count means the product overflowed, so it is refused like one above the bound.
        if (!buffer.elements || *buffer.elements > maxBufferElements) {
            invalid(buffer.field, std::to_string(buffer.value), bound);
        }
    }
}

void to_json(nlohmann::json& json, const LSEENDMetadata& metadata) { encode(json, metadata); }
void to_json(nlohmann::ordered_json& json, const LSEENDMetadata& metadata) { encode(json, metadata); }

// Fills a local value and assigns it last, so a missing or mistyped key throws with the caller's
// metadata unchanged.
void from_json(const nlohmann::json& json, LSEENDMetadata& metadata) {
    LSEENDMetadata m;
    m.chunkSize = integerField(json, "chunkSize");
    m.frameDurationSeconds = floatField(json, "frameDurationSeconds");
    m.maxSpeakers = integerField(json, "maxSpeakers");
    m.sampleRate = integerField(json, "sampleRate");
    m.maxNspks = integerField(json, "maxNspks");
    m.hopLength = integerField(json, "hopLength");
    m.winLength = integerField(json, "winLength");
    m.nMels = integerField(json, "nMels");
    m.contextSize = integerField(json, "contextSize");
    m.subsampling = integerField(json, "subsampling");
    m.convDelay = integerField(json, "convDelay");
    m.nUnits = integerField(json, "nUnits");
    m.nHeads = integerField(json, "nHeads");
    m.encNLayers = integerField(json, "encNLayers");
    m.decNLayers = integerField(json, "decNLayers");
    m.convKernelSize = integerField(json, "convKernelSize");
    metadata = m;
}

}  // namespace sonwright
