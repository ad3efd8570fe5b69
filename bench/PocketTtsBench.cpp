// Cost of the PocketTTS assets that need no model.
//
//  BM_TokenizerEncodeScaling   SentencePieceTokenizer::encode on English text with the trained
//                      test model (420 pieces, byte fallback). Each iteration encodes a 1 kB
//                      text 100 times and a 100 kB text once. Counters: `nsPerChar1k` and
//                      `nsPerChar100k` (time per input byte) and `vs_baseline` (100 kB time per
//                      byte over 1 kB time per byte: 1.0 is linear, a quadratic term shows as
//                      growth).
//  BM_VoiceLoad24Layers        PocketTtsConstantsLoader::loadVoice of a 24-layer S = 125 voice
//                      snapshot (24 MiB of caches). In the same iteration the baseline reads
//                      the same file whole into a std::vector<char> with std::ifstream.
//                      Counters: `MBps` (file megabytes per second through the loader),
//                      `baselineMBps` and `vs_baseline` (loader throughput over read throughput;
//                      aim ≥ 0.5).
//  BM_CloneKVCache24Layers     PocketTtsSynthesizer::cloneKVCacheState of a 24-layer cache (24 ×
//                      4 MiB) against memcpy of the same bytes into new buffers. Counter
//                      `timeVsBaseline` (aim ≤ 1.5).
//  BM_SnapshotKVCache24Layers  kvCacheStateFromSnapshot of a 24-layer S = 125 voice snapshot
//                      (the zero-filled caches with the snapshot at their start) against memcpy
//                      of the whole caches' bytes into new buffers. Counter `timeVsBaseline`
//                      (aim ≤ 1.5).
//  BM_ChunkProse10k            PocketTtsSynthesizer::chunkTextWithMetadata of 10,000 characters of
//                      the punctuated corpus (budget 385 tokens, preferred 50, voice position 126)
//                      against one encode of the same text, in alternating blocks. Counter
//                      `timeVsBaseline` (aim ≤ 10).
//  BM_ChunkUnpunctuated10k     The same text without its punctuation, one endless sentence cut at
//                      words: the worst case, recorded beside it.
//  BM_ExtractConditioningContiguous  PocketTtsVoiceCloner::extractConditioning of a [1, 125, 1024]
//                      half-precision encoder output laid out contiguously, against memcpy of
//                      the bytes it returns (125 × 1024 floats, 512 KB) into a new vector, the
//                      floor of any extraction. Counter `timeVsBaseline` (aim ≤ 2).
//  BM_ExtractConditioningStrided     The same output with padded rows (row stride 1088), as a
//                      runtime lays out aligned outputs, against the same memcpy. Counter
//                      `timeVsBaseline` (aim ≤ 2).
//  BM_ExtractConditioningTransposed  The same output stored transposed (row stride 1, element
//                      stride 125): the element gather, against the same memcpy. Recorded beside
//                      it.
//  BM_FrameHostTime            The frame generator over instant in-process models (one chunk of
//                      112 frames without end of speech): host time per frame. Counters
//                      `frameShareOf80ms` (per-frame time over the 80 ms a frame lasts; aim <
//                      0.01) and `timeVsBaseline` (over the same three model calls per frame on
//                      prepared inputs, in alternating blocks).
//  BM_EnqueueToFirstFrame      A session over the same models: time from enqueue() to the first
//                      frame, against what a chunk cannot avoid: a copy of the voice cache (4 MiB,
//                      into memory already touched), one conditioning call per token and one frame's
//                      three model calls on prepared inputs. Counters `msToFirstFrame` and
//                      `timeVsBaseline`.
//  BM_StateReset24Layers       PocketTtsStateEngine::reset(with:) of a 24-layer snapshot into a
//                      compiled stateful model's state (48 buffers of 1 MiB) against memcpy of
//                      the same 48 MiB into 48 buffers made once. Counter `timeVsBaseline`
//                      (aim ≤ 1.5).
//  BM_StateFp16Snapshot24Layers  PocketTtsStateEngine::fp16Snapshot of a 24-layer S = 125 voice
//                      snapshot against memcpy of its source floats (24 MiB) into new buffers.
//                      Counter `timeVsBaseline` (aim ≤ 2).
//  BM_Reproject                PocketTtsVoiceCloner::reproject of 125 rows against the two bare
//                      cblas_sgemm calls of the same sizes into buffers made once. Counter
//                      `timeVsBaseline` (aim ≤ 1.2).

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "PairedTimes.hpp"
#include "sonwright/tts/pockettts/PocketTtsConstantsLoader.hpp"
#include "sonwright/tts/pockettts/PocketTtsLanguage.hpp"
#include "sonwright/tts/pockettts/PocketTtsSynthesizer.hpp"
#include "sonwright/tts/pockettts/PocketTtsVoiceData.hpp"
#include <cblas.h>

#include <cstring>
#include <memory>

#include "coreml/MLMultiArray.hpp"
#include "sonwright/tts/pockettts/PocketTtsFrameStream.hpp"
#include "sonwright/tts/pockettts/PocketTtsSession.hpp"
#include "sonwright/tts/pockettts/PocketTtsStateEngine.hpp"
#include "sonwright/tts/pockettts/PocketTtsVoiceCloner.hpp"
#include "sonwright/tts/pockettts/TinyPocketStateModel.hpp"
#include "sonwright/tts/pockettts/TinyPocketTtsModels.hpp"
#include "sonwright/tts/pockettts/SentencePieceTokenizer.hpp"
#include "support/ProtobufWriter.hpp"
#include "support/SafetensorsWriter.hpp"
#include "support/TemporaryDirectory.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using sonwright::PocketTtsConstantsLoader;
using sonwright::SentencePieceTokenizer;

double seconds(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); }

// Corpus lines repeated until `size` bytes, cut at a space.
std::string englishText(const std::string& corpus, std::size_t size) {
    std::string text;
    while (text.size() < size) {
        for (char c : corpus) text += c == '\n' ? ' ' : c;
    }
    text.resize(size);
    return text;
}

void BM_TokenizerEncodeScaling(benchmark::State& state) {
    const std::string model = testsupport::readFile(POCKETTTS_BENCH_DATA_DIR "/unigram-byte-fallback.model");
    const std::string corpus = testsupport::readFile(POCKETTTS_BENCH_DATA_DIR "/tokenizer-corpus.txt");
    const SentencePieceTokenizer tokenizer(testsupport::bytesOf(model));
    const std::string small = englishText(corpus, 1000);
    const std::string large = englishText(corpus, 100000);
    double smallSeconds = 0.0;
    double largeSeconds = 0.0;
    for (auto _ : state) {
        const auto start = Clock::now();
        for (int i = 0; i < 100; ++i) benchmark::DoNotOptimize(tokenizer.encode(small));
        const auto middle = Clock::now();
        benchmark::DoNotOptimize(tokenizer.encode(large));
        const auto end = Clock::now();
        smallSeconds += seconds(start, middle);
        largeSeconds += seconds(middle, end);
    }
    const double iterations = static_cast<double>(state.iterations());
    const double perCharSmall = smallSeconds / iterations / (100.0 * static_cast<double>(small.size()));
    const double perCharLarge = largeSeconds / iterations / static_cast<double>(large.size());
    state.counters["nsPerChar1k"] = perCharSmall * 1e9;
    state.counters["nsPerChar100k"] = perCharLarge * 1e9;
    state.counters["vs_baseline"] = perCharSmall > 0.0 ? perCharLarge / perCharSmall : 0.0;
}

void BM_VoiceLoad24Layers(benchmark::State& state) {
    const testsupport::TemporaryDirectory directory;
    const auto file = directory.writeFile("english/constants_bin/alba.safetensors",
                                          testsupport::SafetensorsWriter().pocketTtsVoice(24, 125).data());
    const auto megabytes = static_cast<double>(std::filesystem::file_size(file)) / 1e6;
    double loadSeconds = 0.0;
    double readSeconds = 0.0;
    for (auto _ : state) {
        const auto start = Clock::now();
        {
            std::ifstream in(file, std::ios::binary);
            std::vector<char> bytes(std::filesystem::file_size(file));
            in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            benchmark::DoNotOptimize(bytes.data());
        }
        const auto middle = Clock::now();
        benchmark::DoNotOptimize(PocketTtsConstantsLoader::loadVoice("alba", directory / "english"));
        const auto end = Clock::now();
        readSeconds += seconds(start, middle);
        loadSeconds += seconds(middle, end);
    }
    const double iterations = static_cast<double>(state.iterations());
    const double loadRate = loadSeconds > 0.0 ? megabytes * iterations / loadSeconds : 0.0;
    const double readRate = readSeconds > 0.0 ? megabytes * iterations / readSeconds : 0.0;
    state.counters["MBps"] = loadRate;
    state.counters["baselineMBps"] = readRate;
    state.counters["vs_baseline"] = readRate > 0.0 ? loadRate / readRate : 0.0;
}

void chunkAgainstEncode(benchmark::State& state, bool punctuated) {
    const std::string model = testsupport::readFile(POCKETTTS_BENCH_DATA_DIR "/unigram-byte-fallback.model");
    const std::string corpus = testsupport::readFile(POCKETTTS_BENCH_DATA_DIR "/tokenizer-corpus.txt");
    const SentencePieceTokenizer tokenizer(testsupport::bytesOf(model));
    std::string text = englishText(corpus, 10000);
    if (!punctuated) std::erase_if(text, [](char c) { return c == '.' || c == ',' || c == '?' || c == '!' || c == ';'; });
    constexpr int position = 126;  // a cloned voice of 125 frames
    const int maxTokens = sonwright::PocketTtsSynthesizer::effectiveMaxTokensPerChunk(512, position);
    std::size_t chunks = 0;
    for (auto _ : state) {
        const benchsupport::PairedTimes times(
            3, 2,
            [&](int) {
                const auto made = sonwright::PocketTtsSynthesizer::chunkTextWithMetadata(
                    text, tokenizer, maxTokens, 50, position, sonwright::PocketTtsLanguage::english);
                chunks = made.size();
            },
            [&](int) { benchmark::DoNotOptimize(tokenizer.encode(text)); });
        times.report(state);
    }
    state.counters["chunks"] = static_cast<double>(chunks);
}

// memcpy of every layer of `sources` into buffers allocated for the purpose, all alive at
// once as the layers of a cache are (freeing each before the next would let the allocator
// hand the same warm memory back every time).
void copyIntoNewBuffers(const std::vector<std::vector<float>>& sources) {
    std::vector<std::unique_ptr<float[]>> copies;
    copies.reserve(sources.size());
    for (const auto& source : sources) {
        copies.emplace_back(new float[source.size()]);
        std::memcpy(copies.back().get(), source.data(), source.size() * sizeof(float));
    }
    benchmark::DoNotOptimize(copies.data());
}

constexpr std::size_t floatsPerLayer = 2 * 512 * 1024;

void BM_CloneKVCache24Layers(benchmark::State& state) {
    const auto cache = sonwright::PocketTtsSynthesizer::emptyKVCacheState(24, false);
    const std::vector<std::vector<float>> sources(24, std::vector<float>(floatsPerLayer, 1.0F));
    for (auto _ : state) {
        const benchsupport::PairedTimes times(
            3, 1, [&](int) { benchmark::DoNotOptimize(sonwright::PocketTtsSynthesizer::cloneKVCacheState(cache)); },
            [&](int) { copyIntoNewBuffers(sources); });
        times.report(state);
    }
}

void BM_SnapshotKVCache24Layers(benchmark::State& state) {
    sonwright::PocketTtsVoiceCacheSnapshot snapshot;
    snapshot.cacheSeqLen = 125;
    for (int layer = 0; layer < 24; ++layer) snapshot.layers.push_back({std::vector<float>(125 * 2048, 0.5F), 125});
    const std::vector<std::vector<float>> sources(24, std::vector<float>(floatsPerLayer, 1.0F));
    for (auto _ : state) {
        const benchsupport::PairedTimes times(
            3, 1,
            [&](int) { benchmark::DoNotOptimize(sonwright::PocketTtsSynthesizer::kvCacheStateFromSnapshot(snapshot, 24, false)); },
            [&](int) { copyIntoNewBuffers(sources); });
        times.report(state);
    }
}

void BM_StateReset24Layers(benchmark::State& state) {
    using Engine = sonwright::PocketTtsStateEngine;
    testsupport::TemporaryDirectory folder;
    Engine engine(sonwright::tinymodels::loadStateModels(
                      sonwright::tinymodels::writeStateModel(folder.path(), 24, true)),
                  24);
    Engine::Fp16Snapshot snapshot;
    snapshot.position = 125;
    for (int layer = 0; layer < 24; ++layer) {
        snapshot.kBuffers.emplace_back(Engine::bufferCount, std::uint16_t{0x3C00});
        snapshot.vBuffers.emplace_back(Engine::bufferCount, std::uint16_t{0x3800});
    }
    std::vector<std::vector<std::uint16_t>> destinations(48, std::vector<std::uint16_t>(Engine::bufferCount, 1));
    for (auto _ : state) {
        const benchsupport::PairedTimes times(
            3, 1, [&](int) { engine.reset(snapshot); },
            [&](int) {
                for (std::size_t i = 0; i < destinations.size(); ++i) {
                    const auto& source = i % 2 == 0 ? snapshot.kBuffers[i / 2] : snapshot.vBuffers[i / 2];
                    std::memcpy(destinations[i].data(), source.data(), source.size() * sizeof(std::uint16_t));
                }
                benchmark::DoNotOptimize(destinations.data());
            });
        times.report(state);
    }
}

void BM_StateFp16Snapshot24Layers(benchmark::State& state) {
    sonwright::PocketTtsVoiceCacheSnapshot snapshot;
    snapshot.cacheSeqLen = 125;
    std::vector<std::vector<float>> sources;
    for (int layer = 0; layer < 24; ++layer) {
        snapshot.layers.push_back({std::vector<float>(125 * 2048, 0.5F), 125});
        sources.push_back(snapshot.layers.back().cache);
    }
    for (auto _ : state) {
        const benchsupport::PairedTimes times(
            3, 1, [&](int) { benchmark::DoNotOptimize(sonwright::PocketTtsStateEngine::fp16Snapshot(snapshot, 24)); },
            [&](int) { copyIntoNewBuffers(sources); });
        times.report(state);
    }
}

enum class Layout { contiguous, paddedRows, transposed };

// A [1, 125, 1024] half-precision output in `layout`.
std::shared_ptr<coreml::MLMultiArray> encoderOutput(Layout layout) {
    const coreml::MLMultiArray::Shape shape = {1, 125, 1024};
    const auto half = coreml::MLMultiArrayDataType::float16;
    auto array = layout == Layout::contiguous   ? coreml::MLMultiArray::make(shape, half)
                 : layout == Layout::paddedRows ? coreml::MLMultiArray::make(shape, half, {125 * 1088, 1088, 1})
                                                : coreml::MLMultiArray::make(shape, half, {125 * 1024, 1, 125});
    auto* bits = reinterpret_cast<std::uint16_t*>(array->dataAs<coreml::Float16>());
    for (std::int64_t i = 0; i < array->storageCount(); ++i) bits[i] = static_cast<std::uint16_t>(0x3C00 + i % 1024);
    return array;
}

void extractAgainstMemcpy(benchmark::State& state, Layout layout) {
    const auto array = encoderOutput(layout);
    const std::vector<float> rows(125 * 1024, 0.5F);
    for (auto _ : state) {
        const benchsupport::PairedTimes times(
            5, 50,
            [&](int) { benchmark::DoNotOptimize(sonwright::PocketTtsVoiceCloner::extractConditioning(*array, 125, 1024)); },
            [&](int) {
                std::vector<float> copy(rows.size());
                std::memcpy(copy.data(), rows.data(), rows.size() * sizeof(float));
                benchmark::DoNotOptimize(copy.data());
            });
        times.report(state);
    }
}

void BM_ExtractConditioningContiguous(benchmark::State& state) { extractAgainstMemcpy(state, Layout::contiguous); }
void BM_ExtractConditioningStrided(benchmark::State& state) { extractAgainstMemcpy(state, Layout::paddedRows); }
void BM_ExtractConditioningTransposed(benchmark::State& state) { extractAgainstMemcpy(state, Layout::transposed); }

void BM_Reproject(benchmark::State& state) {
    const auto values = [](std::size_t count, float scale) {
        std::vector<float> v(count);
        for (std::size_t i = 0; i < count; ++i) v[i] = scale * static_cast<float>(i % 61) / 61.0F;
        return v;
    };
    const auto rows = values(125 * 1024, 1.0F);
    const sonwright::PocketTtsVoiceCloner::SpeakerProjection projection(values(32768, 0.01F), values(32768, 0.02F));
    std::vector<float> latent(125 * 32);
    std::vector<float> result(125 * 1024);
    for (auto _ : state) {
        const benchsupport::PairedTimes times(
            5, 20,
            [&](int) { benchmark::DoNotOptimize(sonwright::PocketTtsVoiceCloner::reproject(rows, 125, projection)); },
            [&](int) {
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, 125, 32, 1024, 1.0F, rows.data(), 1024,
                            projection.encoderRecoverPinv.data(), 32, 0.0F, latent.data(), 32);
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, 125, 1024, 32, 1.0F, latent.data(), 32,
                            projection.targetProj.data(), 32, 0.0F, result.data(), 1024);
                benchmark::DoNotOptimize(result.data());
            });
        times.report(state);
    }
}

const std::string frameText = "this sentence has well over four words";

// The three model calls of one frame on prepared inputs.
struct BareFrameCalls {
    sonwright::tinymodels::TinyModels& models;
    std::shared_ptr<coreml::MLModel> step = models.step();
    std::shared_ptr<coreml::MLModel> flow = models.flowDecoder();
    std::shared_ptr<coreml::MLModel> mimi = sonwright::tinymodels::TinyModels::mimi();
    coreml::MLDictionaryFeatureProvider stepInputs{
        {"sequence", coreml::MLFeatureValue(testsupport::arrayOf({1, 1, 32}, std::vector<double>(32, 0.1)))},
        {"bos_emb", coreml::MLFeatureValue(testsupport::arrayOf({32}, std::vector<double>(32, 0.1)))},
        {"cache0", coreml::MLFeatureValue(coreml::MLMultiArray::make({2, 1, 512, 16, 64}, coreml::MLMultiArrayDataType::float32))},
        {"position0", coreml::MLFeatureValue(testsupport::arrayOf({1}, {3}))}};
    coreml::MLDictionaryFeatureProvider flowInputs{
        {"transformer_out", coreml::MLFeatureValue(testsupport::arrayOf({1, 1024}, std::vector<double>(1024, 0.1)))},
        {"latent_init", coreml::MLFeatureValue(testsupport::arrayOf({1, 32}, std::vector<double>(32, 0.1)))}};
    coreml::MLDictionaryFeatureProvider mimiInputs{
        {"latent", coreml::MLFeatureValue(testsupport::arrayOf({1, 32}, std::vector<double>(32, 0.1)))}};

    void run() const {
        benchmark::DoNotOptimize(step->prediction(stepInputs));
        benchmark::DoNotOptimize(flow->prediction(flowInputs));
        benchmark::DoNotOptimize(mimi->prediction(mimiInputs));
    }
};

void BM_FrameHostTime(benchmark::State& state) {
    sonwright::tinymodels::TinyModels models;
    const BareFrameCalls bare{models};
    int frames = 0;
    for (auto _ : state) {
        const benchsupport::PairedTimes times(
            3, 1,
            [&](int) {
                auto stream = sonwright::PocketTtsSynthesizer::makeStream(models.generator({frameText}));
                frames = 0;
                while (stream.next()) ++frames;
            },
            [&](int) {
                for (int i = 0; i < frames; ++i) bare.run();
            });
        const double perFrame = times.measured / std::max(frames, 1);
        state.counters["frameShareOf80ms"] = perFrame / 0.080;
        times.report(state);
    }
    state.counters["frames"] = frames;
}

void BM_EnqueueToFirstFrame(benchmark::State& state) {
    sonwright::tinymodels::TinyModels models;
    const BareFrameCalls bare{models};
    const auto setup = models.session();
    const auto tokens = setup.constants->tokenizer
                            .encode(sonwright::PocketTtsSynthesizer::normalizeText(frameText, false,
                                                                                   sonwright::PocketTtsLanguage::english)
                                        .text)
                            .size();
    const auto cond = models.conditioner();
    const coreml::MLDictionaryFeatureProvider condInputs{
        {"conditioning", coreml::MLFeatureValue(testsupport::arrayOf({1, 1, 1024}, std::vector<double>(1024, 0.1)))},
        {"cache0", coreml::MLFeatureValue(coreml::MLMultiArray::make({2, 1, 512, 16, 64}, coreml::MLMultiArrayDataType::float32))},
        {"position0", coreml::MLFeatureValue(testsupport::arrayOf({1}, {3}))}};
    const std::vector<float> voiceCache(2 * 512 * 1024, 0.5F);
    std::vector<float> cacheCopy(voiceCache.size());  // warm memory: first touches are not the point
    for (auto _ : state) {
        double measured = 0, baseline = 0;
        constexpr int rounds = 5;
        for (int round = 0; round < rounds; ++round) {
            auto session = sonwright::PocketTtsSession::make(models.session());
            session->start();
            auto stream = session->frames();
            const auto start = Clock::now();
            session->enqueue(frameText);
            stream.next();
            measured += seconds(start, Clock::now()) / rounds;
            stream.close();

            const auto bareStart = Clock::now();
            std::memcpy(cacheCopy.data(), voiceCache.data(), voiceCache.size() * sizeof(float));
            benchmark::DoNotOptimize(cacheCopy.data());
            for (std::size_t t = 0; t < tokens; ++t) benchmark::DoNotOptimize(cond->prediction(condInputs));
            bare.run();
            baseline += seconds(bareStart, Clock::now()) / rounds;
        }
        state.counters["msToFirstFrame"] = measured * 1e3;
        state.counters["timeVsBaseline"] = measured / baseline;
    }
}

void BM_ChunkProse10k(benchmark::State& state) { chunkAgainstEncode(state, true); }
void BM_ChunkUnpunctuated10k(benchmark::State& state) { chunkAgainstEncode(state, false); }

}  // namespace

BENCHMARK(BM_CloneKVCache24Layers)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SnapshotKVCache24Layers)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StateReset24Layers)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StateFp16Snapshot24Layers)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ChunkProse10k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ChunkUnpunctuated10k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ExtractConditioningContiguous)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ExtractConditioningStrided)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ExtractConditioningTransposed)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Reproject)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FrameHostTime)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EnqueueToFirstFrame)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TokenizerEncodeScaling)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VoiceLoad24Layers)->MinTime(2.0)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
