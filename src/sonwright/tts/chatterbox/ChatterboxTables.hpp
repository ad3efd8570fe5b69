#pragma once
// The embedding tables and the default voice of both Chatterbox models, read from the
// repository's "tables/tables.safetensors" and "tables/voice-default.safetensors", and the
// dimension checks that tie them to the model constants. Plain immutable values once
// loaded; the loaders keep no state and run on the caller's thread.
//
//     auto tables = ChatterboxTables::load(repo / "tables/tables.safetensors");
//     auto voice = ChatterboxTables::loadVoice(repo / "tables/voice-default.safetensors");
//     ChatterboxTables::validate(tables, voice);
//
// Every failure of the files' content is ChatterboxError malformedAsset naming the file or
// tensor; a file that cannot be read (std::filesystem::filesystem_error) and a header that is
// not JSON (nlohmann::json::parse_error) pass through unwrapped. A failed load returns nothing.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace sonwright {

struct ChatterboxTables {
    // A rows × cols float table; row i is values[i × cols ..< (i + 1) × cols].
    struct Table {
        std::int64_t rows = 0;
        std::int64_t cols = 0;
        std::vector<float> values;

        std::span<const float> row(std::int64_t index) const {
            return std::span<const float>(values).subspan(static_cast<std::size_t>(index * cols),
                                                          static_cast<std::size_t>(cols));
        }
    };

    // The tables of the Nano model (it has no position tables).
    struct Nano {
        Table textEmb;
        Table speechEmb;
    };

    // The default voice, one format for both models.
    struct Voice {
        Table condEmb;                          // conditioning rows of the speech-token model
        std::vector<std::int32_t> promptTokens; // speech tokens of the reference prompt
        Table promptFeat;                       // its mel features: 80 columns, two rows per token
        std::vector<float> embedding;           // the speaker embedding (192 values)
    };

    // The sizes the checks hold tables and voice to: the model constants in production
    // (multilingual(), nano()), small ones in tests.
    struct Dimensions {
        std::int64_t hiddenSize = 0;       // columns of every table and of condEmb
        std::int64_t textRows = 0;         // least rows of textEmb
        std::int64_t speechRows = 0;       // least rows of speechEmb
        std::int64_t textPosRows = 0;      // least rows of textPos (Multilingual only)
        std::int64_t speechPosRows = 0;    // least rows of speechPos (Multilingual only)
        std::int64_t melBins = 80;         // columns of promptFeat
        std::int64_t maxPromptFeatRows = 0;
        std::int64_t embeddingSize = 192;

        static Dimensions multilingual();
        static Dimensions nano();
    };

    Table textEmb;    // one row per text token id
    Table speechEmb;  // one row per speech token id
    Table textPos;    // one row per text position
    Table speechPos;  // one row per speech position

    // Reads "text_emb", "speech_emb", "text_pos_emb" and "speech_pos_emb", in this order.
    static ChatterboxTables load(const std::filesystem::path& tablesURL);
    // Reads "text_emb", then "speech_emb" of the Nano repository's tables file.
    static Nano loadNano(const std::filesystem::path& tablesURL);
    // Reads "t3_cond_emb", "prompt_feat", "prompt_token" (I32) and "embedding" (its values).
    static Voice loadVoice(const std::filesystem::path& voiceURL);

    // Every table has hiddenSize columns and at least its least rows, else malformedAsset
    // "tables dimensions mismatch"; then the voice: condEmb hiddenSize columns, promptFeat 80
    // columns, at most maxPromptFeatRows rows and two per prompt token, a 192-value embedding,
    // else "voice dimensions mismatch". A table fault is reported first.
    static void validate(const ChatterboxTables& tables, const Voice& voice,
                         const Dimensions& dimensions = Dimensions::multilingual());
    static void validateNano(const Nano& tables, const Voice& voice, const Dimensions& dimensions = Dimensions::nano());
};

}  // namespace sonwright
