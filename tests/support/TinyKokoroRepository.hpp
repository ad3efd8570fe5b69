#pragma once
// The Kokoro model repository in miniature, written in the real formats: the tiny stage
// bundles of TinyKokoroStages (run by the real runtime) whose program carries the
// FlexibleShapeInformation function attribute, or, as legacy copies, lacks it; a small
// "vocab.json"; voice packs in both published forms, in which every value of row r is r.
//
// writeHubTree lays out the hub repository ("Marrowfield/kokoro-82m-coreml") for a FakeHub to
// serve: the sub-folders "ANE", "ANE-zh" and "ANE-ja" with their required files and a few more
// voices, and the JSON voices of "voices/" at the top.
//
//     TemporaryDirectory hubFiles;
//     TinyKokoroRepository::writeHubTree(hubFiles.path());
//     FakeHub hub(server, std::string(TinyKokoroRepository::remotePath));
//     hub.serveDirectory(hubFiles.path());

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

struct TinyKokoroRepository {
    static constexpr std::string_view remotePath = "Marrowfield/kokoro-82m-coreml";
    static constexpr std::string_view stageBundles[] = {
        "KokoroAlbert.mlmodelc",  "KokoroPostAlbert.mlmodelc", "KokoroAlignment.mlmodelc", "KokoroProsody.mlmodelc",
        "KokoroNoise_v2.mlmodelc", "KokoroVocoder.mlmodelc",   "KokoroTail_v2.mlmodelc",
    };

    // `folder`/`bundleName`: the tiny stage of that name (TinyKokoroStages); any other name
    // (the Mandarin polyphone model) gets a stub with input "x" and output "y", Float32 [1, n]
    // for n from 1 to 512.
    static std::filesystem::path writeStageBundle(const std::filesystem::path& folder, std::string_view bundleName,
                                                  bool flexibleShape = true);
    // The seven stage bundles in `folder`.
    static void writeStageBundles(const std::filesystem::path& folder, bool flexibleShape = true);

    // The members of vocabJSON(): "a" 1, "b" 2, "ə" 3, "ˈ" 4, "ʃ" 5.
    static std::vector<std::pair<std::string, int>> vocabEntries();
    static std::string vocabJSON();

    // 510 × 256 floats, every value of row r equal to r.
    static std::vector<float> voicePackValues();
    // The binary form (522,240 bytes, little-endian) and the JSON form (rows "1"…"510").
    static std::string voicePackBinary();
    static std::string voicePackJSON();

    // The hub repository below `root`:
    //   ANE/    the seven bundles, vocab.json, af_heart.bin, af_bella.bin
    //   ANE-zh/ the seven bundles, vocab.json, voices/zf_001.bin, voices/zf_002.bin,
    //           g2pw/g2pw.mlmodelc
    //   ANE-ja/ the seven bundles, vocab.json, voices/jf_alpha.bin
    //   voices/ af_bella.json, af_sky.json (af_sky has no binary form)
    static void writeHubTree(const std::filesystem::path& root, bool flexibleShape = true);
    // A repository folder as the cache holds one: the files of hub sub-folder `subFolder`.
    static void writeCacheFolder(const std::filesystem::path& repoFolder, std::string_view subFolder,
                                 bool flexibleShape = true);
};

}  // namespace testsupport
