#include "sonwright/tts/supertonic3/Supertonic3Config.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "platform/JsonInput.hpp"
#include "sonwright/tts/supertonic3/Supertonic3Error.hpp"

namespace sonwright {

namespace {

using nlohmann::json;

std::int64_t requiredInteger(const json& object, const char* objectKey, const char* key) {
    const auto& member = object.at(objectKey);
    if (!member.is_object()) throw std::runtime_error(std::string("\"") + objectKey + "\" is not an object");
    if (!member.contains(key)) throw std::runtime_error(std::string("missing key \"") + objectKey + "." + key + "\"");
    const auto& value = member.at(key);
    if (!value.is_number_integer()) {
        throw std::runtime_error(std::string("\"") + objectKey + "." + key + "\" is not an integer");
    }
    return value.get<std::int64_t>();
}

json componentJson(const Supertonic3VoiceStyleData::Component& component) {
    return {{"data", component.data}, {"dims", component.dims}, {"type", component.type}};
}

Supertonic3VoiceStyleData::Component component(const json& object, const char* key) {
    if (!object.contains(key)) throw std::runtime_error(std::string("missing key \"") + key + "\"");
    const auto& value = object.at(key);
    Supertonic3VoiceStyleData::Component result;
    for (const char* field : {"data", "dims", "type"}) {
        if (!value.is_object() || !value.contains(field)) {
            throw std::runtime_error(std::string("missing key \"") + key + "." + field + "\"");
        }
    }
    result.data = value.at("data").get<std::vector<std::vector<std::vector<float>>>>();
    result.dims = value.at("dims").get<std::vector<std::int64_t>>();
    result.type = value.at("type").get<std::string>();
    return result;
}

std::vector<float> flatten(const std::vector<std::vector<std::vector<float>>>& data,
                           const std::vector<std::int64_t>& dims) {
    std::int64_t product = 1;
    for (const auto d : dims) product *= d;
    std::vector<float> values;
    if (product > 0) values.reserve(static_cast<std::size_t>(product));
    for (const auto& matrix : data) {
        for (const auto& row : matrix) values.insert(values.end(), row.begin(), row.end());
    }
    return values;
}

}  // namespace

const Supertonic3Config Supertonic3Config::defaults{};

Supertonic3Config Supertonic3Config::decode(std::string_view text) {
    try {
        const auto object = platform::JsonInput::parse(text);
        if (!object.is_object()) throw std::runtime_error("not a JSON object");
        for (const char* key : {"ae", "ttl"}) {
            if (!object.contains(key)) throw std::runtime_error(std::string("missing key \"") + key + "\"");
        }
        Supertonic3Config config;
        config.ae.sampleRate = requiredInteger(object, "ae", "sample_rate");
        config.ae.baseChunkSize = requiredInteger(object, "ae", "base_chunk_size");
        config.ttl.chunkCompressFactor = requiredInteger(object, "ttl", "chunk_compress_factor");
        config.ttl.latentDim = requiredInteger(object, "ttl", "latent_dim");
        return config;
    } catch (const std::exception& error) {
        throw Supertonic3Error::configLoadFailed(error.what());
    }
}

std::string Supertonic3Config::encode() const {
    return json{{"ae", {{"sample_rate", ae.sampleRate}, {"base_chunk_size", ae.baseChunkSize}}},
                {"ttl", {{"chunk_compress_factor", ttl.chunkCompressFactor}, {"latent_dim", ttl.latentDim}}}}
        .dump();
}

std::string_view rawValue(Supertonic3Quantization quantization) {
    switch (quantization) {
        case Supertonic3Quantization::int8: return "int8";
        case Supertonic3Quantization::int6: return "int6";
        case Supertonic3Quantization::int4: return "int4";
    }
    return "int4";
}

std::optional<Supertonic3Quantization> supertonic3QuantizationFromRawValue(std::string_view raw) {
    for (const auto q : {Supertonic3Quantization::int8, Supertonic3Quantization::int6, Supertonic3Quantization::int4}) {
        if (raw == rawValue(q)) return q;
    }
    return std::nullopt;
}

const Supertonic3VectorEstimator Supertonic3VectorEstimator::defaultEstimator =
    Supertonic3VectorEstimator::aneBucketed(Supertonic3Quantization::int4);

std::optional<std::string> Supertonic3VectorEstimator::downloadVariant() const {
    switch (kind) {
        case Kind::dynamic: return "dyn-" + std::string(rawValue(quantization));
        case Kind::aneBucketed: return "ane-" + std::string(rawValue(quantization));
        case Kind::fp16Dynamic: return std::nullopt;
    }
    return std::nullopt;
}

std::optional<Supertonic3Voice> Supertonic3Voice::fromRawValue(std::string_view raw) {
    for (const auto voice : allCases) {
        if (Supertonic3Voice(voice).rawValue() == raw) return Supertonic3Voice(voice);
    }
    return std::nullopt;
}

std::optional<Supertonic3Voice> Supertonic3Voice::fromName(std::string_view name) {
    std::string upper(name);
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return fromRawValue(upper);
}

std::string Supertonic3Voice::rawValue() const {
    const auto index = static_cast<int>(value_);
    return std::string(1, index < 5 ? 'F' : 'M') + std::to_string(index % 5 + 1);
}

std::string Supertonic3Voice::fileName() const { return "voice_styles/" + rawValue() + ".json"; }

Supertonic3VoiceStyleData Supertonic3VoiceStyleData::decode(std::string_view text) {
    const auto object = platform::JsonInput::parse(text);
    if (!object.is_object()) throw std::runtime_error("not a JSON object");
    return {component(object, "style_ttl"), component(object, "style_dp")};
}

std::string Supertonic3VoiceStyleData::encode() const {
    return json{{"style_ttl", componentJson(styleTtl)}, {"style_dp", componentJson(styleDp)}}.dump();
}

Supertonic3VoiceStyle Supertonic3VoiceStyle::load(const std::filesystem::path& location) {
    std::ifstream file(location, std::ios::binary);
    std::ostringstream bytes;
    if (file) bytes << file.rdbuf();
    if (!file || file.bad()) {
        throw Supertonic3Error::voiceStyleLoadFailed(location.string(), "The file could not be read.");
    }
    Supertonic3VoiceStyleData data;
    try {
        data = Supertonic3VoiceStyleData::decode(bytes.str());
    } catch (const std::exception& error) {
        throw Supertonic3Error::voiceStyleLoadFailed(location.string(), std::string("decode: ") + error.what());
    }
    const std::vector<std::int64_t> ttlShape = {1, Supertonic3Constants::ttlStyleTokens, Supertonic3Constants::ttlStyleDim};
    const std::vector<std::int64_t> dpShape = {1, Supertonic3Constants::dpStyleTokens, Supertonic3Constants::dpStyleDim};
    if (data.styleTtl.dims != ttlShape) {
        throw Supertonic3Error::voiceStyleShapeMismatch("style_ttl", ttlShape, data.styleTtl.dims);
    }
    if (data.styleDp.dims != dpShape) throw Supertonic3Error::voiceStyleShapeMismatch("style_dp", dpShape, data.styleDp.dims);
    return {location.stem().string(), flatten(data.styleTtl.data, data.styleTtl.dims), data.styleTtl.dims,
            flatten(data.styleDp.data, data.styleDp.dims), data.styleDp.dims};
}

}  // namespace sonwright
