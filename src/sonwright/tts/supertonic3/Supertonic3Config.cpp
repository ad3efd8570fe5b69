/*
 * Turns the JSON of a Supertonic-3 configuration and of its voice-style files into checked values
 * and back, and maps precisions, estimator variants and voices to the short strings used in names.
 * The helpers in the unnamed namespace throw std::runtime_error naming the offending key.
 * Supertonic3Config::decode and Supertonic3VoiceStyle::load catch those and rethrow them as
 * Supertonic3Error, while Supertonic3VoiceStyleData::decode lets them through so that load can add
 * the path. A configuration is range-checked before it is returned; a voice style has its dims
 * compared with the fixed shapes before its nested arrays are flattened.
 */
#include "sonwright/tts/supertonic3/Supertonic3Config.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "platform/JsonInput.hpp"
#include "sonwright/shared/AudioConverter.hpp"
#include "sonwright/shared/JsonNumbers.hpp"
#include "sonwright/tts/supertonic3/Supertonic3Error.hpp"

namespace sonwright {

namespace {

using nlohmann::json;

// Expects the caller to have checked that objectKey is present; otherwise at() throws the JSON
// library's own message instead of one of these.
std::int64_t requiredInteger(const json& object, const char* objectKey, const char* key) {
    const auto& member = object.at(objectKey);
    if (!member.is_object()) throw std::runtime_error(std::string("\"") + objectKey + "\" is not an object");
    if (!member.contains(key)) throw std::runtime_error(std::string("missing key \"") + objectKey + "." + key + "\"");
    const auto& value = member.at(key);
    // A JSON number written as 44100.0 is stored as a float and fails is_number_integer, so it is
    // refused although its value is whole.
    const auto integer = value.is_number_integer() ? JsonNumbers::int64Value(value) : std::nullopt;
    if (!integer) throw std::runtime_error(std::string("\"") + objectKey + "." + key + "\" is not an integer");
    return *integer;
}

// In nlohmann's brace syntax a list made up solely of pairs that begin with a string becomes an
// object. An entry of another form here would turn the whole result into an array.
json componentJson(const Supertonic3VoiceStyleData::Component& component) {
    return {{"data", component.data}, {"dims", component.dims}, {"type", component.type}};
}

// Being [[noreturn]], it lets callers dereference an optional right after the check that calls it.
[[noreturn]] void wrongValue(const std::string& name, const json& value, const char* wanted) {
    throw std::runtime_error("\"" + name + "\" is " + platform::JsonInput::excerpt(value) + ", not " + wanted);
}

// Whole numbers that fit 64 bits; a fraction (50.9) or a value past the range (1e30, 2^64)
// is an error, never truncated.
std::vector<std::int64_t> integerList(const json& list, const std::string& name) {
    if (!list.is_array()) wrongValue(name, list, "an array of integers");
    std::vector<std::int64_t> values;
    values.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        // The index goes into the reported name, so a bad second entry of the dims is reported as
        // "style_ttl.dims[1]".
        const auto value = JsonNumbers::integralInt64Value(list[i]);
        if (!value) wrongValue(name + "[" + std::to_string(i) + "]", list[i], "an integer");
        values.push_back(*value);
    }
    return values;
}

// Three levels of arrays whose leaves are numbers within the float range.
std::vector<std::vector<std::vector<float>>> floatMatrices(const json& data, const std::string& name) {
    if (!data.is_array()) wrongValue(name, data, "an array of matrices");
    std::vector<std::vector<std::vector<float>>> matrices;
    matrices.reserve(data.size());
    for (std::size_t m = 0; m < data.size(); ++m) {
        const auto matrixName = name + "[" + std::to_string(m) + "]";
        if (!data[m].is_array()) wrongValue(matrixName, data[m], "a matrix");
        // Empty arrays and rows of unequal length are accepted: this function checks types only
        // and knows nothing of the declared dims.
        auto& matrix = matrices.emplace_back();
        matrix.reserve(data[m].size());
        for (std::size_t r = 0; r < data[m].size(); ++r) {
            const auto& row = data[m][r];
            const auto rowName = matrixName + "[" + std::to_string(r) + "]";
            if (!row.is_array()) wrongValue(rowName, row, "a row of numbers");
            auto& values = matrix.emplace_back();
            values.reserve(row.size());
            for (std::size_t v = 0; v < row.size(); ++v) {
                const auto value = JsonNumbers::floatValue(row[v]);
                if (!value) wrongValue(rowName + "[" + std::to_string(v) + "]", row[v], "a 32-bit float");
                values.push_back(*value);
            }
        }
    }
    return matrices;
}

// Both bounds are inclusive.
void requireWithin(const char* name, std::int64_t value, std::int64_t lowest, std::int64_t highest) {
    if (value < lowest || value > highest) {
        throw std::runtime_error(std::string("\"") + name + "\" is " + std::to_string(value) + "; it must lie between " +
                                 std::to_string(lowest) + " and " + std::to_string(highest));
    }
}

// A configuration the synthesizer can size its buffers from: a sample rate audio can have and
// sizes whose products stay small (a zero rate with a huge latent_dim would loop for hours, a
// latent_dim of 2^61 would overflow the channel count).
void validate(const Supertonic3Config& config) {
    // The single limits must come before the products below, because they are what keeps those
    // multiplications from overflowing.
    requireWithin("ae.sample_rate", config.ae.sampleRate, static_cast<std::int64_t>(AudioConverter::minimumSampleRate),
                  static_cast<std::int64_t>(AudioConverter::maximumSampleRate));
    requireWithin("ae.base_chunk_size", config.ae.baseChunkSize, 1, Supertonic3Config::maxFrameSamples);
    requireWithin("ttl.chunk_compress_factor", config.ttl.chunkCompressFactor, 1, Supertonic3Config::maxLatentChannels);
    requireWithin("ttl.latent_dim", config.ttl.latentDim, 1, Supertonic3Config::maxLatentChannels);
    // At the limits this is 2^20 × 2^16 = 2^36, which fits easily in 64 bits. The defaults give
    // 512 × 6 = 3072 samples per frame.
    const auto frame = config.ae.baseChunkSize * config.ttl.chunkCompressFactor;  // each factor below 2^20
    if (frame > Supertonic3Config::maxFrameSamples) {
        throw std::runtime_error("a model frame of \"ae.base_chunk_size\" × \"ttl.chunk_compress_factor\" = " +
                                 std::to_string(frame) + " samples exceeds " +
                                 std::to_string(Supertonic3Config::maxFrameSamples));
    }
    // At most 2^16 × 2^16 = 2^32 before the check. The defaults give 6 × 24 = 144 channels,
    // against a cap of 65,536.
    const auto channels = config.ttl.chunkCompressFactor * config.ttl.latentDim;  // each factor at most 2^16
    if (channels > Supertonic3Config::maxLatentChannels) {
        throw std::runtime_error("\"ttl.chunk_compress_factor\" × \"ttl.latent_dim\" = " + std::to_string(channels) +
                                 " latent channels exceeds " + std::to_string(Supertonic3Config::maxLatentChannels));
    }
}

// Reads one style block. Presence of all three fields is settled before any is converted, so a
// missing "type" is reported ahead of a malformed "data".
Supertonic3VoiceStyleData::Component component(const json& object, const char* key) {
    if (!object.contains(key)) throw std::runtime_error(std::string("missing key \"") + key + "\"");
    const auto& value = object.at(key);
    Supertonic3VoiceStyleData::Component result;
    for (const char* field : {"data", "dims", "type"}) {
        // A value that is not an object fails on the first pass, so "style_ttl": 5 is reported as
        // missing key "style_ttl.data".
        if (!value.is_object() || !value.contains(field)) {
            throw std::runtime_error(std::string("missing key \"") + key + "." + field + "\"");
        }
    }
    result.data = floatMatrices(value.at("data"), std::string(key) + ".data");
    result.dims = integerList(value.at("dims"), std::string(key) + ".dims");
    if (!value.at("type").is_string()) throw std::runtime_error(std::string("\"") + key + ".type\" is not a string");
    result.type = value.at("type").get<std::string>();
    return result;
}

// Joins the rows in matrix, then row order, which is the row-major layout. The length of the
// result follows the data; dims serve only to reserve memory. Call it after the dims have been
// compared with a known shape, since the product is multiplied without an overflow check.
std::vector<float> flatten(const std::vector<std::vector<std::vector<float>>>& data,
                           const std::vector<std::int64_t>& dims) {
    std::int64_t product = 1;
    for (const auto d : dims) product *= d;
    std::vector<float> values;
    // A negative product cast to size_t would ask for an enormous reservation.
    if (product > 0) values.reserve(static_cast<std::size_t>(product));
    for (const auto& matrix : data) {
        for (const auto& row : matrix) values.insert(values.end(), row.begin(), row.end());
    }
    return values;
}

}  // namespace

// Takes its values from the member initializers: 44100, 512, 6 and 24. These are all compile-time
// constants, so the object is ready before any dynamic initializer runs.
const Supertonic3Config Supertonic3Config::defaults{};

Supertonic3Config Supertonic3Config::decode(std::string_view text) {
    try {
        const auto object = platform::JsonInput::parse(text);
        if (!object.is_object()) throw std::runtime_error("not a JSON object");
        // Establishes what requiredInteger relies on: both objects' keys exist.
        for (const char* key : {"ae", "ttl"}) {
            if (!object.contains(key)) throw std::runtime_error(std::string("missing key \"") + key + "\"");
        }
        Supertonic3Config config;
        config.ae.sampleRate = requiredInteger(object, "ae", "sample_rate");
        config.ae.baseChunkSize = requiredInteger(object, "ae", "base_chunk_size");
        config.ttl.chunkCompressFactor = requiredInteger(object, "ttl", "chunk_compress_factor");
        config.ttl.latentDim = requiredInteger(object, "ttl", "latent_dim");
        // Stays inside the try block so that a range error also leaves as configLoadFailed.
        validate(config);
        return config;
    } catch (const std::exception& error) {
        throw Supertonic3Error::configLoadFailed(error.what());
    }
}

// Writes the same four keys that decode requires, so an in-range configuration survives a round
// trip. The library's default object type sorts its keys, so "base_chunk_size" is written before
// "sample_rate".
std::string Supertonic3Config::encode() const {
    return json{{"ae", {{"sample_rate", ae.sampleRate}, {"base_chunk_size", ae.baseChunkSize}}},
                {"ttl", {{"chunk_compress_factor", ttl.chunkCompressFactor}, {"latent_dim", ttl.latentDim}}}}
        .dump();
}

// The returned view points at a string literal and so stays valid for the whole run.
std::string_view rawValue(Supertonic3Quantization quantization) {
    switch (quantization) {
        case Supertonic3Quantization::int8: return "int8";
        case Supertonic3Quantization::int6: return "int6";
        case Supertonic3Quantization::int4: return "int4";
    }
    // Reached only by a value outside the enumerators, for instance one made by a cast.
    return "int4";
}

// Inverts rawValue by comparing against its output, so the spellings live in one place. The match
// is exact: "INT4" gives nullopt. A new enumerator has to be added to this list as well as to the
// switch.
std::optional<Supertonic3Quantization> supertonic3QuantizationFromRawValue(std::string_view raw) {
    for (const auto q : {Supertonic3Quantization::int8, Supertonic3Quantization::int6, Supertonic3Quantization::int4}) {
        if (raw == rawValue(q)) return q;
    }
    return std::nullopt;
}

const Supertonic3VectorEstimator Supertonic3VectorEstimator::defaultEstimator =
    Supertonic3VectorEstimator::aneBucketed(Supertonic3Quantization::int4);

// The default estimator gives "ane-int4". For fp16Dynamic the quantization is ignored, as it is in
// operator==, so equal estimators give equal variants.
std::optional<std::string> Supertonic3VectorEstimator::downloadVariant() const {
    switch (kind) {
        case Kind::dynamic: return "dyn-" + std::string(rawValue(quantization));
        case Kind::aneBucketed: return "ane-" + std::string(rawValue(quantization));
        case Kind::fp16Dynamic: return std::nullopt;
    }
    return std::nullopt;
}

// Compares with the generated names, so it follows rawValue without a table of its own; a voice
// left out of allCases cannot be found.
std::optional<Supertonic3Voice> Supertonic3Voice::fromRawValue(std::string_view raw) {
    for (const auto voice : allCases) {
        if (Supertonic3Voice(voice).rawValue() == raw) return Supertonic3Voice(voice);
    }
    return std::nullopt;
}

std::optional<Supertonic3Voice> Supertonic3Voice::fromName(std::string_view name) {
    std::string upper(name);
    // The parameter is unsigned char because toupper is undefined for negative values, which a
    // plain char can hold for non-ASCII bytes.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return fromRawValue(upper);
}

// Relies on the enumerator order: five F voices at 0 to 4, then five M voices at 5 to 9. For m3
// the index is 7, giving 'M' and 7 % 5 + 1 = 3, hence "M3". Reordering or inserting enumerators
// changes the names and therefore the file paths.
std::string Supertonic3Voice::rawValue() const {
    const auto index = static_cast<int>(value_);
    return std::string(1, index < 5 ? 'F' : 'M') + std::to_string(index % 5 + 1);
}

std::string Supertonic3Voice::fileName() const { return "voice_styles/" + rawValue() + ".json"; }

Supertonic3VoiceStyleData Supertonic3VoiceStyleData::decode(std::string_view text) {
    const auto object = platform::JsonInput::parse(text);
    if (!object.is_object()) throw std::runtime_error("not a JSON object");
    // Braced initializers are evaluated left to right, so when both blocks are bad the error names
    // "style_ttl".
    return {component(object, "style_ttl"), component(object, "style_dp")};
}

std::string Supertonic3VoiceStyleData::encode() const {
    return json{{"style_ttl", componentJson(styleTtl)}, {"style_dp", componentJson(styleDp)}}.dump();
}

Supertonic3VoiceStyle Supertonic3VoiceStyle::load(const std::filesystem::path& location) {
    std::ifstream file(location, std::ios::binary);
    std::ostringstream bytes;
    // An empty file sets the fail bit on bytes, not on file, so it passes the check below and is
    // reported as a decode failure instead.
    if (file) bytes << file.rdbuf();
    if (!file || file.bad()) {
        throw Supertonic3Error::voiceStyleLoadFailed(location.string(), "The file could not be read.");
    }
    // Declared outside the try block so that the shape checks can follow it; inside, their
    // voiceStyleShapeMismatch would be caught and rewrapped as a decode error.
    Supertonic3VoiceStyleData data;
    try {
        data = Supertonic3VoiceStyleData::decode(bytes.str());
    } catch (const std::exception& error) {
        throw Supertonic3Error::voiceStyleLoadFailed(location.string(), std::string("decode: ") + error.what());
    }
    // Matching these exactly also pins the products flatten computes: 1 × 50 × 256 = 12,800 and 1
    // × 8 × 16 = 128.
    const std::vector<std::int64_t> ttlShape = {1, Supertonic3Constants::ttlStyleTokens, Supertonic3Constants::ttlStyleDim};
    const std::vector<std::int64_t> dpShape = {1, Supertonic3Constants::dpStyleTokens, Supertonic3Constants::dpStyleDim};
    if (data.styleTtl.dims != ttlShape) {
        throw Supertonic3Error::voiceStyleShapeMismatch("style_ttl", ttlShape, data.styleTtl.dims);
    }
    if (data.styleDp.dims != dpShape) throw Supertonic3Error::voiceStyleShapeMismatch("style_dp", dpShape, data.styleDp.dims);
    // The name is the file name without folder or extension, so "voice_styles/M1.json" gives "M1".
    // The "type" strings are not carried over.
    return {location.stem().string(), flatten(data.styleTtl.data, data.styleTtl.dims), data.styleTtl.dims,
            flatten(data.styleDp.data, data.styleDp.dims), data.styleDp.dims};
}

}  // namespace sonwright
