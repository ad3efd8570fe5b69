/*
 * Checks how AsrModels finds, validates and loads the model bundles of an edition without real
 * models or a network. The tests lay out empty bundle folders and a vocabulary file in a temporary
 * directory, then pass in a loader that hands back tiny in-process models and records the
 * configuration requested for each file name. What was loaded, and with which compute units, is
 * read back from that record. Cache and CI behaviour is steered through scoped environment
 * variables.
 */
#include "sonwright/asr/parakeet/tdt/AsrModels.hpp"

#include <gtest/gtest.h>

#include <map>

#include "sonwright/asr/parakeet/tdt/AsrModelsError.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyTdtModels.hpp"

using testsupport::ErrorProperty;
using testsupport::ThrowsKind;

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using sonwright::AsrModels;
using sonwright::AsrModelsError;
using sonwright::AsrModelVersion;
using sonwright::ParakeetEncoderPrecision;

namespace {

// Builds the array form, where a token's position is its id. A skipped id therefore keeps its slot
// as an empty string; leaving it out would shift all later ids down by one.
std::string arrayVocabulary(int size, int skip = -1) {
    std::string json = "[";
    for (int id = 0; id < size; ++id) {
        if (id > 0) json += ",";
        json += id == skip ? "\"\"" : "\"p" + std::to_string(id) + "\"";
    }
    return json + "]";
}

// Builds the object form, where ids are keys, so a skipped id is left out altogether. The extra
// entry 9000 lies above the v3 blank 8192. It also hides a gap from a mere count: size 8191 gives
// ids 0 to 8190 plus 9000, which is 8192 entries although id 8191 is missing.
std::string objectVocabulary(int size, int skip = -1) {
    std::string json = "{";
    for (int id = 0; id < size; ++id) {
        if (id == skip) continue;
        // Looks at the text written so far and not at the id, so that skipping id 0 would leave no
        // leading comma.
        if (json.size() > 1) json += ",";
        json += "\"" + std::to_string(id) + "\":\"p" + std::to_string(id) + "\"";
    }
    return json + ",\"9000\":\"extra\"}";
}

// Loads the tiny in-process models by file name and records what was asked for.
class RecordingLoader {
public:
    // The returned function captures this, so the recorder must outlive it. It goes by the
    // bundle's file name alone and reads nothing from disk, which is why empty folders suffice as
    // bundles.
    AsrModels::BundleLoader loader() {
        return [this](const fs::path& bundle, const coreml::MLModelConfiguration& configuration) {
            const std::string name = bundle.filename().string();
            // Recorded before the failure check, so a bundle that throws still counts as asked
            // for. A later load of the same name overwrites the entry.
            loaded[name] = configuration;
            if (failing.contains(name)) {
                throw coreml::MLModelError(coreml::MLModelError::Kind::malformedBundle, "broken bundle " + name);
            }
            // Prefixes cover the variants of a name, such as EncoderInt4 or Decoderv2. Whatever is
            // left gets the joint model, and that includes CtcHead.mlmodelc.
            if (name.starts_with("Preprocessor")) return models.preprocessor;
            if (name.starts_with("Encoder")) return models.encoder;
            if (name.starts_with("Decoder")) return models.decoder;
            return models.joint;
        };
    }
    testsupport::TinyTdtModels models = testsupport::TinyTdtModels::make();
    std::map<std::string, coreml::MLModelConfiguration> loaded;
    // Read on each load, so a test can add a name after it has obtained a loader or already loaded
    // once.
    std::set<std::string> failing;
};

// Gives each test its own temporary directory and an empty recorder, as GoogleTest builds a new
// fixture object per test.
class AsrModelsLoadLocalTest : public ::testing::Test {
protected:
    // Lays out an edition's folder with the int8 file names. The path is the same for every
    // version, so a second call in one test adds to the first folder; withEncoder = false skips
    // creating the encoder but does not remove one made earlier.
    fs::path makeFolder(AsrModelVersion version, const std::string& vocabulary, bool withEncoder = true) {
        const auto names = AsrModels::getModelFileNames(version, ParakeetEncoderPrecision::int8);
        const fs::path folder = directory_ / "models" / "parakeet-tdt-0.6b-v3-coreml";
        fs::create_directories(folder);
        for (const auto& name : {std::string("Preprocessor.mlmodelc"), names.decoder, names.joint}) {
            fs::create_directories(folder / name);
        }
        if (withEncoder) fs::create_directories(folder / names.encoder);
        // The target is turned into a path relative to the temporary directory, the form in which
        // the other tests pass it to writeFile as well.
        directory_.writeFile(fs::relative(folder / names.vocabulary, directory_.path()), vocabulary);
        return folder;
    }

    testsupport::TemporaryDirectory directory_;
    testsupport::LogCapture log_;
    RecordingLoader recorder_;
};

}  // namespace

TEST_F(AsrModelsLoadLocalTest, LoadsAV3FolderWithEitherVocabularyForm) {
    // Both forms must give the same result. The object form also shows that an id above the blank
    // is accepted.
    for (const auto& vocabulary : {arrayVocabulary(8192), objectVocabulary(8192)}) {
        const auto folder = makeFolder(AsrModelVersion::v3, vocabulary);
        const auto models = AsrModels::loadLocal(folder, AsrModelVersion::v3, std::nullopt, ParakeetEncoderPrecision::int8,
                                                 std::nullopt, recorder_.loader());
        EXPECT_EQ(models.version, AsrModelVersion::v3);
        EXPECT_TRUE(models.encoder && models.preprocessor && models.decoder && models.joint);
        // The folder holds no CtcHead.mlmodelc, and its absence is not an error.
        EXPECT_FALSE(models.ctcHead);
        // 8191 is the last id below the v3 blank of 8192, so finding it shows that the vocabulary
        // was read to its end.
        EXPECT_EQ(models.vocabulary->at(8191), "p8191");
        EXPECT_EQ(models.configuration, AsrModels::defaultConfiguration());
        EXPECT_TRUE(models.usesSplitFrontend());
    }
    // With a separate encoder the preprocessor is held to the CPU, while the encoder and joint get
    // the default units.
    EXPECT_EQ(recorder_.loaded.at("Preprocessor.mlmodelc").computeUnits, MLComputeUnits::cpuOnly);
    EXPECT_EQ(recorder_.loaded.at("Encoder.mlmodelc").computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(recorder_.loaded.at("JointDecisionv3.mlmodelc").computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(recorder_.loaded.at("Decoder.mlmodelc").allowLowPrecisionAccumulationOnGPU);
}

TEST_F(AsrModelsLoadLocalTest, EncoderUnitsAndConfigurationAreHonoured) {
    const auto folder = makeFolder(AsrModelVersion::v3, arrayVocabulary(8192));
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = MLComputeUnits::cpuAndGPU;
    // Set only to show that it is dropped: the bundles are loaded with the caller's compute units,
    // but the function name does not reach them.
    configuration.functionName = "not copied";
    AsrModels::loadLocal(folder, AsrModelVersion::v3, configuration, ParakeetEncoderPrecision::int8, MLComputeUnits::all,
                         recorder_.loader());
    // The encoder's own units win over those of the configuration; the decoder keeps the
    // configuration's cpuAndGPU.
    EXPECT_EQ(recorder_.loaded.at("Encoder.mlmodelc").computeUnits, MLComputeUnits::all);
    EXPECT_EQ(recorder_.loaded.at("Decoder.mlmodelc").computeUnits, MLComputeUnits::cpuAndGPU);
    EXPECT_FALSE(recorder_.loaded.at("Decoder.mlmodelc").functionName);
}

TEST_F(AsrModelsLoadLocalTest, VocabularyWithAGapBelowTheBlankIsRefusedBeforeAnyModelLoads) {
    // Covers a hole in the middle (id 5), a missing last id (8191) and an empty list. The first
    // two still hold 8192 entries because of the extra id 9000, so the check has to go id by id.
    for (const auto& vocabulary : {objectVocabulary(8192, 5), objectVocabulary(8191), std::string("[]")}) {
        const auto folder = makeFolder(AsrModelVersion::v3, vocabulary);
        EXPECT_THAT(
            [&] {
                AsrModels::loadLocal(folder, AsrModelVersion::v3, std::nullopt, ParakeetEncoderPrecision::int8,
                                     std::nullopt, recorder_.loader());
            },
            ThrowsKind<AsrModelsError>(AsrModelsError::Kind::loadingFailed,
                                       ErrorProperty(&AsrModelsError::message,
                                                     "Local vocabulary must contain every token before the blank ID")));
    }
    // The loader notes every call, so an empty record proves that the vocabulary is checked before
    // the first bundle is opened.
    EXPECT_TRUE(recorder_.loaded.empty());
}

// An edition with a separate encoder must report the missing file by name; the fused edition loads
// from the same kind of folder and leaves encoder empty.
TEST_F(AsrModelsLoadLocalTest, MissingEncoderIsNamedExceptForTheFusedEdition) {
    const auto folder = makeFolder(AsrModelVersion::v3, arrayVocabulary(8192), false);
    EXPECT_THAT(
        [&] {
            AsrModels::loadLocal(folder, AsrModelVersion::v3, std::nullopt, ParakeetEncoderPrecision::int8,
                                 std::nullopt, recorder_.loader());
        },
        ThrowsKind<AsrModelsError>(AsrModelsError::Kind::modelNotFound,
                                   ErrorProperty(&AsrModelsError::message, "Encoder.mlmodelc")));

    // The vocabulary has 1024 tokens because this edition's blank is 1024.
    const auto fused = AsrModels::loadLocal(makeFolder(AsrModelVersion::tdtCtc110m, arrayVocabulary(1024), false),
                                            AsrModelVersion::tdtCtc110m, std::nullopt, ParakeetEncoderPrecision::int8,
                                            std::nullopt, recorder_.loader());
    EXPECT_FALSE(fused.encoder);
    EXPECT_FALSE(fused.usesSplitFrontend());
    // Unlike the v3 preprocessor, which is held to the CPU, the fused one gets the Neural Engine
    // units, as there is no separate encoder to give them to.
    EXPECT_EQ(recorder_.loaded.at("Preprocessor.mlmodelc").computeUnits, MLComputeUnits::cpuAndNeuralEngine);
}

// The CTC head is optional only while its folder is absent. Once present it must load, and the
// loader's own MLModelError reaches the caller instead of the head being dropped quietly.
TEST_F(AsrModelsLoadLocalTest, APresentCtcHeadIsLoadedAndABrokenOneFailsTheLoad) {
    const auto folder = makeFolder(AsrModelVersion::v3, arrayVocabulary(8192));
    fs::create_directories(folder / "CtcHead.mlmodelc");
    EXPECT_TRUE(AsrModels::loadLocal(folder, AsrModelVersion::v3, std::nullopt, ParakeetEncoderPrecision::int8,
                                     std::nullopt, recorder_.loader())
                    .ctcHead);
    recorder_.failing.insert("CtcHead.mlmodelc");
    EXPECT_THROW(AsrModels::loadLocal(folder, AsrModelVersion::v3, std::nullopt, ParakeetEncoderPrecision::int8,
                                      std::nullopt, recorder_.loader()),
                 coreml::MLModelError);
}

TEST(AsrModels, FileNamesFollowEditionAndPrecision) {
    EXPECT_EQ(AsrModels::getModelFileNames(AsrModelVersion::v3, ParakeetEncoderPrecision::int4).encoder,
              "EncoderInt4.mlmodelc");
    // The int4 request has no effect on this edition's encoder name: it falls back to the plain
    // encoder, although v3 has an int4 file.
    EXPECT_EQ(AsrModels::getModelFileNames(AsrModelVersion::vantor, ParakeetEncoderPrecision::int4).encoder,
              "Encoder.mlmodelc");
    const auto ja = AsrModels::getModelFileNames(AsrModelVersion::tdtJa, ParakeetEncoderPrecision::int8);
    EXPECT_EQ(ja.decoder, "Decoderv2.mlmodelc");
    EXPECT_EQ(ja.joint, "Jointerv2.mlmodelc");
    EXPECT_EQ(ja.vocabulary, "vocab.json");
    // Three bundles instead of four, since the fused edition needs no encoder.
    EXPECT_EQ(AsrModels::getRequiredModels(AsrModelVersion::tdtCtc110m, ParakeetEncoderPrecision::int8).size(), 3u);
    // Precision changes only the encoder's name here. The vocabulary is not part of the set, so
    // code that checks for presence has to look for it separately.
    EXPECT_EQ(AsrModels::getRequiredModels(AsrModelVersion::v3, ParakeetEncoderPrecision::int8V2),
              (AsrModels::NameSet{"Preprocessor.mlmodelc", "Encoder_v2.mlmodelc", "Decoder.mlmodelc",
                                  "JointDecisionv3.mlmodelc"}));
    EXPECT_TRUE(AsrModels::requiredModelNames().contains("JointDecision.mlmodelc"));
}

TEST(AsrModels, OptimizedConfigurationRunsOnTheCpuUnderCi) {
    {
        // An empty value is enough: it is the presence of CI that counts, not its content. The
        // block ends this environment before the next one is set up.
        testsupport::ScopedEnvironment env({{"CI", ""}});
        const auto configuration = AsrModels::optimizedConfiguration(false);
        EXPECT_EQ(configuration.computeUnits, MLComputeUnits::cpuOnly);
        EXPECT_FALSE(configuration.allowLowPrecisionAccumulationOnGPU);
    }
    testsupport::ScopedEnvironment env;
    EXPECT_EQ(AsrModels::optimizedConfiguration(true).computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(AsrModels::optimizedConfiguration(true).allowLowPrecisionAccumulationOnGPU);
}

TEST(AsrModels, PresenceIsCheckedInTheEditionsFolder) {
    testsupport::TemporaryDirectory directory;
    const fs::path v3 = directory / "parakeet-tdt-0.6b-v3";
    for (const auto& name : AsrModels::getRequiredModels(AsrModelVersion::v3, ParakeetEncoderPrecision::int8)) {
        fs::create_directories(v3 / name);
    }
    // All bundles are there, but the vocabulary file is still missing.
    EXPECT_FALSE(AsrModels::modelsExist(v3, AsrModelVersion::v3, ParakeetEncoderPrecision::int8));
    // An empty list will do, because presence does not look into the file; loadLocal refuses the
    // same content.
    directory.writeFile("parakeet-tdt-0.6b-v3/parakeet_vocab.json", "[]");
    EXPECT_TRUE(AsrModels::modelsExist(v3, AsrModelVersion::v3, ParakeetEncoderPrecision::int8));
    // The named folder does not exist. The answer comes from the edition's own folder beside it,
    // so only the parent of the given path matters here.
    EXPECT_TRUE(AsrModels::modelsExist(directory / "elsewhere", AsrModelVersion::v3, ParakeetEncoderPrecision::int8));
    EXPECT_TRUE(AsrModels::modelsExist(v3));  // no hint of another edition: v3 rules
    // The upper-case name must be recognised as a hint. Were it missed, v3 rules would apply, the
    // v3 folder next to it would be found and the answer would be true.
    EXPECT_FALSE(AsrModels::modelsExist(directory / "PARAKEET-TDT-CTC-110M"));  // tdtCtc110m rules, its own folder
}

TEST(AsrModels, DefaultCacheDirectoryIsUnderTheModelsDirectory) {
    testsupport::ScopedEnvironment env({{"XDG_DATA_HOME", "/data"}});
    EXPECT_EQ(AsrModels::defaultCacheDirectory(AsrModelVersion::v3), fs::path("/data/Sonwright/Models/parakeet-tdt-0.6b-v3"));
    EXPECT_EQ(AsrModels::defaultCacheDirectory(AsrModelVersion::tdtJa), fs::path("/data/Sonwright/Models/parakeet-ja"));
}

TEST(AsrModels, ValidityNeedsTheFilesAndLoadableModels) {
    testsupport::TemporaryDirectory directory;
    // isModelValid takes no folder and looks in the default cache, so the data directory is
    // pointed at the temporary one.
    testsupport::ScopedEnvironment env({{"XDG_DATA_HOME", directory.path().string()}});
    testsupport::LogCapture log;
    RecordingLoader recorder;
    EXPECT_FALSE(AsrModels::isModelValid(AsrModelVersion::v3, ParakeetEncoderPrecision::int8, recorder.loader()));
    EXPECT_TRUE(log.contains("Model validation failed: model files not found"));
    const fs::path folder = AsrModels::defaultCacheDirectory(AsrModelVersion::v3);
    for (const auto& name : AsrModels::getRequiredModels(AsrModelVersion::v3, ParakeetEncoderPrecision::int8)) {
        fs::create_directories(folder / name);
    }
    directory.writeFile(fs::relative(folder / "parakeet_vocab.json", directory.path()), "[]");
    // Validity needs bundles that load, not a complete vocabulary: the empty list passes.
    EXPECT_TRUE(AsrModels::isModelValid(AsrModelVersion::v3, ParakeetEncoderPrecision::int8, recorder.loader()));
    // Validation loads on the CPU only, whereas loadLocal gives the encoder the Neural Engine
    // units by default.
    EXPECT_EQ(recorder.loaded.at("Encoder.mlmodelc").computeUnits, MLComputeUnits::cpuOnly);
    recorder.failing.insert("Decoder.mlmodelc");
    // A loader's exception becomes false plus a log line that names the model and the reason; it
    // does not reach the caller.
    EXPECT_FALSE(AsrModels::isModelValid(AsrModelVersion::v3, ParakeetEncoderPrecision::int8, recorder.loader()));
    EXPECT_TRUE(log.contains("Model validation failed: Decoder - broken bundle Decoder.mlmodelc"));
}
