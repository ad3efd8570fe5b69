#pragma once
// The data files of the Kokoro language front ends in miniature, in the real formats, laid out
// as the Kokoro hub repository holds them (next to TinyKokoroRepository's tree):
//
//   ANE-zh/assets/  pinyin_single.bin, pinyin_phrases.bin, jieba_hmm_{start,trans,emit}.bin
//                   (TinyMandarinAssets)
//   ANE-zh/g2pw/    vocab.txt, POLYPHONIC_CHARS.txt and a tiny g2pW bundle (TinyG2pwModel)
//   ANE-ja/assets/  sys.dic, unk.dic, char.bin, matrix.bin (MecabDictionaryWriter), ja_words.txt
//   us_lexicon_cache.json, fr_lexicon_cache.json, es_lexicon_cache.json
//   G2PEncoder.mlmodelc, G2PDecoder.mlmodelc, g2p_vocab.json (TinyG2PBundles, English)
//   MultilingualG2PEncoder.mlmodelc, MultilingualG2PDecoder.mlmodelc (every bundle holds the
//                   five files the completeness check looks for)
//
//     TinyKokoroRepository::writeHubTree(hubFiles.path());
//     TinyKokoroFrontEnds::writeHubFiles(hubFiles.path());
//     hub.serveDirectory(hubFiles.path());
//
// What the front ends then say, in the tiny Kokoro vocabulary (a, b, ə, ˈ, ʃ):
//   English lexicon "abba" → a b b a, "Bab" (case-sensitive) → b a b; the English neural G2P
//   reads a, b, c as ɑ, b, k.
//   French lexicon "chat" → ʃa; the multilingual model answers "ba" for any word.
//   Spanish lexicon "casa" → kˈasa.
//   Japanese: 本 ホン, 屋 ヤ, 時 ジ, 十 ジュウ, 二 ニ, ホン ホン; the word list holds 本屋.
//   ANE/ also gets the Spanish and French default voices, ef_dora.bin and ff_siwis.bin.

#include <filesystem>
#include <string>

namespace testsupport {

struct TinyKokoroFrontEnds {
    static std::string englishLexiconJSON();
    static std::string frenchLexiconJSON();
    static std::string spanishLexiconJSON();

    // The five Japanese dictionary files into `folder` (created when missing).
    static void writeJapaneseDictionary(const std::filesystem::path& folder);
    // "vocab.txt", "POLYPHONIC_CHARS.txt" and "g2pw.mlmodelc" into `folder`.
    static void writeG2pwFiles(const std::filesystem::path& folder);
    // The two multilingual G2P bundles into `folder`, each complete.
    static void writeMultilingualBundles(const std::filesystem::path& folder);
    // Every front-end file above below the hub repository root `root`.
    static void writeHubFiles(const std::filesystem::path& root);
};

}  // namespace testsupport
