// The speech synthesis and grapheme-to-phoneme part of ModelNames.
#include "sonwright/download/ModelNames.hpp"

#include "platform/Environment.hpp"
#include "sonwright/shared/UnicodeText.hpp"

#include <initializer_list>

namespace sonwright {
namespace {

using NameSet = ModelNames::NameSet;

}  // namespace

// The set is built on the first call and kept for the life of the process. The language runs a
// function-local static initializer once even when threads race to it, so callers share one set by
// reference without a lock.
const NameSet& ModelNames::G2P::requiredModels() {
    static const NameSet set = nameSet({encoderFile, decoderFile, vocabularyFile});
    return set;
}

const NameSet& ModelNames::MultilingualG2P::requiredModels() {
    static const NameSet set = nameSet({encoderFile, decoderFile});
    return set;
}

// Returned by value, because the three functions below each extend their own copy with a
// vocabulary and a voice.
NameSet ModelNames::RozuriZiv::requiredCoreMLModels() {
    return nameSet({albert, postAlbert, alignment, prosody, noise, vocoder, tail});
}

NameSet ModelNames::RozuriZiv::requiredModels() {
    auto set = requiredCoreMLModels();
    // The set holds std::string and a string_view does not convert to one implicitly, hence the
    // explicit conversions.
    set.insert({std::string(vocab), std::string(defaultVoiceFile)});
    return set;
}

NameSet ModelNames::RozuriZiv::requiredModelsZh() {
    auto set = requiredCoreMLModels();
    // Compared with requiredModels(), this swaps the default voice and adds one more model,
    // g2pwModelZh.
    set.insert({std::string(vocab), std::string(defaultVoiceFileZh), std::string(g2pwModelZh)});
    return set;
}

NameSet ModelNames::RozuriZiv::requiredModelsJa() {
    auto set = requiredCoreMLModels();
    set.insert({std::string(vocab), std::string(defaultVoiceFileJa)});
    return set;
}

// Only int8 selects the V2 file; any other precision gets the literal name.
std::string_view ModelNames::PocketTTS::flowlmStepFile(PocketTtsPrecision precision) {
    return precision == PocketTtsPrecision::int8 ? flowlmStepV2File : std::string_view("flowlm_step.mlmodelc");
}

const NameSet& ModelNames::PocketTTS::requiredModels() {
    // The two-argument call picks the by-value overload below, so this does not call itself. fp16
    // on the GPU is therefore what callers get when they name neither choice.
    static const NameSet set = requiredModels(PocketTtsPrecision::fp16, PocketTtsModelPlacement::gpu);
    return set;
}

NameSet ModelNames::PocketTTS::requiredModels(PocketTtsPrecision precision) {
    return requiredModels(precision, PocketTtsModelPlacement::gpu);
}

// The precision matters only for the gpu placement. With ane, for example, int8 and fp16 give the
// same set, and aneState replaces the prefill, step and flow decoder files with the single
// pocketStateFile.
NameSet ModelNames::PocketTTS::requiredModels(PocketTtsPrecision precision, PocketTtsModelPlacement placement) {
    switch (placement) {
        case PocketTtsModelPlacement::gpu:
            return nameSet(
                {condPrefillFile, flowlmStepFile(precision), flowDecoderFusedFile, mimiDecoderFile, constantsBinDir});
        case PocketTtsModelPlacement::ane:
            return nameSet(
                {condPrefillAneFile, flowlmStepAneFile, flowDecoderFusedFile, mimiDecoderFile, constantsBinDir});
        case PocketTtsModelPlacement::aneState: return nameSet({pocketStateFile, mimiDecoderFile, constantsBinDir});
    }
    // Reached only by a value outside the three enumerators. A new placement needs its own case
    // above, or it would end here and require no files.
    return {};
}

const NameSet& ModelNames::StyleTTS2::requiredModels() {
    static const NameSet set =
        nameSet({textEncoderFile, bertFile, refEncoderFile, fusedDiffusionSamplerFile, durationPredictorFile,
                 fusedF0nHarSourceFile, decoderPreFile, decoderUpsampleFile});
    return set;
}

const NameSet& ModelNames::StyleTTS2::allModels() {
    static const NameSet set = [] {
        // auto drops the const reference, so this is a copy and the merges below leave the static
        // set of requiredModels() unchanged.
        auto all = requiredModels();
        // These sizes must stay in step with the cases of bucketModels(): a size without a case
        // there yields an empty set and adds nothing, with no error.
        for (int bucket : {64, 128, 256}) all.merge(bucketModels(bucket));
        return all;
    }();
    return set;
}

// The token count must equal a bucket size exactly; nothing is rounded up. For example, 100 gives
// an empty set, not the files for 128.
NameSet ModelNames::StyleTTS2::bucketModels(int tokens) {
    switch (tokens) {
        case 64: return nameSet({bertT64File, fusedDiffusionSamplerT64File});
        case 128: return nameSet({bertT128File, fusedDiffusionSamplerT128File});
        case 256: return nameSet({bertT256File, fusedDiffusionSamplerT256File});
        default: return {};
    }
}

const NameSet& ModelNames::Supertonic3::requiredModels() {
    static const NameSet set =
        nameSet({textEncoderFile, durationPredictorFile, "VectorEstimator.mlmodelc", vocoderFile});
    return set;
}

const NameSet& ModelNames::Supertonic3::requiredFiles() {
    static const NameSet set = [] {
        auto all = requiredModels();
        // Both iterators must come from the same container. That holds because companionFiles()
        // returns a reference to one static set; returning by value would pair iterators of two
        // different temporaries.
        all.insert(companionFiles().begin(), companionFiles().end());
        return all;
    }();
    return set;
}

// Leaves out the vector estimator, since requiredFiles(veVariant) adds the build that the variant
// asks for.
const NameSet& ModelNames::Supertonic3::sharedModelFiles() {
    static const NameSet set = nameSet({textEncoderFile, durationPredictorFile, vocoderFile});
    return set;
}

const NameSet& ModelNames::Supertonic3::companionFiles() {
    static const NameSet set = nameSet({configFile, unicodeIndexerFile});
    return set;
}

// The bucket goes before the precision: bucket 128 with suffix "int8" appends "_L128_int8". With
// neither argument the bare base name comes back.
std::string ModelNames::Supertonic3::vectorEstimatorName(std::optional<std::string_view> precisionSuffix,
                                                         std::optional<int> bucket) {
    std::string result(vectorEstimator);
    if (bucket) result += "_L" + std::to_string(*bucket);
    if (precisionSuffix) result += "_" + std::string(*precisionSuffix);
    return result;
}

std::string ModelNames::Supertonic3::vectorEstimatorFile(std::optional<std::string_view> precisionSuffix,
                                                         std::optional<int> bucket) {
    auto file = vectorEstimatorName(precisionSuffix, bucket) + ".mlmodelc";
    // Only names with a bucket or a precision sit in the variants subfolder; the plain file stays
    // at the top of the repository folder.
    if (precisionSuffix || bucket) file = std::string(variantsSubdir) + "/" + file;
    return file;
}

NameSet ModelNames::Supertonic3::requiredFiles(std::optional<std::string_view> veVariant) {
    NameSet set = sharedModelFiles();
    set.insert(companionFiles().begin(), companionFiles().end());
    // Both prefixes are four characters long, which is why substr(4) leaves the precision.
    // "dyn-int8" adds the single file "VectorEstimator_int8.mlmodelc" in the variants subfolder.
    if (veVariant && veVariant->starts_with("dyn-")) {
        set.insert(std::string(variantsSubdir) + "/VectorEstimator_" + std::string(veVariant->substr(4)) + ".mlmodelc");
    } else if (veVariant && veVariant->starts_with("ane-")) {
        // An "ane-" variant needs one file for every entry of aneBuckets, all with the same
        // precision suffix.
        for (int bucket : aneBuckets) set.insert(vectorEstimatorFile(veVariant->substr(4), bucket));
    } else {
        // No variant, or one with neither prefix, falls back to the plain estimator.
        set.insert(vectorEstimatorFile());
    }
    return set;
}

std::string ModelNames::Cadenzo::synthesizerFile(int frames) {
    return "synthesizer_f" + std::to_string(frames) + ".mlmodelc";
}

const NameSet& ModelNames::Cadenzo::requiredModels() {
    static const NameSet set = [] {
        NameSet all;
        // The names come from synthesizerFile(), so a change of its pattern carries over to this
        // set.
        for (int frames : frameBuckets) all.insert(synthesizerFile(frames));
        all.emplace(encoderFile);
        return all;
    }();
    return set;
}

std::optional<std::string> ModelNames::QuorTts::variantOverride() {
    const auto value = platform::Environment::get(variantEnvironmentVariable);
    if (!value) return std::nullopt;
    // Case and surrounding whitespace in the variable do not matter, but the two constants must be
    // lower case themselves for a match to be possible.
    const auto cleaned = UnicodeText::lowercased(UnicodeText::trimmingWhitespaceAndNewlines(*value));
    if (cleaned == gpuVariant || cleaned == aneVariant) return cleaned;
    // An unrecognised value counts as unset, so defaultVariant() then settles on gpuVariant.
    return std::nullopt;
}

std::string ModelNames::QuorTts::defaultVariant() { return variantOverride().value_or(std::string(gpuVariant)); }

std::string ModelNames::QuorTts::textEncoderFile(std::string_view variant) {
    return std::string(variant) + "/TextEncoder.mlmodelc";
}

std::string ModelNames::QuorTts::fmDecoderFile(std::string_view variant) {
    return std::string(variant) + "/FmDecoder.mlmodelc";
}

NameSet ModelNames::QuorTts::requiredFiles(std::optional<std::string_view> variant) {
    // The environment is consulted only when the caller passes no variant. A passed variant is
    // used as given, without a check against the known names.
    const std::string chosen = variant ? std::string(*variant) : defaultVariant();
    // Only the text encoder and the decoder live in the variant's folder; the other four files are
    // the same whichever variant is chosen.
    return NameSet{textEncoderFile(chosen),        fmDecoderFile(chosen), std::string(vocoder282File),
                   std::string(vocoder555File),    std::string(tokensFile), std::string(configFile)};
}

const NameSet& ModelNames::NeuTts::requiredModels() {
    static const NameSet set = nameSet({prefillFile, decodeFile, codecFile});
    return set;
}

const NameSet& ModelNames::Chatterbox::requiredModels() {
    static const NameSet set = nameSet({prefillFile, decodeFile, flowFile, vocoderFile});
    return set;
}

const NameSet& ModelNames::ChatterboxNano::requiredModels() {
    static const NameSet set = nameSet({prefillFile, decodeFile, flowFile, vocoderFile});
    return set;
}

// The capacity changes only the flow and vocoder files. Any value but extended gets a copy of the
// shared static set.
NameSet ModelNames::ChatterboxNano::requiredModels(ChatterboxNanoOutputCapacity capacity) {
    if (capacity == ChatterboxNanoOutputCapacity::extended) {
        return nameSet({prefillFile, decodeFile, flowFileExtended, vocoderFileExtended});
    }
    return requiredModels();
}

}  // namespace sonwright
