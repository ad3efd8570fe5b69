/*
 * Answers which files a repository must hold before its model family can load. The switch over
 * Repo turns an optional free-text variant into a precision, a bucket or a file name and hands
 * over to the family's own function, which builds a set from the name constants. Many fixed sets
 * are built once and shared by reference, while sets that depend on an argument are built per
 * call. Further helpers compose bundle paths from enum values. ModelHub compares the resulting
 * sets with the local folder.
 */
#include "sonwright/download/ModelNames.hpp"

#include "platform/Environment.hpp"

#include <cctype>
#include <initializer_list>

namespace sonwright {
namespace {

using NameSet = ModelNames::NameSet;

// An absent text has no prefix, so true also tells the caller that the optional may be
// dereferenced.
bool startsWith(std::optional<std::string_view> text, std::string_view prefix) {
    return text && text->starts_with(prefix);
}

}  // namespace

// Copies each view into an owned string, so the result does not depend on the lifetime of the
// views. The order of the list is lost and repeated names fall together, as in any std::set.
ModelNames::NameSet ModelNames::nameSet(std::initializer_list<std::string_view> names) {
    NameSet set;
    for (auto name : names) set.emplace(name);
    return set;
}

// ---- Selection by repository --------------------------------------------------------------

ModelNames::NameSet ModelNames::getRequiredModelNames(Repo repo, std::optional<std::string_view> variant) {
    // A missing variant reads as the empty text, which matches no raw value.
    const std::string_view key = variant.value_or(std::string_view());
    switch (repo) {
        case Repo::tessaroForms: return TessaroForms::requiredModels();
        case Repo::vad: return VAD::requiredModels();
        case Repo::parakeetV3:
            // A missing or unknown key falls back to int8 without an error.
            return ASR::requiredModelsV3(
                parakeetEncoderPrecisionFromRawValue(key).value_or(ParakeetEncoderPrecision::int8));
        case Repo::parakeetVantor:
        case Repo::parakeetKelmar:
            // The encoder name is fixed here, so the variant has no effect for these two
            // repositories, unlike parakeetV3.
            return nameSet(
                {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"});
        case Repo::parakeetV2: return ASR::requiredModels();
        case Repo::parakeetCtc110m:
        case Repo::parakeetCtc06b: return CTC::requiredModels();
        case Repo::senseVoiceSmall: return SenseVoice::requiredModels(variant);
        case Repo::campPlus: return CampPlus::requiredModels();
        case Repo::fsmnVad: return FsmnVad::requiredModels();
        case Repo::paraformerLargeZh: return ParaformerZh::requiredModels();
        case Repo::parakeetJa: return TDTJa::requiredModels();
        case Repo::parakeetEou160:
        case Repo::parakeetEou320:
        case Repo::parakeetEou1280: return ParakeetEOU::requiredModels();
        case Repo::nemotronStreaming2240:
        case Repo::nemotronStreaming1120:
        case Repo::nemotronStreaming560: return NemotronStreaming::requiredModels();
        case Repo::parakeetUnified: return ParakeetUnified::requiredModels(variant);
        case Repo::nemotronMultilingual:
            return nameSet({"preprocessor.mlmodelc", "encoder.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc",
                            "decoder_joint.mlmodelc", "decoder_joint_noencproj.mlmodelc",
                            "joint_noencproj_batched.mlmodelc"});
        case Repo::diarizer:
            // The comparison is exact: "offline" picks the five-file set, while "Offline" or no
            // variant picks the two-file one.
            return key == "offline" ? OfflineDiarizer::requiredModels() : Diarizer::requiredModels();
        case Repo::kokoro: return G2P::requiredModels();
        case Repo::rozuriZiv: return RozuriZiv::requiredModels();
        case Repo::rozuriZivZh: return RozuriZiv::requiredModelsZh();
        case Repo::rozuriZivJa: return RozuriZiv::requiredModelsJa();
        case Repo::sortformer:
            // The variant is taken as a complete file name, extension included, such as
            // "v3/fp16/Sortformer_v2.1.mlmodelc", and the set then holds that name alone. Without
            // one, all seven streaming bundles are required.
            if (variant) return NameSet{std::string(*variant)};
            return Sortformer::requiredModels();
        case Repo::nemotron3Diarization:
            // A variant replaces the two asset files rather than joining them, so a caller that
            // needs both has to name the assets itself.
            if (variant) return NameSet{std::string(*variant)};
            return Nemotron3::requiredAssets();
        case Repo::lseendAmi:
        case Repo::lseendCallHome:
        case Repo::lseendDihard2:
        case Repo::lseendDihard3:
            // Here the extension is added, so the variant must come without it:
            // "100ms/ls_eend_ami_100ms" gives "100ms/ls_eend_ami_100ms.mlmodelc".
            if (variant) return NameSet{std::string(*variant) + ".mlmodelc"};
            return LSEEND::requiredModels();
        case Repo::pocketTts: return PocketTTS::requiredModels();
        case Repo::multilingualG2p: return MultilingualG2P::requiredModels();
        case Repo::parakeetTdtCtc110m: return ASR::requiredModelsFused();
        case Repo::cohereTranscribeCoreml: return CohereTranscribe::requiredModels();
        case Repo::canary1bV2:
            return Canary::requiredModels(canaryPrecisionFromRawValue(key).value_or(CanaryPrecision::int4));
        case Repo::styletts2:
            if (key == "all") return StyleTTS2::allModels();
            // The text keys are mapped to token buckets by hand; a key outside these four, such as
            // "t512", gets the base set without an error.
            if (key == "t64") return StyleTTS2::bucketModels(64);
            if (key == "t128") return StyleTTS2::bucketModels(128);
            if (key == "t256") return StyleTTS2::bucketModels(256);
            return StyleTTS2::requiredModels();
        case Repo::supertonic3: return Supertonic3::requiredFiles(variant);
        case Repo::neuTts: return NeuTts::requiredModels();
        case Repo::quortts: return QuorTts::requiredFiles(variant);
        case Repo::cadenzoMicro:
        case Repo::cadenzoNano: return Cadenzo::requiredModels();
        case Repo::chatterbox: return Chatterbox::requiredModels();
        case Repo::chatterboxNano:
            // Comparing an empty optional with a value gives false, so an absent or unknown key
            // ends at the standard capacity below.
            if (chatterboxNanoOutputCapacityFromRawValue(key) == ChatterboxNanoOutputCapacity::extended) {
                return ChatterboxNano::requiredModels(ChatterboxNanoOutputCapacity::extended);
            }
            return ChatterboxNano::requiredModels();
    }
    // Reached only by a value without a case. An empty set means that nothing is required, so
    // ModelHub's cache check finds nothing missing.
    return {};
}

// ---- Speech recognition -------------------------------------------------------------------

const NameSet& ModelNames::ASR::requiredModels() {
    // The local static is initialised once even when threads race, and the reference stays valid
    // until the program ends. A caller that wants to add names must copy the set first. The other
    // functions here that return a reference work the same way.
    static const NameSet set = nameSet({preprocessorFile, encoderFile, decoderFile, jointFile});
    return set;
}

const NameSet& ModelNames::ASR::requiredModelsFused() {
    static const NameSet set = nameSet({preprocessorFile, decoderFile, jointFile});
    return set;
}

// Returned by value because the encoder file, and so the set, depends on the precision. The joint
// bundle differs from the one in requiredModels as well.
NameSet ModelNames::ASR::requiredModelsV3(ParakeetEncoderPrecision precision) {
    return nameSet({preprocessorFile, encoderFileName(precision), decoderFile, jointV3File});
}

std::string_view ModelNames::ASR::vocabulary(Repo) { return vocabularyFile; }

const NameSet& ModelNames::CTC::requiredModels() {
    static const NameSet set = nameSet({melSpectrogramPath, audioEncoderPath});
    return set;
}

const NameSet& ModelNames::TDTJa::requiredModels() {
    static const NameSet set = nameSet({preprocessorFile, encoderFile, decoderFile, jointFile});
    return set;
}

const NameSet& ModelNames::ParakeetEOU::requiredModels() {
    static const NameSet set = nameSet({encoderFile, decoderFile, jointFile, vocab});
    return set;
}

const NameSet& ModelNames::NemotronStreaming::requiredModels() {
    static const NameSet set =
        nameSet({preprocessorFile, encoderInt8File, decoderFile, jointFile, decoderJointFile, tokenizer, metadata});
    return set;
}

std::string ModelNames::ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision precision,
                                                              std::string_view contextSuffix) {
    // With the suffix "70_13_13", int8 gives the same text as streamingEncoderInt8File and any
    // other precision the same text as streamingEncoderFp16File.
    return "parakeet_unified_encoder_streaming_" + std::string(contextSuffix) +
           (precision == UnifiedEncoderPrecision::int8 ? "_int8.mlmodelc" : ".mlmodelc");
}

std::string_view ModelNames::ParakeetUnified::offlineEncoderFile(UnifiedEncoderPrecision precision) {
    return precision == UnifiedEncoderPrecision::int8 ? offlineEncoderInt8File : offlineEncoderFp16File;
}

NameSet ModelNames::ParakeetUnified::requiredModels(std::optional<std::string_view> variant) {
    auto set = nameSet({decoderFile, jointDecisionFile, vocab, metadata});
    if (startsWith(variant, "offline")) {
        // startsWith has already ruled out an absent variant, so the access is valid.
        // "offline-fp16" adds the fp16 encoder, plain "offline" the int8 one, and "streaming" adds
        // none.
        set.emplace(variant->ends_with("fp16") ? offlineEncoderFp16File : offlineEncoderInt8File);
    }
    return set;
}

NameSet ModelNames::Canary::requiredModels(CanaryPrecision precision) {
    // For a precision other than int4 and int8 the suffix stays empty, giving "Encoder.mlmodelc"
    // and "Decoder.mlmodelc"; int4 gives "EncoderInt4.mlmodelc" and "DecoderInt4.mlmodelc".
    // Encoder and decoder therefore share one precision.
    std::string suffix;
    if (precision == CanaryPrecision::int4) suffix = "Int4";
    if (precision == CanaryPrecision::int8) suffix = "Int8";
    auto set = nameSet({preprocessorFile, projectionFile, vocabularyFile});
    set.emplace("Encoder" + suffix + ".mlmodelc");
    set.emplace("Decoder" + suffix + ".mlmodelc");
    return set;
}

const NameSet& ModelNames::CohereTranscribe::requiredModels() {
    static const NameSet set = nameSet({encoderCompiledFile, decoderCacheExternalV2CompiledFile, vocab});
    return set;
}

// Differs from requiredModels in the decoder bundle alone. getRequiredModelNames does not use it,
// so a caller has to ask for it directly.
const NameSet& ModelNames::CohereTranscribe::requiredModelsLegacy() {
    static const NameSet set = nameSet({encoderCompiledFile, decoderCacheExternalCompiledFile, vocab});
    return set;
}

const NameSet& ModelNames::ParaformerZh::requiredModels() {
    // The plain and the int8 builds of encoder and decoder are all required, so either precision
    // is at hand once the set is complete.
    static const NameSet set =
        nameSet({preprocessorFile, encoderFile, encoderInt8File, cifAlphasFile, decoderFile, decoderInt8File});
    return set;
}

const NameSet& ModelNames::SenseVoice::requiredModels() {
    static const NameSet set = nameSet({preprocessorFile, encoderFile});
    return set;
}

NameSet ModelNames::SenseVoice::requiredModels(std::optional<std::string_view> precision) {
    std::string_view encoderName = encoderFile;
    if (precision == "int8") encoderName = encoderInt8File;
    if (precision == "fp32") encoderName = encoderFp32File;
    return nameSet({preprocessorFile, encoderName});
}

// ---- Voice activity, speakers and diarization --------------------------------------------

const NameSet& ModelNames::VAD::requiredModels() {
    static const NameSet set = nameSet({sileroVadFile});
    return set;
}

const NameSet& ModelNames::FsmnVad::requiredModels() {
    static const NameSet set = nameSet({preprocessorFile, scorerFile});
    return set;
}

const NameSet& ModelNames::CampPlus::requiredModels() {
    static const NameSet set = nameSet({preprocessorFile, modelFile});
    return set;
}

const NameSet& ModelNames::TessaroForms::requiredModels() {
    static const NameSet set = nameSet({modelFile});
    return set;
}

const NameSet& ModelNames::Diarizer::requiredModels() {
    static const NameSet set = nameSet({segmentationFile, embeddingFile});
    return set;
}

const NameSet& ModelNames::OfflineDiarizer::requiredModels() {
    static const NameSet set = nameSet({segmentationFile, fbankFile, embeddingFile, pldaRhoFile, pldaParameters});
    return set;
}

std::string_view ModelNames::Sortformer::rawValue(ModelPrecision precision) {
    return precision == ModelPrecision::palettized ? "palettized" : "fp16";
}

std::optional<ModelNames::Sortformer::ModelPrecision> ModelNames::Sortformer::modelPrecisionFromRawValue(
    std::string_view text) {
    // Searches through rawValue instead of holding a second table, so both directions agree by
    // construction. The match is exact, and "FP16" gives nothing.
    for (auto precision : allModelPrecisions) {
        if (rawValue(precision) == text) return precision;
    }
    return std::nullopt;
}

std::string_view ModelNames::Sortformer::subdirectory(ModelPrecision precision) {
    return precision == ModelPrecision::palettized ? "v3/palettized" : "v3/fp16";
}

std::string_view ModelNames::Sortformer::name(Variant variant) {
    // The enum value is the index into this table: balancedV2 is 2 and gives
    // "SortformerNvidiaLow_v2". The subscript is not range-checked, so a new variant needs an
    // entry here too.
    static constexpr std::array<std::string_view, 7> names = {
        "Sortformer_v2",          "Sortformer_v2.1",           "SortformerNvidiaLow_v2",  "SortformerNvidiaLow_v2.1",
        "SortformerNvidiaHigh_v2", "SortformerNvidiaHigh_v2.1", "SortformerEfficient_v2.1"};
    return names[static_cast<std::size_t>(variant)];
}

std::string ModelNames::Sortformer::fileName(Variant variant, ModelPrecision precision) {
    return std::string(subdirectory(precision)) + "/" + std::string(name(variant)) + ".mlmodelc";
}

// defaultConfiguration, isCompatible and bundle(config) build or read a SortformerConfig and
// are defined with it, in the diarizer's sortformer folder.

std::string ModelNames::Sortformer::bundle(Variant variant, ModelPrecision precision) {
    return fileName(variant, precision);
}

std::string ModelNames::Sortformer::offlineBundle(ModelPrecision precision) {
    return std::string(subdirectory(precision)) + "/" + std::string(offlineModelName) + ".mlmodelc";
}

NameSet ModelNames::Sortformer::requiredModels() {
    NameSet set;
    for (auto variant : allVariants) set.insert(fileName(variant));
    return set;
}

std::string_view ModelNames::LSEEND::name(Variant variant) {
    switch (variant) {
        case Variant::ami: return "ls_eend_ami";
        case Variant::callhome: return "ls_eend_ch";
        case Variant::dihard2: return "ls_eend_dih2";
        case Variant::dihard3: return "ls_eend_dih3";
    }
    // Reached only by a value outside the enum, which then gets the text of dihard3, the default
    // variant.
    return "ls_eend_dih3";
}

Repo ModelNames::LSEEND::repo(Variant variant) {
    // A variant's repository and its name prefix are set in two separate switches that must stay
    // in step: ami is lseendAmi here and "ls_eend_ami" in name.
    switch (variant) {
        case Variant::ami: return Repo::lseendAmi;
        case Variant::callhome: return Repo::lseendCallHome;
        case Variant::dihard2: return Repo::lseendDihard2;
        case Variant::dihard3: return Repo::lseendDihard3;
    }
    return Repo::lseendDihard3;
}

std::optional<ModelNames::LSEEND::StepSize> ModelNames::LSEEND::stepSizeFromRawValue(int raw) {
    // The check comes before the cast, so 0 and 6 give nothing while 1 to 5 are the enumerators.
    if (raw < 1 || raw > 5) return std::nullopt;
    return static_cast<StepSize>(raw);
}

// Turns tenths of a second into milliseconds: step300ms holds 3 and gives "300ms". The text
// becomes part of folder and file names, so a change of format would change the paths.
std::string ModelNames::LSEEND::description(StepSize step) { return std::to_string(rawValue(step) * 100) + "ms"; }

std::string ModelNames::LSEEND::name(Variant variant, StepSize step) {
    return std::string(name(variant)) + "_" + description(step);
}

std::string ModelNames::LSEEND::fileName(Variant variant, StepSize step) {
    return description(step) + "/" + name(variant, step) + ".mlmodelc";
}

std::vector<std::string> ModelNames::LSEEND::bundle(Variant variant, StepSize step) {
    return {fileName(variant, step)};
}

std::vector<std::string> ModelNames::LSEEND::defaultBundle() { return bundle(defaultVariant, defaultStep); }

NameSet ModelNames::LSEEND::requiredModels() {
    NameSet set;
    for (auto variant : allVariants) {
        for (auto step : allStepSizes) set.insert(fileName(variant, step));
    }
    return set;
}

const NameSet& ModelNames::Nemotron3::requiredAssets() {
    static const NameSet set = nameSet({silenceEmbeddingFile, preEncodeProjectionFile});
    return set;
}

}  // namespace sonwright
