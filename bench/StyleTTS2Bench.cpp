// StyleTTS2's host front end, each against a baseline measured in alternating blocks of the
// same run, on the calling thread: the reference mel (frames per second of
// StyleTTS2MelExtractor::compute against a bare FFTW loop of the same window products,
// 2,048-point real transforms and power sums) and the phonemizer on lexicon hits (words per
// second against the text normalizer plus bare lookups of the same words in the same map).

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "PairedTimes.hpp"
#include "sonwright/tts/shared/EnglishTextNormalizer.hpp"
#include "sonwright/tts/styletts2/StyleTTS2MelExtractor.hpp"
#include "sonwright/tts/styletts2/StyleTTS2Phonemizer.hpp"

namespace {

constexpr int sampleRate = 24000;
constexpr double seconds = 10;
constexpr int nFFT = 2048, hop = 300, bins = nFFT / 2 + 1;

std::vector<float> referenceRecording() {
    std::mt19937 random(1);
    std::normal_distribution<float> noise(0, 0.05F);
    std::vector<float> audio(static_cast<std::size_t>(sampleRate * seconds));
    for (std::size_t i = 0; i < audio.size(); ++i) {
        audio[i] = 0.3F * static_cast<float>(std::sin(2 * std::numbers::pi * 180 * static_cast<double>(i) / sampleRate)) +
                   noise(random);
    }
    return audio;
}

void BM_StyleTTS2ReferenceMel10s(benchmark::State& state) {
    const auto audio = referenceRecording();
    const auto extractor = sonwright::StyleTTS2MelExtractor::standard();
    const auto& window = extractor.window();
    const auto frames = static_cast<std::int64_t>(audio.size()) / hop + 1;

    float* in = fftwf_alloc_real(nFFT);
    fftwf_complex* out = fftwf_alloc_complex(bins);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(nFFT, in, out, FFTW_ESTIMATE);
    std::vector<float> padded(audio.size() + nFFT, 0.0F), power(bins);
    std::copy(audio.begin(), audio.end(), padded.begin() + nFFT / 2);
    const auto bareLoop = [&](int) {
        for (std::int64_t t = 0; t < frames; ++t) {
            for (int i = 0; i < nFFT; ++i) in[i] = padded[t * hop + i] * window[i];
            fftwf_execute(plan);
            for (int k = 0; k < bins; ++k) power[k] = out[k][0] * out[k][0] + out[k][1] * out[k][1];
            benchmark::DoNotOptimize(power.data());
        }
    };
    const auto measured = [&](int) { benchmark::DoNotOptimize(extractor.compute(audio).mel.data()); };

    for (auto _ : state) {
        const benchsupport::PairedTimes times(5, 2, measured, bareLoop);
        times.report(state);
        state.counters["framesPerSecond"] = static_cast<double>(frames) / times.measured;
        state.counters["baselineFramesPerSecond"] = static_cast<double>(frames) / times.baseline;
    }
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
}
BENCHMARK(BM_StyleTTS2ReferenceMel10s)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_StyleTTS2PhonemizeLexiconHits(benchmark::State& state) {
    const std::vector<std::string> vocabulary = {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog",
                                                 "while", "seven", "small", "birds", "sing", "softly", "today"};
    sonwright::StyleTTS2Phonemizer::Lexicon lexicon;
    for (const auto& word : vocabulary) lexicon[word] = {"ð", "ˈə", "k", "w", "ɪ", "O"};
    std::string text;
    std::vector<std::string> words;
    for (int i = 0; i < 40; ++i) {
        words.push_back(vocabulary[static_cast<std::size_t>(i * 7) % vocabulary.size()]);
        text += (i > 0 ? " " : "") + words.back();
    }
    const sonwright::StyleTTS2Phonemizer phonemizer(lexicon, {}, [](std::string_view) { return std::nullopt; });
    const auto measured = [&](int) { benchmark::DoNotOptimize(phonemizer.phonemize(text).size()); };
    // The text normalizer runs in both: it dominates a call and is not the phonemizer's own work.
    const auto bareLookups = [&](int) {
        benchmark::DoNotOptimize(sonwright::EnglishTextNormalizer::normalizeForFrontend(text).size());
        std::string joined;
        for (const auto& word : words) {
            joined += ' ';
            for (const auto& token : lexicon.find(word)->second) joined += token;
        }
        benchmark::DoNotOptimize(joined.size());
    };
    for (auto _ : state) {
        const benchsupport::PairedTimes times(5, 20, measured, bareLookups);
        times.report(state);
        state.counters["wordsPerSecond"] = static_cast<double>(words.size()) / times.measured;
    }
}
BENCHMARK(BM_StyleTTS2PhonemizeLexiconHits)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
