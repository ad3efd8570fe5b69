#pragma once
// The fixed figures the transducer recognisers are built around, and three small functions
// derived from them.
//
// ASRConstants is a holder of static constants only. The two collections are built once, on
// first use, and never change; everything here may be read from any thread.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sonwright/shared/SentencePieceWords.hpp"

namespace sonwright {

struct ASRConstants {
    ASRConstants() = delete;

    // Samples per second of all recognition audio.
    static constexpr int sampleRate = 16000;
    // Samples between successive mel frames (10 ms).
    static constexpr int melHopSize = 160;
    // Mel frames per encoder frame.
    static constexpr int encoderSubsampling = 8;
    static constexpr int samplesPerEncoderFrame = 1280;
    static constexpr double secondsPerEncoderFrame = 0.08;
    // Length of the model's input window.
    static constexpr double maxDurationSeconds = 15.0;
    static constexpr int maxModelSamples = 240000;
    // Shortest audio accepted for recognition.
    static constexpr double minimumAudioDurationSeconds = 0.3;
    static constexpr int encoderHiddenSize = 1024;
    static constexpr int decoderHiddenSize = 640;
    // The standard overlap between chunks, in encoder frames.
    static constexpr int standardOverlapFrames = 25;
    // Frames within which a repeated token counts as a duplicate.
    static constexpr int duplicateFrameTolerance = 25;
    // Word error rate (a fraction) from which an error rate counts as high.
    static constexpr double highWERThreshold = 0.15;
    // Bounds of a token confidence.
    static constexpr float minConfidence = 0.1f;
    static constexpr float maxConfidence = 1.0f;
    // The word-start mark of SentencePiece vocabularies, U+2581 in UTF-8 (one character).
    static constexpr std::string_view sentencePieceWordBoundary = SentencePieceWords::wordBoundary;

    // Vocabulary ids of the punctuation tokens: 7883, 7956, 8020, in this order.
    static const std::vector<int>& punctuationTokens();
    // Sentence-ending marks: . ? ! and the ideographic full stop and fullwidth ? and !.
    static const std::set<std::string, std::less<>>& sentenceFinalPunctuation();

    // Encoder frames yielded by `sampleCount` samples: the count over 1280, rounded up.
    static std::int64_t calculateEncoderFrames(std::int64_t sampleCount);
    // Samples in 0.3 s at `sampleRate`, truncated toward zero: 4800 at 16 kHz.
    static std::int64_t minimumRequiredSamples(int sampleRate);
    // The ids whose text, after dropping at most one leading word-start mark or (failing that)
    // one leading space, is exactly one of the sentence-ending marks.
    static std::unordered_set<int> punctuationTokenIds(const std::unordered_map<int, std::string>& vocabulary);
};

}  // namespace sonwright
