#pragma once
// Turns a few seconds of reference speech into a PocketTTS voice, and stores such a voice.
//
//     auto voice = PocketTtsVoiceCloner::cloneVoice(wavFile, *mimiEncoder, projection);
//     PocketTtsVoiceCloner::saveVoice(voice, folder / "anna.voice");
//     auto again = PocketTtsVoiceCloner::loadVoice(folder / "anna.voice");
//
// The Mimi encoder sees exactly 10 s of 24 kHz mono audio (shorter input is followed by
// silence, longer input is cut); one conditioning row of 1024 floats is kept per 1920-sample
// frame of real audio, so the silent tail never becomes part of the voice. A projection maps
// the rows of the shared encoder into a language pack's speaker space.
//
// A cloned-voice file is the rows' floats, little-endian, with no header: 1 to 125 rows of
// 4096 bytes.
//
// Stateless apart from its logger; every operation runs on the calling thread (the encoder
// prediction too) and may run concurrently with others.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "sonwright/tts/pockettts/PocketTtsVoiceData.hpp"

namespace coreml {
class MLModel;
class MLMultiArray;
}  // namespace coreml

namespace sonwright {

struct PocketTtsVoiceCloner {
    PocketTtsVoiceCloner() = delete;

    static constexpr int sampleRate = 24000;              // Hz, the encoder's input rate
    static constexpr int frameSize = 1920;                // samples per conditioning row (80 ms)
    static constexpr int encoderInputSamples = 240000;    // the encoder's fixed input (10 s)
    static constexpr int maxVoiceFrames = 125;            // most rows of a voice
    static constexpr double minDurationSeconds = 1.0;     // shortest reference audio accepted
    static constexpr double maxDurationSeconds = 10.0;    // longest audio used
    static constexpr int rowWidth = 1024;                 // floats per conditioning row
    static constexpr int latentWidth = 32;                // the projection's latent width

    // The two halves of a speaker projection, both 1024 × 32 matrices in row-major order:
    // `encoderRecoverPinv` maps a conditioning row to a 32-value latent, `targetProj` (used
    // transposed) maps the latent back into the target pack's space. Stored unchanged; the
    // sizes are checked where the projection is used. A plain value.
    struct SpeakerProjection {
        SpeakerProjection(std::vector<float> encoderRecoverPinv, std::vector<float> targetProj)
            : encoderRecoverPinv(std::move(encoderRecoverPinv)), targetProj(std::move(targetProj)) {}

        std::vector<float> encoderRecoverPinv;
        std::vector<float> targetProj;
    };

    // Reads the audio file (mixed to mono, converted to 24 kHz), then as the sample form. A
    // file that cannot be read or converted, or holds no samples, is processingFailed("Failed
    // to load audio file: <description>").
    static PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile, const coreml::MLModel& encoder,
                                         const std::optional<SpeakerProjection>& projection);

    // A cloned voice from mono 24 kHz samples: rows in time order, promptLength rows, no
    // snapshot. Throws PocketTTSError processingFailed for audio under one second ("Audio too
    // short for voice cloning: 0.5s (minimum 1.0s required)"), an encoder without a
    // "conditioning" array or with no frames ("Failed to get conditioning output from
    // encoder"), an output that is not [1, frames, 1024], and a projection whose matrices are
    // not 32,768 floats each; the runtime's prediction errors pass through unchanged.
    static PocketTtsVoiceData cloneVoice(std::span<const float> samples, const coreml::MLModel& encoder,
                                         const std::optional<SpeakerProjection>& projection);

    // Writes the voice's rows as little-endian floats (a prepared voice, which has none, gives
    // an empty file). The bytes go to a temporary file beside `file` that is renamed over it,
    // so a failed write leaves an earlier file as it was. The file system's error passes
    // through.
    static void saveVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file);

    // Reads a cloned-voice file. Throws processingFailed("Invalid voice file size: <size>
    // bytes (not divisible by embedding dim 1024)") unless the file holds at least one whole
    // float and its floats are whole rows (1 to 3 bytes past the last float are ignored), and
    // processingFailed("Voice file too large: <rows> frames (max 125)"); a read error passes
    // through.
    static PocketTtsVoiceData loadVoice(const std::filesystem::path& file);

    // Rows 0 ..< frames, each `embDim` wide, of batch 0 of a [batch, frames, width] array of
    // half or single precision (any other type is converted element by element), contiguous
    // or strided; half-precision values are widened. An array of fewer dimensions is read as
    // contiguous rows. Empty when the array does not hold that many rows of that width.
    static std::vector<float> extractConditioning(const coreml::MLMultiArray& array, std::int64_t frames,
                                                  std::int64_t embDim);

    // R = (C × encoderRecoverPinv) × targetProjᵀ for the frames × 1024 rows C: two
    // single-precision matrix products on the calling thread. The caller guarantees the sizes
    // (`conditioning` frames × 1024 floats, both matrices 32,768 floats).
    static std::vector<float> reproject(std::span<const float> conditioning, std::int64_t frames,
                                        const SpeakerProjection& projection);
};

}  // namespace sonwright
