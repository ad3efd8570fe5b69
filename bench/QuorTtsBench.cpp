// QuorTts host work.
// BM_QuorTtsPromptMel: the prompt features of a 5 s prompt (469 frames) against a bare FFTW
// loop over the same 1,024-point transforms (window, transform and magnitude of every frame,
// no filterbank or logarithm). Counter timeVsBaseline, aim within 1.5.
// BM_QuorTtsSynthesisHostWork: one request (5 s prompt, 60 + 60 ids, 469 new frames, the
// 555-frame vocoder) with instant in-process models: prompt features, canvas and condition
// arrays, the noise, the four solver updates and the vocoder input. The baseline is the same
// six model calls on inputs made once, measured in the same run; the difference is the host
// work. Counters: hostShareOfAudio (host work ÷ the result's audio duration, aim < 0.02) and
// timeVsBaseline / fastestVsBaseline.
// BM_QuorTtsG2pBuild: building the G2P converter from a generated 140,000-entry deflated
// lexicon (and a small aux file) against reading and inflating the same stream alone.
// Counter timeVsBaseline, aim within 3.
// BM_QuorTtsG2pWords: converting 2,000 words of running text against looking each word up
// alone. Counters wordsPerSecond and timeVsBaseline.
// BM_QuorTtsTextRoad/0..4: the whole text road (normalizer and conversion, the build tree's
// lexicon) on 100 kB of digits, of "1," repeated, of prose with numbers, money, quotes and
// abbreviations, of prose with money as written (decimal commas, signs after the amount,
// magnitudes), scores and streets and months ending sentences, and of one amount of 50 kB of
// "1.2," after a euro sign followed by 50 kB of "1:", against 100 kB of plain prose. Counter
// timeVsBaseline, aim within 10: no input may make the text road slower than ordinary text by
// more than a constant factor.

#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <zlib.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "PairedTimes.hpp"
#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "sonwright/tts/quortts/QuorTtsMelExtractor.hpp"
#include "sonwright/tts/quortts/QuorTtsSynthesizer.hpp"
#include "sonwright/tts/quortts/g2p/QuorTtsG2p.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/FunctionModel.hpp"
#include "support/TinyQuorTtsBundles.hpp"

namespace {

using namespace sonwright;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Outputs = coreml::MLDictionaryFeatureProvider::Dictionary;

std::vector<float> prompt(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = 0.3F * static_cast<float>(std::sin(2.0 * std::numbers::pi * 220.0 * static_cast<double>(i) / 24'000.0));
    }
    return samples;
}

void BM_QuorTtsPromptMel(benchmark::State& state) {
    const auto audio = prompt(120'000);
    QuorTtsMelExtractor extractor;
    constexpr int nFFT = 1'024;
    constexpr int hop = 256;
    float* in = fftwf_alloc_real(nFFT);
    fftwf_complex* out = fftwf_alloc_complex(nFFT / 2 + 1);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(nFFT, in, out, FFTW_ESTIMATE);
    const auto& window = QuorTtsMelExtractor::hannWindow();
    std::vector<float> magnitude(nFFT / 2 + 1);
    const auto frames = static_cast<int>(QuorTtsMelExtractor::frameCount(static_cast<std::int64_t>(audio.size())));
    std::optional<benchsupport::PairedTimes> times;
    for (auto _ : state) {
        times.emplace(
            20, 5, [&](int) { benchmark::DoNotOptimize(extractor.extract(audio)); },
            [&](int) {
                for (int t = 0; t < frames; ++t) {
                    // Frames inside the audio only: the bare loop skips the centre padding.
                    const int start = std::min(t * hop, static_cast<int>(audio.size()) - nFFT);
                    for (int i = 0; i < nFFT; ++i) in[i] = audio[static_cast<std::size_t>(start + i)] * window[i];
                    fftwf_execute(plan);
                    for (int k = 0; k <= nFFT / 2; ++k) magnitude[k] = std::hypot(out[k][0], out[k][1]);
                    benchmark::DoNotOptimize(magnitude.data());
                }
            });
    }
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
    times->report(state);
}

std::shared_ptr<MLMultiArray> floats(MLMultiArray::Shape shape, float value) {
    auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32);
    array->fill(value);
    return array;
}

void BM_QuorTtsSynthesisHostWork(benchmark::State& state) {
    using testsupport::arrayFeature;
    // Instant models: each hands back an output made once.
    const auto embeds = floats({1, 256, 100}, 0.1F);
    const auto velocity = floats({1, 1'024, 100}, 0.2F);
    const auto audio = floats({1, 1, 555 * 512}, 0.1F);
    coreml::MLModelDescription encoderDescription;
    encoderDescription.inputs = {arrayFeature("tokens", {1, 256}, MLMultiArrayDataType::int32),
                                 arrayFeature("padding_mask", {1, 256})};
    encoderDescription.outputs = {arrayFeature("token_embeds", {1, 256, 100})};
    const auto encoder = testsupport::makeFunctionModel(encoderDescription,
                                                        [&](const auto&, auto*) { return Outputs{{"token_embeds", embeds}}; });
    coreml::MLModelDescription decoderDescription;
    decoderDescription.inputs = {arrayFeature("t", {1}),
                                 arrayFeature("x", {1, 1'024, 100}),
                                 arrayFeature("text_condition", {1, 1'024, 100}),
                                 arrayFeature("speech_condition", {1, 1'024, 100}),
                                 arrayFeature("guidance_scale", {1}),
                                 arrayFeature("padding_mask", {1, 1'024})};
    decoderDescription.outputs = {arrayFeature("v", {1, 1'024, 100})};
    const auto decoder =
        testsupport::makeFunctionModel(decoderDescription, [&](const auto&, auto*) { return Outputs{{"v", velocity}}; });
    coreml::MLModelDescription vocoderDescription;
    vocoderDescription.inputs = {arrayFeature("mel", {1, 100, 555})};
    vocoderDescription.outputs = {arrayFeature("audio", {1, 1, 555 * 512})};
    const auto vocoder =
        testsupport::makeFunctionModel(vocoderDescription, [&](const auto&, auto*) { return Outputs{{"audio", audio}}; });
    const QuorTtsSynthesizer synthesizer(QuorTtsSynthesizer::Models{
        [&] { return encoder; }, [&] { return decoder; }, [&](std::int64_t) { return vocoder; }});

    const auto promptAudio = prompt(120'000);
    const std::vector<std::int64_t> promptIds(60, 3);
    const std::vector<std::int64_t> textIds(60, 4);
    const auto result = synthesizer.synthesize(promptIds, textIds, promptAudio, 1.0F, 42);
    const double audioSeconds = static_cast<double>(result.samples.size()) / 48'000.0;

    // The baseline's inputs, made once.
    const coreml::MLDictionaryFeatureProvider encoderInputs{
        {"tokens", MLMultiArray::make({1, 256}, MLMultiArrayDataType::int32)}, {"padding_mask", floats({1, 256}, 0.0F)}};
    const auto canvas = floats({1, 1'024, 100}, 0.0F);
    const coreml::MLDictionaryFeatureProvider decoderInputs{
        {"t", floats({1}, 0.0F)},          {"x", canvas},
        {"text_condition", canvas},        {"speech_condition", canvas},
        {"guidance_scale", floats({1}, 3.0F)}, {"padding_mask", floats({1, 1'024}, 0.0F)}};
    const coreml::MLDictionaryFeatureProvider vocoderInputs{{"mel", floats({1, 100, 555}, 0.0F)}};

    std::optional<benchsupport::PairedTimes> times;
    for (auto _ : state) {
        times.emplace(
            10, 5, [&](int) { benchmark::DoNotOptimize(synthesizer.synthesize(promptIds, textIds, promptAudio, 1.0F, 42)); },
            [&](int) {
                benchmark::DoNotOptimize(encoder->prediction(encoderInputs));
                for (int step = 0; step < 4; ++step) benchmark::DoNotOptimize(decoder->prediction(decoderInputs));
                benchmark::DoNotOptimize(vocoder->prediction(vocoderInputs));
            });
    }
    times->report(state);
    state.counters["hostShareOfAudio"] = (times->measured - times->baseline) / audioSeconds;
}

BENCHMARK(BM_QuorTtsPromptMel)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_QuorTtsSynthesisHostWork)->Unit(benchmark::kMillisecond)->Iterations(1);

std::size_t readAndInflate(const std::filesystem::path& file, std::size_t expectedSize) {
    std::ifstream in(file, std::ios::binary);
    std::string compressed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string output(expectedSize, '\0');
    z_stream stream{};
    inflateInit2(&stream, -15);
    stream.next_in = reinterpret_cast<Bytef*>(compressed.data());
    stream.avail_in = static_cast<uInt>(compressed.size());
    stream.next_out = reinterpret_cast<Bytef*>(output.data());
    stream.avail_out = static_cast<uInt>(output.size());
    inflate(&stream, Z_FINISH);
    inflateEnd(&stream);
    return stream.total_out;
}

void BM_QuorTtsG2pBuild(benchmark::State& state) {
    std::string lexicon;
    for (int i = 0; i < 140'000; ++i) {
        const std::string word = "w" + std::to_string(i * 7'919 % 1'000'003);
        lexicon += word + "\tˈw" + std::to_string(i % 97) + "ɚd" + (i % 5 == 0 ? "\t\tðə\tðɪ\n" : "\n");
    }
    const testsupport::TemporaryDirectory directory;
    const auto lexiconFile = directory.writeFile("lexicon.zz", testsupport::TinyQuorTtsBundles::deflateRaw(lexicon));
    const auto auxFile = directory.writeFile(
        "aux.json", R"({"phrases": {"a lot": {"mid": "ɐ lˈɑt"}}, "homographs": {}, "flag_sets": {"verbf": ["to"]},
                       "letters": {"a": "ˈeɪ"}})");
    std::optional<benchsupport::PairedTimes> times;
    for (auto _ : state) {
        times.emplace(
            5, 2, [&](int) { benchmark::DoNotOptimize(QuorTtsG2p(lexiconFile, auxFile).entryCount()); },
            [&](int) { benchmark::DoNotOptimize(readAndInflate(lexiconFile, lexicon.size())); });
    }
    times->report(state);
}
BENCHMARK(BM_QuorTtsG2pBuild)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_QuorTtsG2pWords(benchmark::State& state) {
    // 5,000 words with several readings each, a few phrases and context words, and 2,000 words
    // of running text over them with commas, full stops, capitals and compounds.
    std::string lexicon;
    std::vector<std::string> words;
    for (int i = 0; i < 5'000; ++i) {
        words.push_back("w" + std::to_string(i * 7'919 % 100'003));
        lexicon += words.back() + "\tˈw" + std::to_string(i % 97) + "ɚd" +
                   (i % 3 == 0 ? "\tfˈaɪnəl\tðə\tðɪ\tpˈɔːz\tstˈɑːɹt\tɹˈɑː\n" : "\n");
    }
    const testsupport::TemporaryDirectory directory;
    const QuorTtsG2p g2p(
        directory.writeFile("lexicon.zz", testsupport::TinyQuorTtsBundles::deflateRaw(lexicon)),
        directory.writeFile("aux.json",
                            R"({"phrases": {")" + words[1] + " " + words[2] + R"(": {"mid": "ɐ lˈɑt"}},
                               "homographs": {")" + words[4] + R"(": {"verb": "jˈuːz"}},
                               "flag_sets": {"verbf": [")" + words[3] + R"("], "pause": [")" + words[5] + R"("]},
                               "letters": {"a": "ˈeɪ", "w": "dˈʌbəljuː"}})"));
    std::string text;
    std::vector<std::string> textWords;
    for (int i = 0; i < 2'000; ++i) {
        std::string word = words[static_cast<std::size_t>((i * 2'654'435'761ULL) % words.size())];
        if (i % 10 == 0) word[0] = 'W';
        textWords.push_back(word);
        text += word;
        text += i % 29 == 28 ? ". " : i % 7 == 6 ? ", " : i % 13 == 12 ? "-" : " ";
    }
    std::optional<benchsupport::PairedTimes> times;
    for (auto _ : state) {
        times.emplace(
            10, 5, [&](int) { benchmark::DoNotOptimize(g2p.phonemizeNormalized(text)); },
            [&](int) {
                for (const std::string& word : textWords) benchmark::DoNotOptimize(g2p.lookup(word));
            });
    }
    times->report(state);
    state.counters["wordsPerSecond"] = static_cast<double>(textWords.size()) / times->measured;
}
BENCHMARK(BM_QuorTtsG2pWords)->Unit(benchmark::kMillisecond)->Iterations(1);

std::string repeatedTo(std::string_view piece, std::size_t length) {
    std::string text;
    while (text.size() < length) text += piece;
    text.resize(length);
    return text;
}

void BM_QuorTtsTextRoad(benchmark::State& state) {
    const std::filesystem::path bundle = SONWRIGHT_BENCH_QUORTTS_G2P_BUNDLE;
    const QuorTtsG2p g2p(bundle / "quortts_en_us_lexicon.tsv.zz", bundle / "quortts_en_us_g2p_aux.json");
    constexpr std::size_t kLength = 100'000;
    const std::string prose = repeatedTo(
        "The old house stood at the end of the road, where the river turned toward the hills. "
        "Every morning she walked down to the water and read the letters that had come the day before. ",
        kLength);
    const std::string inputs[] = {
        repeatedTo("1234567890", kLength),
        repeatedTo("1,", kLength),
        repeatedTo("Mr. Smith paid $1,234.50 for 3.5% of the co-op in the '90s; 'yes,' he said. "
                   "Dr. Jones read 1,2,3 at -5 degrees & left the U.S.A. at 6 ft 2. ",
                   kLength),
        repeatedTo("A coffee is \u20AC3,50 or 3,50 \u20AC; \u00A31.2bn, $4.75m and $5k. The score was 3:1, "
                   "they won 21:17 at 4:30. They live at 42 Oak Dr. Their son left in Dec. We met Jan. ",
                   kLength),
        "\u20AC" + repeatedTo("1.2,", kLength / 2) + "5 " + repeatedTo("1:", kLength / 2),
    };
    const std::string& input = inputs[state.range(0)];
    std::optional<benchsupport::PairedTimes> times;
    for (auto _ : state) {
        times.emplace(
            3, 1, [&](int) { benchmark::DoNotOptimize(g2p.phonemize(input)); },
            [&](int) { benchmark::DoNotOptimize(g2p.phonemize(prose)); });
    }
    times->report(state);
}
BENCHMARK(BM_QuorTtsTextRoad)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
