#pragma once
// Tiny LS-EEND models written as real compiled bundles and run by the model runtime, with the
// network's eight inputs and seven outputs and the configuration JSON in the creator-defined
// metadata entry "config".
//
// What they compute is simple and exact, so that tests can observe the family's plumbing:
//   - every "*_new" state output is its state input plus 1: after k calls on a zeroed state
//     every element holds k;
//   - Probs::centreFrames: "probs" row i is the first maxSpeakers bands of mel frame
//     contextSize + i × subsampling of "features" (the frame the output frame is centred on);
//   - Probs::voices: a detector for voice(slot), speaker s listening to mel band
//     s × (nMels / maxSpeakers): for every mel frame, band b scores
//     sigmoid(16 (f_b − max f) + 3) × sigmoid(8 f_b − 12), close to 1 when band b is the loudest
//     band and well above its running mean, close to 0 otherwise; row i of "probs" is the
//     maximum over the frames within 3 of its centre frame (bridging the voice's pauses).
//
// voice(slot) is a tone at the centre of the band speaker `slot` listens to, faded in and out every 40 ms over a
// faint noise floor (silence() is that floor alone), so that it stands out from the running mean however long it lasts.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sonwright/diarizer/lseend/LSEENDMetadata.hpp"

namespace testsupport {

struct TinyLSEENDBundles {
    enum class Probs { centreFrames, voices };

    // 4 speakers over 8 mel bands at 8 kHz: hop 80, window 160 (nFFT 256), 2 mel frames per
    // output frame of 20 ms, chunks of 3 frames, context 7, convolution delay 1; state of one
    // encoder and one decoder layer, 8 units in 2 heads, 2 decoder slots, kernel 3.
    static sonwright::LSEENDMetadata metadata();

    // A published-size geometry: 8 kHz, 23 mel bands, hop 80, window 200, context 7,
    // subsampling 10, one 100 ms frame per chunk, convolution delay 9, 4 speakers; a state of
    // 256 units in 4 heads, 4 encoder and 2 decoder layers, 4 decoder slots, kernel 15.
    static sonwright::LSEENDMetadata publishedSize();

    // The "config" text of `metadata`: camel-case keys, or snake-case ones.
    static std::string configText(const sonwright::LSEENDMetadata& metadata, bool snakeCase = false);

    // Writes `folder`/`name`.mlmodelc for `metadata`'s geometry (maxSpeakers ≤ nMels). The
    // "config" entry holds `configJson` as given (a JSON value: a quoted text normally, a
    // number for a non-text entry), the camel-case text of `metadata` when absent, or is
    // left out when `withConfig` is false.
    static std::filesystem::path write(const std::filesystem::path& folder, const std::string& name,
                                       const sonwright::LSEENDMetadata& metadata, Probs probs,
                                       std::optional<std::string> configJson = std::nullopt, bool withConfig = true);

    // `seconds` of the voice the voices model hears as `slot`, at metadata's rate.
    static std::vector<float> voice(const sonwright::LSEENDMetadata& metadata, std::int64_t slot, double seconds);
    // `seconds` of the noise floor alone, which the voices model hears as no one.
    static std::vector<float> silence(const sonwright::LSEENDMetadata& metadata, double seconds);
};

}  // namespace testsupport
