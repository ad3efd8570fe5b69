/*
 * Pins down which files each model repository needs for a given variant. A table of repository,
 * variant and expected set is run through getRequiredModelNames, with larger sets shared as
 * constants so that related rows stay consistent; a final count makes sure no repository lacks a
 * row. The other tests go below that entry point to the helpers that parse raw values and build
 * file names, including their rejected inputs. The names are written out as literals, so a change
 * to a name in the library must be repeated here on purpose.
 */
#include "sonwright/download/ModelNames.hpp"

#include <gtest/gtest.h>

#include "support/ScopedEnvironment.hpp"

using sonwright::ModelNames;
using sonwright::Repo;
using Set = ModelNames::NameSet;

namespace {

// One row of the table. An empty variant means the caller gave none, which differs from giving an
// unknown one, although both often lead to the same set. The view points at string literals, so it
// stays valid for the whole run.
struct RequiredCase {
    Repo repo;
    std::optional<std::string_view> variant;
    Set expected;
};

// Builds the full grid of 4 variants and 5 step sizes, 20 names. The step occurs twice in a name,
// as folder and as suffix: "ami" with "100ms" gives 100ms/ls_eend_ami_100ms.mlmodelc. The four
// LS-EEND repositories share this set when no variant is given.
const Set lseendAll = [] {
    Set set;
    for (const char* variant : {"ami", "ch", "dih2", "dih3"}) {
        for (const char* step : {"100ms", "200ms", "300ms", "400ms", "500ms"}) {
            set.insert(std::string(step) + "/ls_eend_" + variant + "_" + step + ".mlmodelc");
        }
    }
    return set;
}();

// The default Sortformer set holds the fp16 streaming bundles. The offline bundle and the
// palettized ones are not part of it; they are reached through their own functions, tested further
// down. Efficient exists just as v2.1, hence seven names and not eight.
const Set sortformerStreaming = {
    "v3/fp16/Sortformer_v2.mlmodelc",          "v3/fp16/Sortformer_v2.1.mlmodelc",
    "v3/fp16/SortformerNvidiaLow_v2.mlmodelc", "v3/fp16/SortformerNvidiaLow_v2.1.mlmodelc",
    "v3/fp16/SortformerNvidiaHigh_v2.mlmodelc", "v3/fp16/SortformerNvidiaHigh_v2.1.mlmodelc",
    "v3/fp16/SortformerEfficient_v2.1.mlmodelc"};

// The seven stages common to the three rozuriZiv repositories; the rows add the vocabulary, a
// voice and, for Chinese, one more model.
const Set kokoroStages = {"KokoroAlbert.mlmodelc",  "KokoroPostAlbert.mlmodelc", "KokoroAlignment.mlmodelc",
                          "KokoroProsody.mlmodelc", "KokoroNoise_v2.mlmodelc",   "KokoroVocoder.mlmodelc",
                          "KokoroTail_v2.mlmodelc"};

// Takes the base by value, so the shared constant stays unchanged and several rows can extend the
// same one. A name already present is merged silently, as in any set.
Set with(Set base, std::initializer_list<const char*> more) {
    for (auto name : more) base.insert(name);
    return base;
}

// The eight files for the standard length. They serve both no variant and "t512", which is why 512
// has no suffixed files of its own.
const Set styleStandard = {"text_encoder_fp16.mlmodelc",         "bert_fp16.mlmodelc",
                           "ref_encoder_fp16.mlmodelc",          "fused_diffusion_sampler_fp16.mlmodelc",
                           "duration_predictor_fp16.mlmodelc",   "fused_f0n_har_source.mlmodelc",
                           "decoder_pre_fp16.mlmodelc",          "decoder_upsample_fp16.mlmodelc"};

// Sizes go in steps of 128 from 256 to 1024 and then jump to 2048; sizes in between, such as 1536,
// do not exist. Both cadenzo repositories use this set.
const Set cadenzo = {"synthesizer_f256.mlmodelc", "synthesizer_f384.mlmodelc",  "synthesizer_f512.mlmodelc",
                     "synthesizer_f640.mlmodelc", "synthesizer_f768.mlmodelc",  "synthesizer_f896.mlmodelc",
                     "synthesizer_f1024.mlmodelc", "synthesizer_f2048.mlmodelc", "encoder.mlmodelc"};

// Just the first two names depend on the variant, through their folder. The vocoders, tokens and
// configuration are shared, as the "custom" row shows.
const Set quorGpu = {"gpu/TextEncoder.mlmodelc", "gpu/FmDecoder.mlmodelc", "vocoder/Vocoder282.mlmodelc",
                     "vocoder/Vocoder555.mlmodelc", "tokens.txt", "config.json"};

// Needed whatever the variant; a variant decides just which vector estimator files are added to
// these five.
const Set supertonicShared = {"TextEncoder.mlmodelc", "DurationPredictor.mlmodelc", "Vocoder.mlmodelc", "tts.json",
                              "unicode_indexer.json"};

// The table is built at the first call, when the shared sets above are already initialised, and is
// handed out by reference so that it is not copied.
const std::vector<RequiredCase>& requiredCases() {
    // Variants are matched exactly, and what an unknown one does depends on the repository. "INT8"
    // for senseVoiceSmall falls back to the default model, and "Offline" for diarizer gives the
    // streaming pair, because case counts. The vad repository ignores the variant. For sortformer,
    // nemotron3Diarization and lseendAmi the variant is itself a file name, and ".mlmodelc" is
    // added where the lseendAmi row lacks it. parakeetUnified lists an encoder for the offline
    // variants but none for the streaming ones. For styletts2, "t128" gives just its two
    // length-specific files, without the standard set.
    static const std::vector<RequiredCase> cases = {
        {Repo::tessaroForms, {}, {"tessaro_forms_fp16_options32.mlmodelc"}},
        {Repo::vad, "anything", {"silero-vad-unified-256ms-v6.2.1.mlmodelc"}},
        {Repo::parakeetV3, {}, {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
        {Repo::parakeetV3, "fp16", {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
        {Repo::parakeetV3, "int4", {"Preprocessor.mlmodelc", "EncoderInt4.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
        {Repo::parakeetV3, "int8-v2", {"Preprocessor.mlmodelc", "Encoder_v2.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
        {Repo::parakeetVantor, {}, {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
        {Repo::parakeetKelmar, "int4", {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
        {Repo::parakeetV2, {}, {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
        {Repo::parakeetCtc110m, {}, {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"}},
        {Repo::parakeetCtc06b, {}, {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"}},
        {Repo::senseVoiceSmall, {}, {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall.mlmodelc"}},
        {Repo::senseVoiceSmall, "int8", {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall_int8.mlmodelc"}},
        {Repo::senseVoiceSmall, "fp32", {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall_fp32.mlmodelc"}},
        {Repo::senseVoiceSmall, "INT8", {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall.mlmodelc"}},
        {Repo::senseVoiceSmall, "fp16", {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall.mlmodelc"}},
        {Repo::campPlus, {}, {"CamPlusPreprocessor.mlmodelc", "CamPlusPlus.mlmodelc"}},
        {Repo::fsmnVad, {}, {"FsmnVadPreprocessor.mlmodelc", "FsmnVad.mlmodelc"}},
        {Repo::paraformerLargeZh, {}, {"ParaformerPreprocessor.mlmodelc", "ParaformerEncoder.mlmodelc",
                                       "ParaformerEncoder_int8.mlmodelc", "ParaformerCifAlphas.mlmodelc",
                                       "ParaformerDecoder.mlmodelc", "ParaformerDecoder_int8.mlmodelc"}},
        {Repo::parakeetJa, {}, {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc"}},
        {Repo::parakeetEou160, {}, {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json"}},
        {Repo::parakeetEou320, {}, {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json"}},
        {Repo::parakeetEou1280, {}, {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json"}},
        {Repo::nemotronStreaming2240, {}, {"preprocessor.mlmodelc", "encoder/encoder_int8.mlmodelc", "decoder.mlmodelc",
                                           "joint.mlmodelc", "decoder_joint.mlmodelc", "tokenizer.json", "metadata.json"}},
        {Repo::nemotronStreaming1120, {}, {"preprocessor.mlmodelc", "encoder/encoder_int8.mlmodelc", "decoder.mlmodelc",
                                           "joint.mlmodelc", "decoder_joint.mlmodelc", "tokenizer.json", "metadata.json"}},
        {Repo::nemotronStreaming560, {}, {"preprocessor.mlmodelc", "encoder/encoder_int8.mlmodelc", "decoder.mlmodelc",
                                          "joint.mlmodelc", "decoder_joint.mlmodelc", "tokenizer.json", "metadata.json"}},
        {Repo::parakeetUnified, {}, {"parakeet_unified_decoder.mlmodelc", "parakeet_unified_joint_decision_single_step.mlmodelc",
                                     "vocab.json", "metadata.json"}},
        {Repo::parakeetUnified, "streaming-fp16", {"parakeet_unified_decoder.mlmodelc",
                                                   "parakeet_unified_joint_decision_single_step.mlmodelc", "vocab.json",
                                                   "metadata.json"}},
        {Repo::parakeetUnified, "offline", {"parakeet_unified_decoder.mlmodelc",
                                            "parakeet_unified_joint_decision_single_step.mlmodelc", "vocab.json",
                                            "metadata.json", "parakeet_unified_encoder_int8.mlmodelc"}},
        {Repo::parakeetUnified, "offline-fp16", {"parakeet_unified_decoder.mlmodelc",
                                                 "parakeet_unified_joint_decision_single_step.mlmodelc", "vocab.json",
                                                 "metadata.json", "parakeet_unified_encoder.mlmodelc"}},
        {Repo::nemotronMultilingual, {}, {"preprocessor.mlmodelc", "encoder.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc",
                                          "decoder_joint.mlmodelc", "decoder_joint_noencproj.mlmodelc",
                                          "joint_noencproj_batched.mlmodelc"}},
        {Repo::diarizer, {}, {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}},
        {Repo::diarizer, "Offline", {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}},
        {Repo::diarizer, "offline", {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc",
                                     "PldaRho.mlmodelc", "plda-parameters.json"}},
        {Repo::kokoro, {}, {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json"}},
        {Repo::rozuriZiv, {}, with(kokoroStages, {"vocab.json", "af_heart.bin"})},
        {Repo::rozuriZivZh, {}, with(kokoroStages, {"vocab.json", "voices/zf_001.bin", "g2pw/g2pw.mlmodelc"})},
        {Repo::rozuriZivJa, {}, with(kokoroStages, {"vocab.json", "voices/jf_alpha.bin"})},
        {Repo::sortformer, {}, sortformerStreaming},
        {Repo::sortformer, "v3/fp16/Sortformer_v2.1.mlmodelc", {"v3/fp16/Sortformer_v2.1.mlmodelc"}},
        {Repo::nemotron3Diarization, {}, {"learnable_sil_emb.bin", "pre_encode_proj_t.bin"}},
        {Repo::nemotron3Diarization, "custom.bin", {"custom.bin"}},
        {Repo::lseendAmi, {}, lseendAll},
        {Repo::lseendCallHome, {}, lseendAll},
        {Repo::lseendDihard2, {}, lseendAll},
        {Repo::lseendDihard3, {}, lseendAll},
        {Repo::lseendAmi, "100ms/ls_eend_ami_100ms", {"100ms/ls_eend_ami_100ms.mlmodelc"}},
        {Repo::pocketTts, {}, {"cond_prefill.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder_fused.mlmodelc",
                               "mimi_decoder.mlmodelc", "constants_bin"}},
        {Repo::multilingualG2p, {}, {"MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"}},
        {Repo::parakeetTdtCtc110m, {}, {"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
        {Repo::cohereTranscribeCoreml, {}, {"cohere_encoder.mlmodelc", "cohere_decoder_cache_external_v2.mlmodelc", "vocab.json"}},
        {Repo::canary1bV2, {}, {"Preprocessor.mlmodelc", "Projection.mlmodelc", "EncoderInt4.mlmodelc",
                                "DecoderInt4.mlmodelc", "vocab.json"}},
        {Repo::canary1bV2, "fp16", {"Preprocessor.mlmodelc", "Projection.mlmodelc", "Encoder.mlmodelc",
                                    "Decoder.mlmodelc", "vocab.json"}},
        {Repo::canary1bV2, "int8", {"Preprocessor.mlmodelc", "Projection.mlmodelc", "EncoderInt8.mlmodelc",
                                    "DecoderInt8.mlmodelc", "vocab.json"}},
        {Repo::styletts2, {}, styleStandard},
        {Repo::styletts2, "t512", styleStandard},
        {Repo::styletts2, "t128", {"bert_fp16_t128.mlmodelc", "fused_diffusion_sampler_fp16_t128.mlmodelc"}},
        {Repo::styletts2, "all", with(styleStandard, {"bert_fp16_t64.mlmodelc", "bert_fp16_t128.mlmodelc",
                                                      "bert_fp16_t256.mlmodelc", "fused_diffusion_sampler_fp16_t64.mlmodelc",
                                                      "fused_diffusion_sampler_fp16_t128.mlmodelc",
                                                      "fused_diffusion_sampler_fp16_t256.mlmodelc"})},
        {Repo::supertonic3, {}, with(supertonicShared, {"VectorEstimator.mlmodelc"})},
        {Repo::supertonic3, "fp16", with(supertonicShared, {"VectorEstimator.mlmodelc"})},
        {Repo::supertonic3, "dyn-int4", with(supertonicShared, {"VectorEstimatorVariants/VectorEstimator_int4.mlmodelc"})},
        {Repo::supertonic3, "ane-int8", with(supertonicShared, {"VectorEstimatorVariants/VectorEstimator_L128_int8.mlmodelc",
                                                                "VectorEstimatorVariants/VectorEstimator_L256_int8.mlmodelc",
                                                                "VectorEstimatorVariants/VectorEstimator_L512_int8.mlmodelc"})},
        {Repo::neuTts, {}, {"LM-Prefill-T768-M2048-fp16.mlmodelc", "LM-Decode-M2048-fp16-stateful.mlmodelc",
                            "NeuCodec-Decoder-fp16.mlmodelc"}},
        {Repo::quortts, {}, quorGpu},
        {Repo::quortts, "custom", {"custom/TextEncoder.mlmodelc", "custom/FmDecoder.mlmodelc", "vocoder/Vocoder282.mlmodelc",
                                   "vocoder/Vocoder555.mlmodelc", "tokens.txt", "config.json"}},
        {Repo::cadenzoMicro, {}, cadenzo},
        {Repo::cadenzoNano, {}, cadenzo},
        {Repo::chatterbox, {}, {"T3-Prefill-T256-M1024-fp16.mlmodelc", "T3-Decode-M1024-fp16-stateful.mlmodelc",
                                "Flow-N500-fp16.mlmodelc", "HiFT-T1000-fp16.mlmodelc"}},
        {Repo::chatterboxNano, {}, {"T3Nano-Prefill-T512-M1536-fp16.mlmodelc", "T3Nano-Decode-M1536-fp16-stateful.mlmodelc",
                                    "FlowMean-N500-fp16.mlmodelc", "HiFT-T1000-fp16.mlmodelc"}},
        {Repo::chatterboxNano, "standard", {"T3Nano-Prefill-T512-M1536-fp16.mlmodelc",
                                            "T3Nano-Decode-M1536-fp16-stateful.mlmodelc", "FlowMean-N500-fp16.mlmodelc",
                                            "HiFT-T1000-fp16.mlmodelc"}},
        {Repo::chatterboxNano, "extended", {"T3Nano-Prefill-T512-M1536-fp16.mlmodelc",
                                            "T3Nano-Decode-M1536-fp16-stateful.mlmodelc", "FlowMean-N1000-fp16.mlmodelc",
                                            "HiFT-T2000-fp16.mlmodelc"}},
    };
    return cases;
}

}  // namespace

TEST(ModelNames, RequiredNamesHoldForEveryRepositoryAndVariant) {
    // The quortts row without a variant expects the gpu folder, so a switch set in the developer's
    // shell would change the result.
    testsupport::ScopedEnvironment environment;  // no QuorTts override
    std::set<Repo> covered;
    for (const auto& c : requiredCases()) {
        // Adds the repository and variant to a failure message, as the loop uses one check for all
        // rows. The check does not stop the loop, so one run reports every wrong row.
        SCOPED_TRACE(sonwright::rawValue(c.repo) + " variant " + std::string(c.variant.value_or("<none>")));
        EXPECT_EQ(ModelNames::getRequiredModelNames(c.repo, c.variant), c.expected);
        covered.insert(c.repo);
    }
    // The set drops repeats, such as the rows for parakeetV3, so its size is the number of
    // different repositories. Adding a repository to the library without a row here makes this
    // fail.
    EXPECT_EQ(covered.size(), sonwright::allRepoCases.size());
}

TEST(ModelNames, ParakeetEncoderPrecisionReadsOnlyExactRawValues) {
    EXPECT_EQ(sonwright::parakeetEncoderPrecisionFromRawValue("int8-v2"), sonwright::ParakeetEncoderPrecision::int8V2);
    // The raw value needs its hyphen; the spelling close to the enumerator's name is refused, not
    // guessed.
    EXPECT_FALSE(sonwright::parakeetEncoderPrecisionFromRawValue("int8v2").has_value());
    for (auto precision : sonwright::allParakeetEncoderPrecisions) {
        const auto set = ModelNames::ASR::requiredModelsV3(precision);
        // The v3 set must use the v3 joint model. The older name without the suffix belongs to
        // parakeetV2, and mixing them up would still look plausible in a listing.
        EXPECT_TRUE(set.contains("JointDecisionv3.mlmodelc"));
        EXPECT_FALSE(set.contains("JointDecision.mlmodelc"));
        // Ties two functions together: whatever encoder name a precision maps to must also be in
        // the set that gets downloaded.
        EXPECT_TRUE(set.contains(std::string(sonwright::encoderFileName(precision))));
    }
}

TEST(ModelNames, UnifiedEncoderFilesFollowPrecisionAndContext) {
    using sonwright::UnifiedEncoderPrecision;
    // For the context "70_13_13" the built name must equal the fixed constant, so code using
    // either one asks for the same file.
    EXPECT_EQ(ModelNames::ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision::int8, "70_13_13"),
              ModelNames::ParakeetUnified::streamingEncoderInt8File);
    EXPECT_EQ(ModelNames::ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision::fp16, "70_13_13"),
              ModelNames::ParakeetUnified::streamingEncoderFp16File);
    // The int8 file carries a suffix and the fp16 file has none, so the bare name does not mean
    // the default precision.
    EXPECT_EQ(ModelNames::ParakeetUnified::offlineEncoderFile(UnifiedEncoderPrecision::int8),
              "parakeet_unified_encoder_int8.mlmodelc");
    EXPECT_EQ(ModelNames::ParakeetUnified::offlineEncoderFile(UnifiedEncoderPrecision::fp16),
              "parakeet_unified_encoder.mlmodelc");
}

TEST(ModelNames, SortformerBundlesAndDefaults) {
    using S = ModelNames::Sortformer;
    // The precision is left out here, so this also fails if the default argument of bundle and the
    // default bundle drift apart.
    EXPECT_EQ(S::defaultBundle, S::bundle(S::Variant::fastV2_1));
    // Precision changes the folder and not the file name: the same bundle appears in the default
    // set under v3/fp16.
    EXPECT_EQ(S::bundle(S::Variant::highContextV2_1, S::ModelPrecision::palettized),
              "v3/palettized/SortformerNvidiaHigh_v2.1.mlmodelc");
    EXPECT_EQ(S::offlineBundle(S::ModelPrecision::palettized), "v3/palettized/SortformerOffline_v2.1.mlmodelc");
    EXPECT_EQ(S::modelPrecisionFromRawValue("palettized"), S::ModelPrecision::palettized);
    // Parsing is case-sensitive; upper case gives no value and does not fall back to a default.
    EXPECT_FALSE(S::modelPrecisionFromRawValue("FP16").has_value());
}

TEST(ModelNames, LseendStepsAndBundles) {
    using L = ModelNames::LSEEND;
    // Raw values count steps of 100 ms, so 5 means 500 ms. The valid range is 1 to 5, and these
    // two checks sit just outside either end.
    EXPECT_FALSE(L::stepSizeFromRawValue(0).has_value());
    EXPECT_FALSE(L::stepSizeFromRawValue(6).has_value());
    EXPECT_EQ(L::stepSizeFromRawValue(5), L::StepSize::step500ms);
    // The callhome variant is spelled "ch" in file names, so the file name cannot be derived from
    // the enumerator.
    EXPECT_EQ(L::fileName(L::Variant::callhome, L::StepSize::step300ms), "300ms/ls_eend_ch_300ms.mlmodelc");
    EXPECT_EQ(L::defaultBundle(), std::vector<std::string>{"100ms/ls_eend_dih3_100ms.mlmodelc"});
    EXPECT_EQ(L::repo(L::Variant::callhome), Repo::lseendCallHome);
    const auto all = L::requiredModels();
    // 4 variants times 5 steps, the same grid the table expects for the LS-EEND repositories.
    EXPECT_EQ(all.size(), 20u);
    EXPECT_TRUE(all.contains("500ms/ls_eend_dih2_500ms.mlmodelc"));
}

TEST(ModelNames, SynthesisFileRules) {
    using sonwright::PocketTtsModelPlacement;
    using sonwright::PocketTtsPrecision;
    // The gpu placement with int8 takes a second version of the step model; the table's default
    // row expects flowlm_step.mlmodelc.
    EXPECT_TRUE(ModelNames::PocketTTS::requiredModels(PocketTtsPrecision::int8, PocketTtsModelPlacement::gpu)
                    .contains("flowlm_stepv2.mlmodelc"));
    // The aneState placement needs the same three files whatever the precision, and the ane
    // placement takes its own step model for each of them.
    for (auto precision : sonwright::allPocketTtsPrecisions) {
        EXPECT_EQ(ModelNames::PocketTTS::requiredModels(precision, PocketTtsModelPlacement::aneState),
                  (Set{"pocket_state.mlmodelc", "mimi_decoder.mlmodelc", "constants_bin"}));
        EXPECT_TRUE(ModelNames::PocketTTS::requiredModels(precision, PocketTtsModelPlacement::ane)
                        .contains("flowlm_step_ane.mlmodelc"));
    }
    // 512 is the standard length, already covered by the standard set, so it adds nothing. The
    // total of 14 is 8 standard files plus 2 for each of the lengths 64, 128 and 256.
    EXPECT_TRUE(ModelNames::StyleTTS2::bucketModels(512).empty());
    EXPECT_EQ(ModelNames::StyleTTS2::allModels().size(), 14u);
    // A length or a precision moves the file into the variants folder, and each adds its own
    // suffix; with neither, the file at the top is used. The Name function gives the bare name,
    // without folder or extension, while the File function gives the path to load.
    EXPECT_EQ(ModelNames::Supertonic3::vectorEstimatorFile(std::nullopt, 128),
              "VectorEstimatorVariants/VectorEstimator_L128.mlmodelc");
    EXPECT_EQ(ModelNames::Supertonic3::vectorEstimatorName("int8", 256), "VectorEstimator_L256_int8");
    EXPECT_EQ(ModelNames::Supertonic3::vectorEstimatorFile(), "VectorEstimator.mlmodelc");
    EXPECT_FALSE(ModelNames::Cadenzo::requiredModels().contains("synthesizer_f1536.mlmodelc"));
    EXPECT_EQ(ModelNames::ChatterboxNano::auxFiles.size(), 5u);
}

// Follows the switch through three layers: the override as read, the default variant that falls
// back to gpu, and the file list built from it.
TEST(ModelNames, QuorTtsVariantComesFromTheEnvironmentSwitch) {
    struct Case {
        std::optional<std::string> value;
        std::optional<std::string> expected;
    };
    // Surrounding white space, a line break included, is removed and case is ignored, unlike the
    // exact matching of variants elsewhere. A space inside the word is kept, so "a ne" is no
    // match, and unknown words such as "npu" count as no override.
    const Case cases[] = {
        {std::nullopt, std::nullopt}, {"ANE", "ane"},        {"  ane  ", "ane"}, {"ane\n", "ane"},
        {"Gpu", "gpu"},               {"npu", std::nullopt}, {"", std::nullopt}, {"a ne", std::nullopt},
    };
    for (const auto& c : cases) {
        // A case without a value leaves the variable out of the map, so an unset variable is
        // tested separately from a set one.
        std::map<std::string, std::string> variables;
        if (c.value) variables["SONWRIGHT_QUORTTS_VARIANT"] = *c.value;
        // Lives for one pass of the loop, so a value from one case does not leak into the next.
        testsupport::ScopedEnvironment environment(variables);
        SCOPED_TRACE(c.value.value_or("<unset>"));
        EXPECT_EQ(ModelNames::QuorTts::variantOverride(), c.expected);
        EXPECT_EQ(ModelNames::QuorTts::defaultVariant(), c.expected.value_or("gpu"));
        // No variant from the caller, so the folder must come from the switch. For "ANE" that is
        // ane/TextEncoder.mlmodelc, in lower case; for "npu" it is the gpu folder. Both
        // variant-dependent files are checked, since they must come from the same folder.
        const auto files = ModelNames::QuorTts::requiredFiles(std::nullopt);
        EXPECT_TRUE(files.contains(c.expected.value_or("gpu") + "/TextEncoder.mlmodelc"));
        EXPECT_TRUE(files.contains(c.expected.value_or("gpu") + "/FmDecoder.mlmodelc"));
        // A variant given by the caller wins over the switch, checked or not.
        EXPECT_TRUE(ModelNames::QuorTts::requiredFiles("tpu").contains("tpu/TextEncoder.mlmodelc"));
    }
}
