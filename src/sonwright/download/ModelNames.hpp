/*
 * Gathers the file names that the model families load, as compile-time constants, together with
 * the functions that turn a precision, variant or bucket into a name. getRequiredModelNames picks
 * a family by repository, and the names it answers with are what the download layer compares to
 * the local folder. The texts are used as paths, so letter case and sub-folders count. A required
 * set need not list every constant of its family; what it leaves out, a caller has to ask for by
 * name.
 */
#pragma once
// The names of every file the model families load from their repositories, and the set of
// names each repository must hold before its family can load.
//
// Names are relative to the repository's local folder (folderName of its Repo) and may hold
// "/" for a file in a sub-folder. A name ending in ".mlmodelc" is a compiled bundle (a
// folder), ".mlpackage" a model package, "constants_bin" a folder of tensors; others are
// plain files. Constants are string views; the shared sets are built once on first use and
// are read-only afterwards, so everything here may be used from any thread. The QuorTts
// variant members read the environment on every use.

#include <array>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sonwright/download/CanaryPrecision.hpp"
#include "sonwright/download/ParakeetEncoderPrecision.hpp"
#include "sonwright/download/UnifiedEncoderPrecision.hpp"
#include "sonwright/download/Repo.hpp"
#include "sonwright/download/ChatterboxNanoOutputCapacity.hpp"
#include "sonwright/download/PocketTtsModelPlacement.hpp"
#include "sonwright/download/PocketTtsPrecision.hpp"

namespace sonwright {

// A declaration is enough because the struct appears only in function signatures; code that calls
// those functions needs the full definition, and this header stays free of the diarizer's headers.
struct SortformerConfig;

// Serves as a named scope: the members are static and nothing is kept per object. The nested
// families repeat identifiers with different texts, so a constant must be used with its own
// family: ASR::encoderFile is "Encoder.mlmodelc", while ParakeetEOU::encoderFile is
// "streaming_encoder.mlmodelc".
struct ModelNames {
    using NameSet = std::set<std::string>;

    // The files `repo` requires; `variant` is the family's free-text key (compared exactly).
    // Returns a fresh set.
    static NameSet getRequiredModelNames(Repo repo, std::optional<std::string_view> variant = std::nullopt);
    // The set of `names`, for the families' lists of file name constants.
    static NameSet nameSet(std::initializer_list<std::string_view> names);

    // ---- Speech recognition -------------------------------------------------------------

    struct ASR {
        // Constants without File in their name hold the bare model name; those with File hold the
        // path under the repository folder, and the File texts are the ones that enter the
        // required sets. The two are written out separately, so a rename has to touch both.
        static constexpr std::string_view preprocessor = "Preprocessor";
        static constexpr std::string_view encoder = "Encoder";
        static constexpr std::string_view decoder = "Decoder";
        static constexpr std::string_view joint = "JointDecision";
        static constexpr std::string_view ctcHead = "CtcHead";
        static constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
        static constexpr std::string_view encoderFile = "Encoder.mlmodelc";
        static constexpr std::string_view encoderV2File = "Encoder_v2.mlmodelc";
        static constexpr std::string_view encoderInt4File = "EncoderInt4.mlmodelc";
        static constexpr std::string_view decoderFile = "Decoder.mlmodelc";
        static constexpr std::string_view jointFile = "JointDecision.mlmodelc";
        // requiredModelsV3 uses this joint bundle where requiredModels uses jointFile, so the two
        // sets cannot stand in for each other even with the same encoder.
        static constexpr std::string_view jointV3File = "JointDecisionv3.mlmodelc";
        // requiredModels, requiredModelsFused and requiredModelsV3 do not list the CTC head, so a
        // loader that needs it has to ask for it by name as an extra file.
        static constexpr std::string_view ctcHeadFile = "CtcHead.mlmodelc";
        // Left out of the required sets of this family; vocabulary() is the function that hands
        // out this name.
        static constexpr std::string_view vocabularyFile = "parakeet_vocab.json";
        // Version 2.
        static const NameSet& requiredModels();
        // The TDT-CTC 110M repository: no encoder bundle.
        static const NameSet& requiredModelsFused();
        static NameSet requiredModelsV3(ParakeetEncoderPrecision precision);
        // The repository is accepted but has no influence: the answer is vocabularyFile whatever
        // is passed.
        static std::string_view vocabulary(Repo repo);
    };

    // Two repositories, parakeetCtc110m and parakeetCtc06b, share this family and its set of two
    // bundles. The vocabulary is not in that set. The Path constants play the part that File
    // constants play elsewhere.
    struct CTC {
        static constexpr std::string_view melSpectrogram = "MelSpectrogram";
        static constexpr std::string_view melSpectrogramPath = "MelSpectrogram.mlmodelc";
        static constexpr std::string_view audioEncoder = "AudioEncoder";
        static constexpr std::string_view audioEncoderPath = "AudioEncoder.mlmodelc";
        static constexpr std::string_view vocabularyPath = "vocab.json";
        static const NameSet& requiredModels();
    };

    // The preprocessor and encoder names equal those of ASR, but decoder and joint are "Decoderv2"
    // and "Jointerv2". Since the names overlap, it is the repository folder that keeps the
    // families' files apart.
    struct TDTJa {
        static constexpr std::string_view preprocessor = "Preprocessor";
        static constexpr std::string_view encoder = "Encoder";
        static constexpr std::string_view decoder = "Decoderv2";
        static constexpr std::string_view joint = "Jointerv2";
        static constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
        static constexpr std::string_view encoderFile = "Encoder.mlmodelc";
        static constexpr std::string_view decoderFile = "Decoderv2.mlmodelc";
        static constexpr std::string_view jointFile = "Jointerv2.mlmodelc";
        static constexpr std::string_view vocabularyFile = "vocab.json";
        static const NameSet& requiredModels();
    };

    // Serves the three parakeetEou repositories with the same file names, so a name alone does not
    // tell which of them a file came from. The required set includes vocab.json, a plain file, so
    // it cannot be passed whole to a loader of compiled models.
    struct ParakeetEOU {
        static constexpr std::string_view encoder = "streaming_encoder";
        static constexpr std::string_view decoder = "decoder";
        static constexpr std::string_view joint = "joint_decision";
        static constexpr std::string_view encoderFile = "streaming_encoder.mlmodelc";
        static constexpr std::string_view decoderFile = "decoder.mlmodelc";
        static constexpr std::string_view jointFile = "joint_decision.mlmodelc";
        static constexpr std::string_view vocab = "vocab.json";
        static const NameSet& requiredModels();
    };

    struct NemotronStreaming {
        static constexpr std::string_view preprocessor = "preprocessor";
        static constexpr std::string_view encoder = "encoder";
        static constexpr std::string_view decoder = "decoder";
        static constexpr std::string_view joint = "joint";
        static constexpr std::string_view preprocessorFile = "preprocessor.mlmodelc";
        // The required set asks for encoderInt8File below instead, so code that opens this name
        // after a standard download cannot count on finding it.
        static constexpr std::string_view encoderFile = "encoder.mlmodelc";
        // The sub-folder is part of the name and must exist locally too, because names are joined
        // to the repository folder as they stand.
        static constexpr std::string_view encoderInt8File = "encoder/encoder_int8.mlmodelc";
        static constexpr std::string_view decoderFile = "decoder.mlmodelc";
        static constexpr std::string_view jointFile = "joint.mlmodelc";
        static constexpr std::string_view decoderJointFile = "decoder_joint.mlmodelc";
        static constexpr std::string_view tokenizer = "tokenizer.json";
        static constexpr std::string_view metadata = "metadata.json";
        // The required encoder is the 8-bit one in the "encoder" sub-folder.
        static const NameSet& requiredModels();
    };

    struct ParakeetUnified {
        // Equals streamingEncoderFile for fp16 with the suffix "70_13_13"; other contexts have no
        // constant and are built by that function.
        static constexpr std::string_view streamingEncoderFp16File =
            "parakeet_unified_encoder_streaming_70_13_13.mlmodelc";
        static constexpr std::string_view streamingEncoderInt8File =
            "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc";
        static constexpr std::string_view offlineEncoderFp16File = "parakeet_unified_encoder.mlmodelc";
        static constexpr std::string_view offlineEncoderInt8File = "parakeet_unified_encoder_int8.mlmodelc";
        static constexpr std::string_view decoderFile = "parakeet_unified_decoder.mlmodelc";
        static constexpr std::string_view jointDecisionFile = "parakeet_unified_joint_decision_single_step.mlmodelc";
        static constexpr std::string_view vocab = "vocab.json";
        static constexpr std::string_view metadata = "metadata.json";
        // The suffix goes into the name unchanged and without a leading underscore: "70_13_13",
        // not "_70_13_13".
        static std::string streamingEncoderFile(UnifiedEncoderPrecision precision, std::string_view contextSuffix);
        static std::string_view offlineEncoderFile(UnifiedEncoderPrecision precision);
        // Decoder, joint, vocabulary and metadata; a variant beginning with "offline" adds the
        // offline encoder (16-bit when it ends with "fp16", else 8-bit). No streaming encoder.
        static NameSet requiredModels(std::optional<std::string_view> variant);
    };

    // The nemotronMultilingual set is not built from these constants: getRequiredModelNames spells
    // the names out, with three more bundles such as "decoder_joint.mlmodelc". Changing a constant
    // here leaves that set as it was.
    struct NemotronMultilingualStreaming {
        static constexpr std::string_view preprocessor = "preprocessor";
        static constexpr std::string_view encoder = "encoder";
        static constexpr std::string_view decoder = "decoder";
        static constexpr std::string_view joint = "joint";
        static constexpr std::string_view preprocessorFile = "preprocessor.mlmodelc";
        static constexpr std::string_view encoderFile = "encoder.mlmodelc";
        static constexpr std::string_view decoderFile = "decoder.mlmodelc";
        static constexpr std::string_view jointFile = "joint.mlmodelc";
        static constexpr std::string_view preprocessorPackage = "preprocessor.mlpackage";
        static constexpr std::string_view encoderPackage = "encoder.mlpackage";
        static constexpr std::string_view decoderPackage = "decoder.mlpackage";
        static constexpr std::string_view jointPackage = "joint.mlpackage";
        static constexpr std::string_view tokenizer = "tokenizer.json";
        static constexpr std::string_view metadata = "metadata.json";
    };

    // Encoder and decoder have no File constants, because requiredModels builds their names from a
    // base, the precision suffix and ".mlmodelc". The bare names here have to match the result:
    // encoderInt4 is "EncoderInt4", and the int4 set holds "EncoderInt4.mlmodelc".
    struct Canary {
        static constexpr std::string_view preprocessor = "Preprocessor";
        static constexpr std::string_view projection = "Projection";
        static constexpr std::string_view encoder = "Encoder";
        static constexpr std::string_view encoderInt4 = "EncoderInt4";
        static constexpr std::string_view encoderInt8 = "EncoderInt8";
        static constexpr std::string_view decoder = "Decoder";
        static constexpr std::string_view decoderInt4 = "DecoderInt4";
        static constexpr std::string_view decoderInt8 = "DecoderInt8";
        static constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
        static constexpr std::string_view projectionFile = "Projection.mlmodelc";
        static constexpr std::string_view vocabularyFile = "vocab.json";
        static NameSet requiredModels(CanaryPrecision precision);
    };

    struct CohereTranscribe {
        static constexpr std::string_view encoder = "cohere_encoder";
        static constexpr std::string_view decoderCacheExternal = "cohere_decoder_cache_external";
        static constexpr std::string_view decoderCacheExternalV2 = "cohere_decoder_cache_external_v2";
        static constexpr std::string_view encoderCompiledFile = "cohere_encoder.mlmodelc";
        // Belongs to requiredModelsLegacy, while requiredModels asks for the V2 decoder. A loader
        // has to open the decoder of the set it required, since each set holds just one.
        static constexpr std::string_view decoderCacheExternalCompiledFile = "cohere_decoder_cache_external.mlmodelc";
        static constexpr std::string_view decoderCacheExternalV2CompiledFile =
            "cohere_decoder_cache_external_v2.mlmodelc";
        static constexpr std::string_view vocab = "vocab.json";
        static const NameSet& requiredModels();
        static const NameSet& requiredModelsLegacy();
    };

    struct ParaformerZh {
        static constexpr std::string_view preprocessor = "ParaformerPreprocessor";
        static constexpr std::string_view encoder = "ParaformerEncoder";
        static constexpr std::string_view encoderInt8 = "ParaformerEncoder_int8";
        static constexpr std::string_view cifAlphas = "ParaformerCifAlphas";
        static constexpr std::string_view decoder = "ParaformerDecoder";
        static constexpr std::string_view decoderInt8 = "ParaformerDecoder_int8";
        static constexpr std::string_view preprocessorFile = "ParaformerPreprocessor.mlmodelc";
        static constexpr std::string_view encoderFile = "ParaformerEncoder.mlmodelc";
        static constexpr std::string_view encoderInt8File = "ParaformerEncoder_int8.mlmodelc";
        static constexpr std::string_view cifAlphasFile = "ParaformerCifAlphas.mlmodelc";
        static constexpr std::string_view decoderFile = "ParaformerDecoder.mlmodelc";
        static constexpr std::string_view decoderInt8File = "ParaformerDecoder_int8.mlmodelc";
        // The six required names of this family are all bundles; this file is not among them.
        static constexpr std::string_view vocabularyFile = "vocab.json";
        static const NameSet& requiredModels();
    };

    struct SenseVoice {
        static constexpr std::string_view preprocessor = "SenseVoicePreprocessor";
        static constexpr std::string_view encoder = "SenseVoiceSmall";
        static constexpr std::string_view encoderInt8 = "SenseVoiceSmall_int8";
        static constexpr std::string_view encoderFp32 = "SenseVoiceSmall_fp32";
        static constexpr std::string_view preprocessorFile = "SenseVoicePreprocessor.mlmodelc";
        static constexpr std::string_view encoderFile = "SenseVoiceSmall.mlmodelc";
        static constexpr std::string_view encoderInt8File = "SenseVoiceSmall_int8.mlmodelc";
        static constexpr std::string_view encoderFp32File = "SenseVoiceSmall_fp32.mlmodelc";
        static constexpr std::string_view vocabularyFile = "vocab.json";
        // Holds the same names as the overload below gives without a precision, but shared rather
        // than copied. The overload with the optional argument is the one getRequiredModelNames
        // calls.
        static const NameSet& requiredModels();
        // "int8" and "fp32" (exactly) pick those encoders; anything else the plain one.
        static NameSet requiredModels(std::optional<std::string_view> precision);
    };

    // ---- Voice activity, speakers and diarization ---------------------------------------

    struct VAD {
        static constexpr std::string_view sileroVad = "silero-vad-unified-256ms-v6.2.1";
        // The version is part of the file name, so moving to another model version changes the
        // path, and an older local copy no longer satisfies the required set.
        static constexpr std::string_view sileroVadFile = "silero-vad-unified-256ms-v6.2.1.mlmodelc";
        static const NameSet& requiredModels();
    };

    struct FsmnVad {
        static constexpr std::string_view preprocessor = "FsmnVadPreprocessor";
        static constexpr std::string_view scorer = "FsmnVad";
        static constexpr std::string_view preprocessorFile = "FsmnVadPreprocessor.mlmodelc";
        static constexpr std::string_view scorerFile = "FsmnVad.mlmodelc";
        static const NameSet& requiredModels();
    };

    struct CampPlus {
        // The file names are spelt "CamPlus" while the struct is CampPlus; the texts have to keep
        // the spelling of the files.
        static constexpr std::string_view preprocessor = "CamPlusPreprocessor";
        static constexpr std::string_view model = "CamPlusPlus";
        static constexpr std::string_view preprocessorFile = "CamPlusPreprocessor.mlmodelc";
        static constexpr std::string_view modelFile = "CamPlusPlus.mlmodelc";
        static const NameSet& requiredModels();
    };

    struct TessaroForms {
        static constexpr std::string_view model = "tessaro_forms_fp16_options32";
        static constexpr std::string_view modelFile = "tessaro_forms_fp16_options32.mlmodelc";
        static const NameSet& requiredModels();
    };

    // This family and OfflineDiarizer share one repository, Repo::diarizer, where the variant
    // "offline" switches to the other family's set. Their file names do not overlap, so both sets
    // can sit in one folder.
    struct Diarizer {
        static constexpr std::string_view segmentation = "pyannote_segmentation";
        static constexpr std::string_view embedding = "wespeaker_v2";
        static constexpr std::string_view segmentationFile = "pyannote_segmentation.mlmodelc";
        static constexpr std::string_view embeddingFile = "wespeaker_v2.mlmodelc";
        static const NameSet& requiredModels();
    };

    struct OfflineDiarizer {
        static constexpr std::string_view segmentation = "Segmentation";
        static constexpr std::string_view fbank = "FBank";
        static constexpr std::string_view embedding = "Embedding";
        static constexpr std::string_view pldaRho = "PldaRho";
        static constexpr std::string_view segmentationFile = "Segmentation.mlmodelc";
        static constexpr std::string_view fbankFile = "FBank.mlmodelc";
        static constexpr std::string_view embeddingFile = "Embedding.mlmodelc";
        static constexpr std::string_view pldaRhoFile = "PldaRho.mlmodelc";
        // The Path constants are second names for the File ones and take their value from them, so
        // editing a File text changes both.
        static constexpr std::string_view segmentationPath = segmentationFile;
        static constexpr std::string_view fbankPath = fbankFile;
        static constexpr std::string_view embeddingPath = embeddingFile;
        static constexpr std::string_view pldaRhoPath = pldaRhoFile;
        // The one entry of the set that is a JSON file and not a bundle, so a loop that loads
        // required names as models has to skip it.
        static constexpr std::string_view pldaParameters = "plda-parameters.json";
        static const NameSet& requiredModels();
    };

    struct Sortformer {
        // The precision decides the folder, not the file name: "v3/fp16/Sortformer_v2.mlmodelc"
        // and "v3/palettized/Sortformer_v2.mlmodelc" are the same variant.
        enum class ModelPrecision { fp16, palettized };
        // modelPrecisionFromRawValue walks this list, so an enumerator left out of it could not be
        // parsed from text.
        static constexpr std::array<ModelPrecision, 2> allModelPrecisions = {ModelPrecision::fp16,
                                                                            ModelPrecision::palettized};
        static std::string_view rawValue(ModelPrecision precision);
        static std::optional<ModelPrecision> modelPrecisionFromRawValue(std::string_view text);
        static std::string_view subdirectory(ModelPrecision precision);

        // The enumerators must stay in the order of the table inside name(), because their values,
        // 0 to 6, serve as its index.
        enum class Variant { fastV2, fastV2_1, balancedV2, balancedV2_1, highContextV2, highContextV2_1, efficientV2_1 };
        // requiredModels builds one bundle name per entry, so a variant missing from this list
        // would not be part of the standard set.
        static constexpr std::array<Variant, 7> allVariants = {
            Variant::fastV2,        Variant::fastV2_1,        Variant::balancedV2,   Variant::balancedV2_1,
            Variant::highContextV2, Variant::highContextV2_1, Variant::efficientV2_1};
        static std::string_view name(Variant variant);
        // subdirectory(precision) + "/" + name + ".mlmodelc".
        static std::string fileName(Variant variant, ModelPrecision precision = ModelPrecision::fp16);
        // defaultConfiguration, isCompatible and bundle(config) are defined with SortformerConfig
        // in the diarizer family (sonwright/diarizer/sortformer), which callers link.
        static SortformerConfig defaultConfiguration(Variant variant);
        // The configuration's chunk geometry, FIFO length and speaker cache length fit the
        // variant's bundle.
        static bool isCompatible(Variant variant, const SortformerConfig& config);

        static constexpr std::string_view modelsSubdirectory = "v3/fp16";
        static constexpr Variant defaultVariant = Variant::fastV2_1;
        // Spelt out by hand and has to equal fileName(defaultVariant): fastV2_1 is
        // "Sortformer_v2.1" and fp16 gives "v3/fp16". A new default variant must change both
        // constants.
        static constexpr std::string_view defaultBundle = "v3/fp16/Sortformer_v2.1.mlmodelc";
        // Has no Variant value, so requiredModels leaves it out; offlineBundle builds its path for
        // either precision, such as "v3/palettized/SortformerOffline_v2.1.mlmodelc".
        static constexpr std::string_view offlineModelName = "SortformerOffline_v2.1";

        // Another name for fileName, giving the same text. The overload that takes a whole
        // configuration may give nothing, whereas this one gives a path for each variant.
        static std::string bundle(Variant variant, ModelPrecision precision = ModelPrecision::fp16);
        // Nothing when the configuration names no variant.
        static std::optional<std::string> bundle(const SortformerConfig& config);
        static std::string offlineBundle(ModelPrecision precision);
        // The seven fp16 streaming bundles; built anew on each call.
        static NameSet requiredModels();
    };

    struct LSEEND {
        enum class Variant { ami, callhome, dihard2, dihard3 };
        static constexpr std::array<Variant, 4> allVariants = {Variant::ami, Variant::callhome, Variant::dihard2,
                                                              Variant::dihard3};
        // Also the variant's description.
        static std::string_view name(Variant variant);
        // Each training has a repository of its own, so the repository must come from the same
        // variant as the file name: Variant::ami goes with Repo::lseendAmi.
        static Repo repo(Variant variant);

        // The step in tenths of a second.
        enum class StepSize { step100ms = 1, step200ms = 2, step300ms = 3, step400ms = 4, step500ms = 5 };
        static constexpr std::array<StepSize, 5> allStepSizes = {StepSize::step100ms, StepSize::step200ms,
                                                                StepSize::step300ms, StepSize::step400ms,
                                                                StepSize::step500ms};
        static constexpr int rawValue(StepSize step) { return static_cast<int>(step); }
        // Gives nothing outside 1 to 5, so the caller has to handle an empty result. The argument
        // counts tenths of a second, not milliseconds: 3 is step300ms, and 300 is refused.
        static std::optional<StepSize> stepSizeFromRawValue(int raw);
        static std::string description(StepSize step);

        // name + "_" + the step's description ("ls_eend_ch_300ms").
        static std::string name(Variant variant, StepSize step);
        // description + "/" + name(variant, step) + ".mlmodelc".
        static std::string fileName(Variant variant, StepSize step);
        static std::vector<std::string> bundle(Variant variant, StepSize step);

        // Together with defaultStep this makes defaultBundle return the single path
        // "100ms/ls_eend_dih3_100ms.mlmodelc".
        static constexpr Variant defaultVariant = Variant::dihard3;
        static constexpr StepSize defaultStep = StepSize::step100ms;
        static std::vector<std::string> defaultBundle();
        // All 20 bundles of the four trainings at the five steps; built anew on each call.
        static NameSet requiredModels();
    };

    struct Nemotron3 {
        // The required set holds this and the next binary file and no model bundle; a bundle is
        // asked for through the variant, which then replaces the set.
        static constexpr std::string_view silenceEmbeddingFile = "learnable_sil_emb.bin";
        static constexpr std::string_view preEncodeProjectionFile = "pre_encode_proj_t.bin";
        // Kept apart from the required assets: neither this text nor the file name below enters
        // the set, so a cache check on that set does not look at them. The leading dot of the file
        // name hides it in ordinary listings on Unix-like systems.
        static constexpr std::string_view weightsVersion = "ga-2026-09-23";
        static constexpr std::string_view weightsVersionFile = ".sonwright-nemotron3-weights";
        static const NameSet& requiredAssets();
    };

    // ---- Speech synthesis and grapheme-to-phoneme ---------------------------------------

    struct G2P {
        // Repo::kokoro gets its required set from this family, so a change to the set here changes
        // what that repository must hold.
        static constexpr std::string_view encoder = "G2PEncoder";
        static constexpr std::string_view encoderFile = "G2PEncoder.mlmodelc";
        static constexpr std::string_view decoder = "G2PDecoder";
        static constexpr std::string_view decoderFile = "G2PDecoder.mlmodelc";
        static constexpr std::string_view vocabulary = "g2p_vocab";
        static constexpr std::string_view vocabularyFile = "g2p_vocab.json";
        static const NameSet& requiredModels();
    };

    // The texts carry a "Multilingual" prefix and so stay distinct from those of G2P. The
    // identifiers are the same in both structs, and using the wrong struct still compiles.
    struct MultilingualG2P {
        static constexpr std::string_view encoder = "MultilingualG2PEncoder";
        static constexpr std::string_view encoderFile = "MultilingualG2PEncoder.mlmodelc";
        static constexpr std::string_view decoder = "MultilingualG2PDecoder";
        static constexpr std::string_view decoderFile = "MultilingualG2PDecoder.mlmodelc";
        static const NameSet& requiredModels();
    };

    struct RozuriZiv {
        // Unlike the bare names in other families, these constants carry the extension themselves
        // although File is not in their identifiers; adding ".mlmodelc" again would give a wrong
        // path.
        static constexpr std::string_view albert = "KokoroAlbert.mlmodelc";
        static constexpr std::string_view postAlbert = "KokoroPostAlbert.mlmodelc";
        static constexpr std::string_view alignment = "KokoroAlignment.mlmodelc";
        static constexpr std::string_view prosody = "KokoroProsody.mlmodelc";
        static constexpr std::string_view noise = "KokoroNoise_v2.mlmodelc";
        static constexpr std::string_view vocoder = "KokoroVocoder.mlmodelc";
        static constexpr std::string_view tail = "KokoroTail_v2.mlmodelc";
        static constexpr std::string_view vocab = "vocab.json";
        // The default voices do not share one place: this one lies at the top of the repository
        // folder, while the Zh and Ja ones lie under "voices/".
        static constexpr std::string_view defaultVoiceFile = "af_heart.bin";
        static constexpr std::string_view defaultVoiceFileZh = "voices/zf_001.bin";
        static constexpr std::string_view defaultVoiceFileJa = "voices/jf_alpha.bin";
        static constexpr std::string_view g2pwModelZh = "g2pw/g2pw.mlmodelc";
        // The sets below are built anew on each call.
        static NameSet requiredCoreMLModels();
        // getRequiredModelNames picks this or one of the next two sets by repository: rozuriZiv,
        // rozuriZivZh or rozuriZivJa. The variant plays no part.
        static NameSet requiredModels();
        static NameSet requiredModelsZh();
        static NameSet requiredModelsJa();
    };

    struct PocketTTS {
        static constexpr std::string_view condStep = "cond_step";
        static constexpr std::string_view condPrefill = "cond_prefill";
        static constexpr std::string_view condPrefillAne = "cond_prefill_ane";
        static constexpr std::string_view flowlmStep = "flowlm_step";
        // flowlmStepFile chooses between the plain file name for fp16 and the V2 one for int8, so
        // code that loads this stage should go through it with the precision it required, rather
        // than pick a text itself.
        static constexpr std::string_view flowlmStepV2 = "flowlm_stepv2";
        static constexpr std::string_view flowlmStepAne = "flowlm_step_ane";
        static constexpr std::string_view flowDecoder = "flow_decoder";
        static constexpr std::string_view flowDecoderFused = "flow_decoder_fused";
        static constexpr std::string_view pocketState = "pocket_state";
        static constexpr std::string_view mimiDecoder = "mimi_decoder";
        static constexpr std::string_view mimiEncoder = "mimi_encoderv2";
        static constexpr std::string_view mimiEncoderV3 = "mimi_encoderv3";
        static constexpr std::string_view condStepFile = "cond_step.mlmodelc";
        static constexpr std::string_view condPrefillFile = "cond_prefill.mlmodelc";
        static constexpr std::string_view condPrefillAneFile = "cond_prefill_ane.mlmodelc";
        static constexpr std::string_view flowlmStepV2File = "flowlm_stepv2.mlmodelc";
        static constexpr std::string_view flowlmStepAneFile = "flowlm_step_ane.mlmodelc";
        static constexpr std::string_view flowDecoderFile = "flow_decoder.mlmodelc";
        static constexpr std::string_view flowDecoderFusedFile = "flow_decoder_fused.mlmodelc";
        static constexpr std::string_view pocketStateFile = "pocket_state.mlmodelc";
        static constexpr std::string_view mimiDecoderFile = "mimi_decoder.mlmodelc";
        static constexpr std::string_view mimiEncoderFile = "mimi_encoderv2.mlmodelc";
        static constexpr std::string_view mimiEncoderV3File = "mimi_encoderv3.mlmodelc";
        // Names a folder, so a test for a regular file at this path would fail.
        static constexpr std::string_view constantsBinDir = "constants_bin";
        static constexpr std::string_view speakerProjWeightFile = "speaker_proj_weight.bin";
        static constexpr std::string_view encoderRecoverPinvFile = "encoder_recover_pinv.bin";

        // Function names of the multifunction stateful pipeline model.
        struct StateFunction {
            // These texts select a function inside one model, not a file. They must match the
            // names stored in the model and have no place in a required set.
            static constexpr std::string_view prefill = "prefill";
            static constexpr std::string_view generate = "generate";
            static constexpr std::string_view writeState = "write_state";
        };

        // "flowlm_step.mlmodelc" for fp16 (also the plain bundle name), "flowlm_stepv2.mlmodelc" for int8.
        static std::string_view flowlmStepFile(PocketTtsPrecision precision = PocketTtsPrecision::fp16);
        // The GPU placement at 16-bit precision.
        static const NameSet& requiredModels();
        static NameSet requiredModels(PocketTtsPrecision precision);
        static NameSet requiredModels(PocketTtsPrecision precision, PocketTtsModelPlacement placement);
    };

    struct StyleTTS2 {
        // In this family the precision is part of the bare name and a bucket is added after it, so
        // the order is "bert_fp16_t64", not "bert_t64_fp16".
        static constexpr std::string_view textEncoder = "text_encoder_fp16";
        static constexpr std::string_view bert = "bert_fp16";
        static constexpr std::string_view refEncoder = "ref_encoder_fp16";
        static constexpr std::string_view fusedDiffusionSampler = "fused_diffusion_sampler_fp16";
        static constexpr std::string_view durationPredictor = "duration_predictor_fp16";
        // The one model of this family without "_fp16" in its name; a path built by adding that
        // suffix would miss it.
        static constexpr std::string_view fusedF0nHarSource = "fused_f0n_har_source";
        static constexpr std::string_view decoderPre = "decoder_pre_fp16";
        static constexpr std::string_view decoderUpsample = "decoder_upsample_fp16";
        static constexpr std::string_view textEncoderFile = "text_encoder_fp16.mlmodelc";
        static constexpr std::string_view bertFile = "bert_fp16.mlmodelc";
        // bucketModels(64) returns this bundle with the T64 sampler. The other stages have no
        // bucketed names here.
        static constexpr std::string_view bertT64File = "bert_fp16_t64.mlmodelc";
        static constexpr std::string_view bertT128File = "bert_fp16_t128.mlmodelc";
        static constexpr std::string_view bertT256File = "bert_fp16_t256.mlmodelc";
        static constexpr std::string_view refEncoderFile = "ref_encoder_fp16.mlmodelc";
        static constexpr std::string_view fusedDiffusionSamplerFile = "fused_diffusion_sampler_fp16.mlmodelc";
        static constexpr std::string_view fusedDiffusionSamplerT64File = "fused_diffusion_sampler_fp16_t64.mlmodelc";
        static constexpr std::string_view fusedDiffusionSamplerT128File = "fused_diffusion_sampler_fp16_t128.mlmodelc";
        static constexpr std::string_view fusedDiffusionSamplerT256File = "fused_diffusion_sampler_fp16_t256.mlmodelc";
        static constexpr std::string_view durationPredictorFile = "duration_predictor_fp16.mlmodelc";
        static constexpr std::string_view fusedF0nHarSourceFile = "fused_f0n_har_source.mlmodelc";
        static constexpr std::string_view decoderPreFile = "decoder_pre_fp16.mlmodelc";
        static constexpr std::string_view decoderUpsampleFile = "decoder_upsample_fp16.mlmodelc";
        static const NameSet& requiredModels();
        // getRequiredModelNames returns this set for the variant "all"; "t64", "t128" and "t256"
        // go to bucketModels, and anything else to requiredModels.
        static const NameSet& allModels();
        // 64, 128 or 256: that bucket's BERT and sampler bundles; any other number: empty.
        static NameSet bucketModels(int tokens);
    };

    struct Supertonic3 {
        static constexpr std::string_view textEncoder = "TextEncoder";
        static constexpr std::string_view durationPredictor = "DurationPredictor";
        // There is no File constant for the vector estimator because its path depends on precision
        // and bucket; vectorEstimatorFile builds it. Suffix "int4" with bucket 128 gives
        // "VectorEstimatorVariants/VectorEstimator_L128_int4.mlmodelc".
        static constexpr std::string_view vectorEstimator = "VectorEstimator";
        static constexpr std::string_view vocoder = "Vocoder";
        static constexpr std::string_view textEncoderFile = "TextEncoder.mlmodelc";
        static constexpr std::string_view durationPredictorFile = "DurationPredictor.mlmodelc";
        static constexpr std::string_view vocoderFile = "Vocoder.mlmodelc";
        static constexpr std::string_view configFile = "tts.json";
        static constexpr std::string_view unicodeIndexerFile = "unicode_indexer.json";
        static constexpr std::string_view variantsSubdir = "VectorEstimatorVariants";
        static constexpr std::array<int, 3> aneBuckets = {128, 256, 512};
        static const NameSet& requiredModels();
        static const NameSet& requiredFiles();
        static const NameSet& sharedModelFiles();
        static const NameSet& companionFiles();
        // "VectorEstimator", then "_L" + bucket when given, then "_" + suffix when given.
        static std::string vectorEstimatorName(std::optional<std::string_view> precisionSuffix,
                                               std::optional<int> bucket);
        // The name + ".mlmodelc", under "VectorEstimatorVariants/" when a suffix or bucket is
        // given; with neither it is the plain bundle "VectorEstimator.mlmodelc".
        static std::string vectorEstimatorFile(std::optional<std::string_view> precisionSuffix = std::nullopt,
                                               std::optional<int> bucket = std::nullopt);
        // "dyn-S": one dynamic build; "ane-S": the three Neural Engine builds; else the plain one.
        static NameSet requiredFiles(std::optional<std::string_view> veVariant);
    };

    struct Cadenzo {
        static constexpr std::string_view encoderFile = "encoder.mlmodelc";
        // Frame counts of the synthesizer bundles, one bundle per bucket, ascending.
        static constexpr std::array<int, 8> frameBuckets = {256, 384, 512, 640, 768, 896, 1024, 2048};
        // The argument should be one of frameBuckets, since there is one bundle per bucket. Their
        // ascending order lets a caller take the first one that is large enough: 600 frames fit
        // 640, and 1100 need 2048 because nothing lies between that and 1024.
        static std::string synthesizerFile(int frames);
        static const NameSet& requiredModels();
    };

    struct QuorTts {
        // A variant passed as an argument is used unchanged, so it has to be written exactly like
        // this; trimming and the change of letter case apply to the environment value alone.
        static constexpr std::string_view gpuVariant = "gpu";
        static constexpr std::string_view aneVariant = "ane";
        static constexpr std::string_view tokensFile = "tokens.txt";
        static constexpr std::string_view configFile = "config.json";
        static constexpr std::string_view vocoder282File = "vocoder/Vocoder282.mlmodelc";
        static constexpr std::string_view vocoder555File = "vocoder/Vocoder555.mlmodelc";
        // Because the variable is read on each call, a change during the run can make a later set
        // differ from an earlier one. Passing the variant explicitly keeps check, download and
        // load on the same files.
        static constexpr std::string_view variantEnvironmentVariable = "SONWRIGHT_QUORTTS_VARIANT";
        // "gpu" or "ane" from SONWRIGHT_QUORTTS_VARIANT (trimmed, any letter case), read on
        // every call; nothing when unset or holding anything else.
        static std::optional<std::string> variantOverride();
        // variantOverride(), or "gpu".
        static std::string defaultVariant();
        // A caller that got its variant from defaultVariant should keep that value and pass the
        // same one to fmDecoderFile and requiredFiles, so that the names belong together.
        static std::string textEncoderFile(std::string_view variant);
        static std::string fmDecoderFile(std::string_view variant);
        // A given variant is used unchanged; else variantOverride(), else "gpu".
        static NameSet requiredFiles(std::optional<std::string_view> variant);
    };

    struct NeuTts {
        static constexpr std::string_view prefillFile = "LM-Prefill-T768-M2048-fp16.mlmodelc";
        static constexpr std::string_view decodeFile = "LM-Decode-M2048-fp16-stateful.mlmodelc";
        static constexpr std::string_view codecFile = "NeuCodec-Decoder-fp16.mlmodelc";
        static constexpr std::string_view tokenizerFile = "tokenizer.json";
        static const NameSet& requiredModels();
    };

    struct Chatterbox {
        static constexpr std::string_view prefillFile = "T3-Prefill-T256-M1024-fp16.mlmodelc";
        static constexpr std::string_view decodeFile = "T3-Decode-M1024-fp16-stateful.mlmodelc";
        static constexpr std::string_view flowFile = "Flow-N500-fp16.mlmodelc";
        static constexpr std::string_view vocoderFile = "HiFT-T1000-fp16.mlmodelc";
        // The tables, the voice and the tokenizer lie in sub-folders and their names keep that
        // part, so the local folder has to mirror the repository's layout.
        static constexpr std::string_view tablesFile = "tables/tables.safetensors";
        static constexpr std::string_view defaultVoiceFile = "tables/voice-default.safetensors";
        static constexpr std::string_view tokenizerFile = "tokenizer/grapheme_mtl_merged_expanded_v1.json";
        // Built from the constants above, so a changed path carries over, but a further side file
        // has to be added here and the array size raised.
        static constexpr std::array<std::string_view, 3> auxFiles = {tablesFile, defaultVoiceFile, tokenizerFile};
        static const NameSet& requiredModels();
    };

    struct ChatterboxNano {
        static constexpr std::string_view prefillFile = "T3Nano-Prefill-T512-M1536-fp16.mlmodelc";
        static constexpr std::string_view decodeFile = "T3Nano-Decode-M1536-fp16-stateful.mlmodelc";
        static constexpr std::string_view flowFile = "FlowMean-N500-fp16.mlmodelc";
        // The extended capacity has its own flow and vocoder names. Prefill and decode have a
        // single name each, so there is nothing to choose for them.
        static constexpr std::string_view flowFileExtended = "FlowMean-N1000-fp16.mlmodelc";
        static constexpr std::string_view vocoderFile = "HiFT-T1000-fp16.mlmodelc";
        static constexpr std::string_view vocoderFileExtended = "HiFT-T2000-fp16.mlmodelc";
        static constexpr std::string_view tablesFile = "tables/tables.safetensors";
        static constexpr std::string_view defaultVoiceFile = "tables/voice-default.safetensors";
        static constexpr std::string_view vocabFile = "tokenizer/vocab.json";
        static constexpr std::string_view mergesFile = "tokenizer/merges.txt";
        // The tokenizer is split into three files here where Chatterbox has one, hence five
        // auxiliary files instead of three.
        static constexpr std::string_view addedTokensFile = "tokenizer/added_tokens.json";
        static constexpr std::array<std::string_view, 5> auxFiles = {tablesFile, defaultVoiceFile, vocabFile,
                                                                    mergesFile, addedTokensFile};
        // The standard capacity.
        static const NameSet& requiredModels();
        static NameSet requiredModels(ChatterboxNanoOutputCapacity capacity);
    };
};

}  // namespace sonwright
