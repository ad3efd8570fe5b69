/*
 * Copies named tensors out of safetensors files into plain tables and a voice, and holds their
 * sizes to a set of dimensions. Each loader opens its file with SafetensorsFile, which reads it
 * whole, and the results own their values, so nothing refers to the file afterwards. Loading
 * compares no sizes with the model's: a caller runs validate or validateNano on the loaded tables
 * and voice before indexing rows by token id or position. Both checks share validateVoice.
 */
#include "sonwright/tts/chatterbox/ChatterboxTables.hpp"

#include "sonwright/tts/chatterbox/ChatterboxConstants.hpp"
#include "sonwright/tts/chatterbox/ChatterboxError.hpp"
#include "sonwright/tts/chatterbox/ChatterboxNanoConstants.hpp"
#include "sonwright/tts/chatterbox/SafetensorsFile.hpp"

namespace sonwright {

namespace {

// Columns must match exactly, while rows are only a minimum, so a table with spare rows passes and
// ids below leastRows still find their row.
bool hasShape(const ChatterboxTables::Table& table, std::int64_t cols, std::int64_t leastRows) {
    return table.cols == cols && table.rows >= leastRows;
}

void validateVoice(const ChatterboxTables::Voice& voice, const ChatterboxTables::Dimensions& dimensions) {
    const auto& feat = voice.promptFeat;
    // Two mel rows belong to each prompt token: 250 tokens need exactly 500 rows. The token count
    // is widened to 64 bits before the comparison, and condEmb may have any number of rows.
    const bool fits = voice.condEmb.cols == dimensions.hiddenSize && feat.cols == dimensions.melBins &&
                      feat.rows <= dimensions.maxPromptFeatRows &&
                      feat.rows == 2 * static_cast<std::int64_t>(voice.promptTokens.size()) &&
                      static_cast<std::int64_t>(voice.embedding.size()) == dimensions.embeddingSize;
    if (!fits) throw ChatterboxError::malformedAsset("voice dimensions mismatch");
}

}  // namespace

ChatterboxTables::Dimensions ChatterboxTables::Dimensions::multilingual() {
    using C = ChatterboxConstants;
    return {.hiddenSize = C::hiddenSize,
            .textRows = C::textVocabSize,
            .speechRows = C::outputVocabSize,
            .textPosRows = C::prefillLength,
            .speechPosRows = C::maxContext,
            .maxPromptFeatRows = C::melFrameBucket};
}

ChatterboxTables::Dimensions ChatterboxTables::Dimensions::nano() {
    using C = ChatterboxNanoConstants;
    // The two position row counts stay 0 here, and validateNano doesn't read them.
    return {.hiddenSize = C::hiddenSize,
            .textRows = C::textVocabSize,
            .speechRows = C::outputVocabSize,
            .maxPromptFeatRows = C::melFrameBucket};
}

ChatterboxTables ChatterboxTables::load(const std::filesystem::path& tablesURL) {
    const SafetensorsFile file(tablesURL);
    ChatterboxTables tables;
    // Tensors are read one after another, so the first one missing or malformed is the one the
    // error names.
    tables.textEmb = file.table("text_emb");
    tables.speechEmb = file.table("speech_emb");
    tables.textPos = file.table("text_pos_emb");
    tables.speechPos = file.table("speech_pos_emb");
    return tables;
}

ChatterboxTables::Nano ChatterboxTables::loadNano(const std::filesystem::path& tablesURL) {
    const SafetensorsFile file(tablesURL);
    Nano tables;
    tables.textEmb = file.table("text_emb");
    tables.speechEmb = file.table("speech_emb");
    return tables;
}

ChatterboxTables::Voice ChatterboxTables::loadVoice(const std::filesystem::path& voiceURL) {
    const SafetensorsFile file(voiceURL);
    Voice voice;
    voice.condEmb = file.table("t3_cond_emb");
    voice.promptFeat = file.table("prompt_feat");
    voice.promptTokens = file.int32Values("prompt_token");
    // Only the flat values are kept, so shapes [192] and [1, 192] give the same embedding.
    voice.embedding = file.table("embedding").values;
    return voice;
}

void ChatterboxTables::validate(const ChatterboxTables& tables, const Voice& voice, const Dimensions& dimensions) {
    const auto hidden = dimensions.hiddenSize;
    if (!hasShape(tables.textEmb, hidden, dimensions.textRows) ||
        !hasShape(tables.speechEmb, hidden, dimensions.speechRows) ||
        !hasShape(tables.textPos, hidden, dimensions.textPosRows) ||
        !hasShape(tables.speechPos, hidden, dimensions.speechPosRows)) {
        throw ChatterboxError::malformedAsset("tables dimensions mismatch");
    }
    // Reached only when the tables fit, which is what reports a table fault ahead of a voice
    // fault.
    validateVoice(voice, dimensions);
}

void ChatterboxTables::validateNano(const Nano& tables, const Voice& voice, const Dimensions& dimensions) {
    if (!hasShape(tables.textEmb, dimensions.hiddenSize, dimensions.textRows) ||
        !hasShape(tables.speechEmb, dimensions.hiddenSize, dimensions.speechRows)) {
        throw ChatterboxError::malformedAsset("tables dimensions mismatch");
    }
    validateVoice(voice, dimensions);
}

}  // namespace sonwright
