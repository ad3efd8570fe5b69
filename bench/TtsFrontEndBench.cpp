// Cost of the synthesis text front end around its models and of the audio post-filters.
//
//  BM_G2PPhonemize               G2PModel::phonemize over eight English words on the tiny
//                                bundles of the test fixtures (each letter read as its own
//                                phoneme) vs the same encoder and decoder predictions made
//                                bare on inputs prepared beforehand.
//  BM_MultilingualG2PPhonemize   MultilingualG2PModel::phonemize over eight French words on
//                                the tiny bundles (the decoder echoes the tagged input bytes)
//                                vs the same predictions made bare.
//  BM_PostProcessing60s          applyTtsPostProcessing (rumble, −6 dB de-ess, smoothing) over
//                                one minute of 24 kHz audio vs three plain gain passes over
//                                the same samples.
//
// Counters: `wordsPerSecond` and `baselineWordsPerSecond`; `outsideModelsShare`, the share of
// phonemize's time not spent in the predictions the baseline makes (aim: under 0.2);
// `fractionOfAudio`, the post-processing time over the audio's duration (aim: under 0.001);
// `timeVsBaseline` everywhere.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLModelConfiguration.hpp"
#include "coreml/MLMultiArray.hpp"
#include "sonwright/tts/g2p/G2PModel.hpp"
#include "sonwright/tts/g2p/MultilingualG2PModel.hpp"
#include "sonwright/tts/shared/AudioPostProcessor.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/TinyG2PBundles.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using coreml::MLDictionaryFeatureProvider;
using coreml::MLModel;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Plain lowercase a–z only: the bare road computes ids as `c - 'a' + 4` and the test vocabulary
// holds no other graphemes. Prepared inputs are matched to words by index, so the order must not
// change between preparation and the timed loop.
const std::vector<std::string> kEnglishWords{"quixotic", "synthesis", "phoneme", "lexicon",
                                             "zephyr",   "rhythm",    "onomatopoeia", "wrought"};
const std::vector<std::string> kFrenchWords{"bonjour", "grenouille", "chaussure", "oiseau",
                                            "aujourd", "feuille",    "papillon",  "fromage"};

// Letters a…z are graphemes and phonemes 4…29; 2 ends.
constexpr std::int64_t kLetterTokens = 32;

// Writes two tables that are inverses of each other, so a decoder that repeats its input ids
// spells the word back. For i = 0 the entries are "a": 4 and "4": "a"; for i = 25 they are "z": 29
// and "29": "z". The separator goes before every entry but the first, which keeps the JSON free of
// a trailing comma.
std::string englishVocabulary() {
    std::string graphemes;
    std::string phonemes;
    for (int i = 0; i < 26; ++i) {
        const std::string letter(1, static_cast<char>('a' + i));
        const std::string id = std::to_string(i + 4);
        graphemes += (i ? ", \"" : "\"") + letter + "\": " + id;
        phonemes += (i ? ", \"" : "\"") + id + "\": \"" + letter + "\"";
    }
    return "{\"grapheme_to_id\": {" + graphemes + "}, \"id_to_phoneme\": {" + phonemes + "}}";
}

// Copies the values into a fresh [1, n] array. The callers keep appending to one `tokens` vector,
// so each prefix needs its own copy to stay at its length.
std::shared_ptr<MLMultiArray> int32Row(const std::vector<std::int32_t>& values) {
    auto array = MLMultiArray::make({1, static_cast<std::int64_t>(values.size())}, MLMultiArrayDataType::int32);
    std::copy(values.begin(), values.end(), array->dataAs<std::int32_t>());
    return array;
}

std::shared_ptr<MLModel> loadOnCpu(const fs::path& bundle) {
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
    return MLModel::load(bundle, configuration);
}

// The cache root of the tiny bundles, read through the environment for the whole run.
struct TinyCache {
    // `root` has to stay the first member: the other two are initialised from its path, and
    // reverse destruction ends the environment override before the directory object goes away.
    testsupport::TemporaryDirectory root;
    testsupport::ScopedEnvironment environment{{"XDG_CACHE_HOME", root.path().string()}};
    // The same relative path is spelled out again where the vocabulary file is written; the two
    // must agree or the vocabulary lands away from the bundles.
    fs::path folder = root / "sonwright/Models/kokoro";

    TinyCache() {
        fs::create_directories(folder);
        testsupport::TinyG2PModel english(kLetterTokens, 30);
        // Covers ids 4 to 29, exactly the 26 letters of the vocabulary. The end token 2 is echoed
        // as well, so decoding stops where the input does.
        for (std::int64_t id = 4; id < 30; ++id) english.echo(id, id);
        english.echo(2, 2);
        testsupport::TinyG2PBundles::writeEnglish(folder, english);
        root.writeFile("sonwright/Models/kokoro/g2p_vocab.json", englishVocabulary());

        testsupport::TinyG2PModel multilingual(262, 259, sonwright::MultilingualG2PModel::eosTokenId);
        // Ids 3 to 258 are the byte values 0 to 255 shifted up by 3, the same shift the bare road
        // applies to its input bytes.
        for (std::int64_t id = 3; id < 259; ++id) multilingual.echo(id, id);
        multilingual.endRow(sonwright::MultilingualG2PModel::eosTokenId);
        testsupport::TinyG2PBundles::writeMultilingual(folder, multilingual);
    }
};

// Built on the first call and kept until the process exits, so both G2P benchmarks share one set
// of bundles. Each calls it before constructing its model, so the cache variable is already set by
// then.
TinyCache& tinyCache() {
    static TinyCache instance;
    return instance;
}

// The predictions phonemize makes for one word, on inputs prepared beforehand.
struct BareWord {
    MLDictionaryFeatureProvider encoderInputs;
    // One entry per decoder step, shortest prefix first.
    std::vector<MLDictionaryFeatureProvider> decoderInputs;
};

// Replays a fixed number of steps without feeding any output back: the decoder inputs already hold
// the hidden states and tokens from the preparation. The time is therefore that of the
// predictions, with no token choice or input building in it.
void runBare(const MLModel& encoder, const MLModel& decoder, const BareWord& word) {
    benchmark::DoNotOptimize(encoder.prediction(word.encoderInputs));
    for (const auto& inputs : word.decoderInputs) benchmark::DoNotOptimize(decoder.prediction(inputs));
}

// Both times are totals in seconds over the same `words`. With 1.25 s measured and 1.0 s baseline,
// the share outside the models is 0.25 / 1.25 = 0.2 and the ratio 1.25. Timing noise can make the
// share negative when the two are close.
void reportWords(benchmark::State& state, std::size_t words, double measured, double baseline) {
    state.counters["wordsPerSecond"] = static_cast<double>(words) / measured;
    state.counters["baselineWordsPerSecond"] = static_cast<double>(words) / baseline;
    state.counters["outsideModelsShare"] = (measured - baseline) / measured;
    state.counters["timeVsBaseline"] = measured / baseline;
}

template <typename Body>
double seconds(Body body) {
    const auto start = Clock::now();
    body();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_G2PPhonemize(benchmark::State& state) {
    auto& cache = tinyCache();
    sonwright::G2PModel model;
    model.ensureModelsAvailable();
    const auto encoder = loadOnCpu(cache.folder / "G2PEncoder.mlmodelc");
    const auto decoder = loadOnCpu(cache.folder / "G2PDecoder.mlmodelc");

    // The bare road: per word the encoder on its ids, then the decoder on every prefix it
    // reads (the word's letters, then the end token).
    std::vector<BareWord> bare;
    for (const auto& word : kEnglishWords) {
        // Start token 1, the letters, end token 2: "rhythm" becomes 1, 21, 11, 28, 23, 11, 16, 2.
        std::vector<std::int32_t> ids{1};
        for (char c : word) ids.push_back(c - 'a' + 4);
        ids.push_back(2);
        BareWord entry{MLDictionaryFeatureProvider{{"input_ids", int32Row(ids)}}, {}};
        // Computed once, untimed, and given to every decoder step of this word.
        const auto hidden = encoder->prediction(entry.encoderInputs)->multiArray("encoder_hidden_states");
        std::vector<std::int32_t> tokens{1};
        // A word of L letters takes L + 1 steps: "rhythm" gives seven prefixes, from the start
        // token alone to the start token plus all six letters, the last being the step that yields
        // the end.
        for (std::size_t n = 1; n <= word.size() + 1; ++n) {
            std::vector<std::int32_t> positions;
            // Positions start at 2, so a prefix of three tokens gets 2, 3, 4.
            for (std::size_t i = 0; i < n; ++i) positions.push_back(static_cast<std::int32_t>(i + 2));
            const auto size = static_cast<std::int64_t>(n);
            auto mask = MLMultiArray::make({1, size, size}, MLMultiArrayDataType::float32);
            for (std::int64_t r = 0; r < size; ++r) {
                // Row r may look at columns 0 to r; later ones get a large negative value. For n =
                // 3 the first row is 0, -10000, -10000 and the last is all zeros.
                for (std::int64_t c = 0; c < size; ++c) mask->dataAs<float>()[r * size + c] = c > r ? -10000.0f : 0.0f;
            }
            entry.decoderInputs.push_back(MLDictionaryFeatureProvider{{"decoder_input_ids", int32Row(tokens)},
                                                                      {"encoder_hidden_states", hidden},
                                                                      {"position_ids", int32Row(positions)},
                                                                      {"causal_mask", mask}});
            // `ids[0]` is the start token already in `tokens`, so step n appends `ids[n]`, the nth
            // letter. Nothing is appended after the last step, as no prefix follows it.
            if (n <= word.size()) tokens.push_back(ids[n]);
        }
        bare.push_back(std::move(entry));
    }

    for (const auto& word : kEnglishWords) model.phonemize(word);  // first-use tables and caches

    double measured = 0, baseline = 0;
    for (auto _ : state) {
        // The two roads alternate word by word, so a drift in machine speed falls on both totals
        // alike.
        for (std::size_t i = 0; i < bare.size(); ++i) {
            baseline += seconds([&] { runBare(*encoder, *decoder, bare[i]); });
            measured += seconds([&] { benchmark::DoNotOptimize(model.phonemize(kEnglishWords[i])); });
        }
    }
    // Checked outside the timed loop. If decoding stopped early, phonemize would make fewer
    // decoder calls than the baseline and the comparison would mean nothing.
    if (model.phonemize("rhythm") != std::vector<std::string>{"r", "h", "y", "t", "h", "m"}) {
        state.SkipWithError("the tiny English model did not read the word back");
    }
    reportWords(state, kEnglishWords.size() * state.iterations(), measured, baseline);
}

void BM_MultilingualG2PPhonemize(benchmark::State& state) {
    auto& cache = tinyCache();
    sonwright::MultilingualG2PModel model;
    model.ensureModelsAvailable();
    const auto encoder = loadOnCpu(cache.folder / "MultilingualG2PEncoder.mlmodelc");
    const auto decoder = loadOnCpu(cache.folder / "MultilingualG2PDecoder.mlmodelc");
    const std::string tag = sonwright::prefix(sonwright::MultilingualG2PLanguage::french);

    // The bare road: per word the encoder on the tagged bytes, then the decoder on every
    // prefix it reads (the echoed bytes, then the end).
    std::vector<BareWord> bare;
    for (const auto& word : kFrenchWords) {
        std::vector<std::int32_t> ids;
        // The unsigned type keeps bytes above 127 from turning into negative ids. The letter "o",
        // byte 111, becomes 114.
        for (unsigned char byte : tag + word) ids.push_back(byte + 3);
        // All ones, since a single unpadded word has nothing to hide; the encoder and every
        // decoder step share it.
        const auto mask = int32Row(std::vector<std::int32_t>(ids.size(), 1));
        BareWord entry{MLDictionaryFeatureProvider{{"input_ids", int32Row(ids)}, {"attention_mask", mask}}, {}};
        const auto hidden = encoder->prediction(entry.encoderInputs)->multiArray("last_hidden_state");
        std::vector<std::int32_t> tokens{0};
        for (std::size_t n = 1; n <= ids.size() + 1; ++n) {
            entry.decoderInputs.push_back(MLDictionaryFeatureProvider{
                {"decoder_input_ids", int32Row(tokens)}, {"encoder_hidden_states", hidden}, {"encoder_attention_mask", mask}});
            // Unlike the English ids, these carry no start token, so the token to append after
            // step n is `ids[n - 1]`.
            if (n <= ids.size()) tokens.push_back(ids[n - 1]);
        }
        bare.push_back(std::move(entry));
    }

    // An untimed pass, so that first-use costs stay out of `measured`.
    for (const auto& word : kFrenchWords) model.phonemize(word, sonwright::MultilingualG2PLanguage::french);

    double measured = 0, baseline = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < bare.size(); ++i) {
            baseline += seconds([&] { runBare(*encoder, *decoder, bare[i]); });
            measured += seconds([&] {
                benchmark::DoNotOptimize(model.phonemize(kFrenchWords[i], sonwright::MultilingualG2PLanguage::french));
            });
        }
    }
    const auto echoed = model.phonemize("oui", sonwright::MultilingualG2PLanguage::french);
    // The three letters of "oui" are only part of the nine elements; the rest come from the
    // language tag echoed in front of them. An empty result is caught first, before its size is
    // read.
    if (!echoed || echoed->size() != 9) state.SkipWithError("the tiny multilingual model did not echo the input");
    reportWords(state, kFrenchWords.size() * state.iterations(), measured, baseline);
}

void BM_PostProcessing60s(benchmark::State& state) {
    constexpr float rate = 24000.0f;
    constexpr double audioSeconds = 60.0;
    std::vector<float> speech(static_cast<std::size_t>(rate * audioSeconds));
    for (std::size_t i = 0; i < speech.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        // The 30 Hz and 7 kHz tones around the 180 Hz one give the rumble and de-ess stages
        // something to act on. The amplitudes add up to 0.55, so the signal stays within ±1.
        speech[i] = static_cast<float>(0.4 * std::sin(2 * M_PI * 180 * t) + 0.1 * std::sin(2 * M_PI * 7000 * t) +
                                       0.05 * std::sin(2 * M_PI * 30 * t));
    }
    std::vector<float> samples = speech;
    double measured = 0, baseline = 0;
    for (auto _ : state) {
        // Both roads change `samples` in place, so each starts from a fresh copy made outside its
        // timer; otherwise the filters would run on audio already scaled or filtered.
        samples = speech;
        baseline += seconds([&] {
            for (int pass = 0; pass < 3; ++pass) {
                for (float& sample : samples) sample *= 0.999f;
            }
            // Makes the compiler treat the written samples as observed, so the gain passes can't
            // be dropped as dead stores.
            benchmark::ClobberMemory();
        });
        samples = speech;
        measured += seconds([&] {
            sonwright::AudioPostProcessor::applyTtsPostProcessing(samples, rate, -6.0f, true);
            benchmark::ClobberMemory();
        });
    }
    const auto runs = static_cast<double>(state.iterations());
    // Mean time per run over the clip's length: 1.2 s in total over 20 runs is 0.06 s each, and
    // 0.06 / 60 = 0.001.
    state.counters["fractionOfAudio"] = measured / runs / audioSeconds;
    state.counters["baselineFractionOfAudio"] = baseline / runs / audioSeconds;
    state.counters["timeVsBaseline"] = measured / baseline;
}

}  // namespace

// The iteration count is fixed, here 300 × 8 = 2,400 words per road. The time the library prints
// covers both roads together, so the counters are the figures to read.
BENCHMARK(BM_G2PPhonemize)->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MultilingualG2PPhonemize)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostProcessing60s)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
