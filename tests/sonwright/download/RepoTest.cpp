#include "sonwright/download/Repo.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

using sonwright::Repo;

namespace {

struct Row {
    Repo repo;
    const char* name;
    const char* repository;
    const char* subPath;  // nullptr: none
    const char* folder;
};

// The catalogue as published, in declaration order.
const Row catalogue[] = {
    {Repo::tessaroForms, "tessaro-forms-coreml", "tessaro-forms-coreml", nullptr, "tessaro-forms"},
    {Repo::vad, "silero-vad-coreml", "silero-vad-coreml", nullptr, "silero-vad"},
    {Repo::parakeetV3, "parakeet-tdt-0.6b-v3-coreml", "parakeet-tdt-0.6b-v3-coreml", nullptr, "parakeet-tdt-0.6b-v3"},
    {Repo::parakeetVantor, "parakeet-vantor-coreml", "parakeet-vantor-coreml", nullptr, "parakeet-vantor"},
    {Repo::parakeetKelmar, "parakeet-kelmar-coreml", "parakeet-kelmar-coreml", nullptr, "parakeet-kelmar"},
    {Repo::parakeetV2, "parakeet-tdt-0.6b-v2-coreml", "parakeet-tdt-0.6b-v2-coreml", nullptr, "parakeet-tdt-0.6b-v2"},
    {Repo::parakeetCtc110m, "parakeet-ctc-110m-coreml", "parakeet-ctc-110m-coreml", nullptr, "parakeet-ctc-110m-coreml"},
    {Repo::parakeetCtc06b, "parakeet-ctc-0.6b-coreml", "parakeet-ctc-0.6b-coreml", nullptr, "parakeet-ctc-0.6b-coreml"},
    {Repo::senseVoiceSmall, "sensevoice-small-coreml", "sensevoice-small-coreml", nullptr, "sensevoice-small"},
    {Repo::campPlus, "campplus-coreml", "campplus-coreml", nullptr, "campplus"},
    {Repo::fsmnVad, "fsmn-vad-coreml", "fsmn-vad-coreml", nullptr, "fsmn-vad"},
    {Repo::paraformerLargeZh, "paraformer-large-zh-coreml", "paraformer-large-zh-coreml", nullptr, "paraformer-large-zh"},
    {Repo::parakeetJa, "parakeet-0.6b-ja-coreml", "parakeet-0.6b-ja-coreml", nullptr, "parakeet-ja"},
    {Repo::parakeetEou160, "parakeet-realtime-eou-120m-coreml/160ms", "parakeet-realtime-eou-120m-coreml", "160ms",
     "parakeet-eou-streaming/160ms"},
    {Repo::parakeetEou320, "parakeet-realtime-eou-120m-coreml/320ms", "parakeet-realtime-eou-120m-coreml", "320ms",
     "parakeet-eou-streaming/320ms"},
    {Repo::parakeetEou1280, "parakeet-realtime-eou-120m-coreml/1280ms", "parakeet-realtime-eou-120m-coreml",
     "1280ms", "parakeet-eou-streaming/1280ms"},
    {Repo::nemotronStreaming2240, "nemotron-speech-streaming-en-0.6b-coreml/2240ms",
     "nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_2240ms", "nemotron-streaming/2240ms"},
    {Repo::nemotronStreaming1120, "nemotron-speech-streaming-en-0.6b-coreml/1120ms",
     "nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_1120ms", "nemotron-streaming/1120ms"},
    {Repo::nemotronStreaming560, "nemotron-speech-streaming-en-0.6b-coreml/560ms",
     "nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_560ms", "nemotron-streaming/560ms"},
    {Repo::parakeetUnified, "parakeet-unified-en-0.6b-coreml", "parakeet-unified-en-0.6b-coreml", nullptr,
     "parakeet-unified-en-0.6b"},
    {Repo::nemotronMultilingual, "Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML",
     "Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML", nullptr, "nemotron-multilingual"},
    {Repo::diarizer, "speaker-diarization-coreml", "speaker-diarization-coreml", nullptr, "speaker-diarization"},
    {Repo::kokoro, "kokoro-82m-coreml", "kokoro-82m-coreml", nullptr, "kokoro"},
    {Repo::rozuriZiv, "kokoro-82m-coreml/ANE", "kokoro-82m-coreml", "ANE", "kokoro-82m-coreml/ANE"},
    {Repo::rozuriZivZh, "kokoro-82m-coreml/ANE-zh", "kokoro-82m-coreml", "ANE-zh", "kokoro-82m-coreml/ANE-zh"},
    {Repo::rozuriZivJa, "kokoro-82m-coreml/ANE-ja", "kokoro-82m-coreml", "ANE-ja", "kokoro-82m-coreml/ANE-ja"},
    {Repo::sortformer, "diar-streaming-sortformer-coreml", "diar-streaming-sortformer-coreml", nullptr, "sortformer"},
    {Repo::nemotron3Diarization, "nemotron-3-diarization-coreml", "nemotron-3-diarization-coreml", nullptr,
     "nemotron-3-diarization"},
    {Repo::lseendAmi, "ls-eend-coreml/optimized/ami", "ls-eend-coreml", "optimized/ami", "ls-eend/ami"},
    {Repo::lseendCallHome, "ls-eend-coreml/optimized/ch", "ls-eend-coreml", "optimized/ch", "ls-eend/ch"},
    {Repo::lseendDihard2, "ls-eend-coreml/optimized/dih2", "ls-eend-coreml", "optimized/dih2", "ls-eend/dih2"},
    {Repo::lseendDihard3, "ls-eend-coreml/optimized/dih3", "ls-eend-coreml", "optimized/dih3", "ls-eend/dih3"},
    {Repo::pocketTts, "pocket-tts-coreml", "pocket-tts-coreml", nullptr, "pocket-tts"},
    {Repo::multilingualG2p, "charsiu-g2p-byt5-coreml", "charsiu-g2p-byt5-coreml", nullptr, "charsiu-g2p-byt5"},
    {Repo::parakeetTdtCtc110m, "parakeet-tdt-ctc-110m-coreml", "parakeet-tdt-ctc-110m-coreml", nullptr,
     "parakeet-tdt-ctc-110m"},
    {Repo::cohereTranscribeCoreml, "cohere-transcribe-03-2026-coreml/q8", "cohere-transcribe-03-2026-coreml", "q8",
     "cohere-transcribe/q8"},
    {Repo::canary1bV2, "canary-1b-v2-coreml", "canary-1b-v2-coreml", nullptr, "canary-1b-v2"},
    {Repo::styletts2, "StyleTTS-2-coreml/iteration_3/compiled", "StyleTTS-2-coreml", "iteration_3/compiled",
     "styletts2"},
    {Repo::supertonic3, "supertonic-3-coreml", "supertonic-3-coreml", nullptr, "supertonic-3"},
    {Repo::neuTts, "neutts-2e-coreml", "neutts-2e-coreml", nullptr, "neutts-2e"},
    {Repo::quortts, "quortts-coreml", "quortts-coreml", nullptr, "quortts"},
    {Repo::cadenzoMicro, "cadenzo-v2-coreml/micro", "cadenzo-v2-coreml", "micro", "cadenzo-v2-coreml/micro"},
    {Repo::cadenzoNano, "cadenzo-v2-coreml/nano", "cadenzo-v2-coreml", "nano", "cadenzo-v2-coreml/nano"},
    {Repo::chatterbox, "chatterbox-multilingual-coreml", "chatterbox-multilingual-coreml", nullptr,
     "chatterbox-multilingual"},
    {Repo::chatterboxNano, "chatterbox-nano-coreml", "chatterbox-nano-coreml", nullptr, "chatterbox-nano"},
};

}  // namespace

TEST(Repo, EveryCaseMatchesTheCatalogueTable) {
    ASSERT_EQ(std::size(catalogue), sonwright::allRepoCases.size());
    for (std::size_t i = 0; i < std::size(catalogue); ++i) {
        const auto& row = catalogue[i];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(sonwright::allRepoCases[i], row.repo);
        EXPECT_EQ(sonwright::name(row.repo), row.name);
        EXPECT_EQ(sonwright::rawValue(row.repo), std::string("Marrowfield/") + row.name);
        EXPECT_EQ(sonwright::remotePath(row.repo), std::string("Marrowfield/") + row.repository);
        if (row.subPath) {
            EXPECT_EQ(sonwright::subPath(row.repo), std::optional<std::string_view>(row.subPath));
        } else {
            EXPECT_FALSE(sonwright::subPath(row.repo).has_value());
            EXPECT_EQ(sonwright::remotePath(row.repo), sonwright::rawValue(row.repo));
        }
        EXPECT_EQ(sonwright::folderName(row.repo), row.folder);
        EXPECT_EQ(sonwright::repoFromRawValue(sonwright::rawValue(row.repo)), row.repo);
    }
}

TEST(Repo, OnlyTheDiarizerIsPinnedToACommit) {
    for (auto repo : sonwright::allRepoCases) {
        const auto expected = repo == Repo::diarizer ? "df2625ac79a7ac6b65ad868fee6d80f320da4232" : "main";
        EXPECT_EQ(sonwright::revision(repo), expected) << sonwright::rawValue(repo);
    }
}

TEST(Repo, RawValueLookupIsExactAndCaseSensitive) {
    EXPECT_EQ(sonwright::repoFromRawValue("Marrowfield/silero-vad-coreml"), Repo::vad);
    for (const char* text : {"silero-vad-coreml", "marrowfield/silero-vad-coreml", "Marrowfield/Silero-VAD-coreml",
                             "Marrowfield/silero-vad-coreml/", "", "Marrowfield/"}) {
        EXPECT_FALSE(sonwright::repoFromRawValue(text).has_value()) << text;
    }
}

TEST(Repo, OrderRunsFromTheClassifierToChatterboxNano) {
    EXPECT_EQ(sonwright::allRepoCases.front(), Repo::tessaroForms);
    EXPECT_EQ(sonwright::allRepoCases.back(), Repo::chatterboxNano);
}

TEST(Repo, HashesLikeItsRawValue) {
    std::unordered_set<Repo> set(sonwright::allRepoCases.begin(), sonwright::allRepoCases.end());
    EXPECT_EQ(set.size(), 45u);
    EXPECT_EQ(std::hash<Repo>{}(Repo::kokoro), std::hash<std::string>{}("Marrowfield/kokoro-82m-coreml"));
}
