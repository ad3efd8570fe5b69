#pragma once
// Tiny stand-ins of the two neural grapheme-to-phoneme models, written as real compiled
// bundles with the real feature names, types and ranged sequence lengths, so that the models'
// loading and greedy decoding run through the runtime as they do with the trained models.
//
// What the decoder's logits are at row r (the row the greedy step reads is the last):
//   script row of decoder input id r        what a test scripts after each token
//   + echo: the encoder row at position p   the English decoder reads position
//                                           min(position_ids[r] − 1, L − 1): the word's
//                                           characters in turn, then the end token's row;
//                                           the multilingual one min(r, L): the input bytes
//                                           in turn, then the extra end row
//   + alarm × how wrong the mask input is   the English causal mask must hold −10000 above
//                                           the diagonal and 0 elsewhere, the multilingual
//                                           attention masks all ones
// The encoder's row of an input id is the test's echo row for it (zeros when none is set);
// ids past the table make the encoder fail, as a broken model would.
//
//     TinyG2PModel model(16, 8);                  // 16 logits, input ids 0…7
//     model.echo(4, 5).after(5, 2, 3.0f);         // 'a' (id 4) reads as token 5, then end
//     TinyG2PBundles::writeEnglish(folder, model);

#include <cstdint>
#include <filesystem>
#include <vector>

namespace testsupport {

class TinyG2PModel {
public:
    // Logits of `outputSize` tokens; encoder rows for input ids 0 … inputSize − 1; decoder
    // script rows for every output token. The alarm raises `alarmToken`.
    TinyG2PModel(std::int64_t outputSize, std::int64_t inputSize, std::int64_t alarmToken = 2);

    // The encoder gives input id `inputId` a row that is `weight` at `outputToken`.
    TinyG2PModel& echo(std::int64_t inputId, std::int64_t outputToken, float weight = 1.0f);
    // The decoder adds `weight` at `nextToken` wherever its input is `decoderInputId`.
    TinyG2PModel& after(std::int64_t decoderInputId, std::int64_t nextToken, float weight = 2.0f);
    // Sets one logit of a script row outright (ties, NaN).
    TinyG2PModel& scriptValue(std::int64_t decoderInputId, std::int64_t token, float value);
    // The multilingual encoder's extra row after the input: `weight` at `outputToken`.
    TinyG2PModel& endRow(std::int64_t outputToken, float weight = 1.0f);

    std::int64_t outputSize() const { return outputSize_; }
    std::int64_t inputSize() const { return inputSize_; }
    std::int64_t alarmToken() const { return alarmToken_; }
    const std::vector<double>& encoderTable() const { return encoder_; }  // inputSize × outputSize
    const std::vector<double>& scriptTable() const { return script_; }    // outputSize × outputSize
    const std::vector<double>& endTable() const { return end_; }          // outputSize

private:
    std::int64_t outputSize_;
    std::int64_t inputSize_;
    std::int64_t alarmToken_;
    std::vector<double> encoder_;
    std::vector<double> script_;
    std::vector<double> end_;
};

struct TinyG2PBundles {
    // "G2PEncoder.mlmodelc" and "G2PDecoder.mlmodelc" in `folder`.
    static void writeEnglish(const std::filesystem::path& folder, const TinyG2PModel& model);
    // A whole English model folder: the two bundles reading the graphemes a, b and c as the
    // phonemes ɑ, b and k, and the "g2p_vocab.json" that spells them.
    static void writeEnglishFolder(const std::filesystem::path& folder);
    // "MultilingualG2PEncoder.mlmodelc" and "MultilingualG2PDecoder.mlmodelc" in `folder`.
    static void writeMultilingual(const std::filesystem::path& folder, const TinyG2PModel& model);
};

}  // namespace testsupport
