// The recorder's work on the audio thread for one buffer: conversion of 1,024 frames of
// 48 kHz stereo to 16 kHz mono, plus the level. Reported as the share of a buffer's duration
// it takes (load) and as a ratio against a baseline measured in the same run: the same
// buffers only mixed down and summed, without resampling.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "tamberlo/core/MonoResampler.hpp"
#include "tamberlo/core/Recorder.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double inputRate = 48000;
constexpr unsigned channels = 2;
constexpr std::size_t frames = tamberlo::Recorder::framesPerBuffer;
constexpr int buffers = 2000;  // about 43 seconds of audio

std::vector<float> speechLikeBuffer(std::size_t index) {
    std::mt19937 random(static_cast<unsigned>(index));
    std::normal_distribution<float> noise(0, 0.02f);
    std::vector<float> out(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(index * frames + i) / inputRate;
        const float value = 0.2f * static_cast<float>(std::sin(2 * std::numbers::pi * 180 * t)) + noise(random);
        for (unsigned c = 0; c < channels; ++c) out[i * channels + c] = value;
    }
    return out;
}

const std::vector<std::vector<float>>& input() {
    static const auto all = [] {
        std::vector<std::vector<float>> out;
        for (int i = 0; i < 16; ++i) out.push_back(speechLikeBuffer(static_cast<std::size_t>(i)));
        return out;
    }();
    return all;
}

double baselineSeconds() {
    std::vector<float> mono(frames);
    const auto started = Clock::now();
    for (int b = 0; b < buffers; ++b) {
        const auto& buffer = input()[static_cast<std::size_t>(b) % input().size()];
        for (std::size_t i = 0; i < frames; ++i) mono[i] = (buffer[2 * i] + buffer[2 * i + 1]) * 0.5f;
        benchmark::DoNotOptimize(tamberlo::Recorder::level(mono));
    }
    return std::chrono::duration<double>(Clock::now() - started).count();
}

void RecorderBufferConversion(benchmark::State& state) {
    double converted = 0, baseline = 0;
    for (auto _ : state) {
        auto converter = tamberlo::MonoResampler::create(inputRate, channels, 16000);
        const auto started = Clock::now();
        for (int b = 0; b < buffers; ++b) {
            const auto& buffer = input()[static_cast<std::size_t>(b) % input().size()];
            auto chunk = converter->process(buffer.data(), frames);
            benchmark::DoNotOptimize(tamberlo::Recorder::level(*chunk));
        }
        converted += std::chrono::duration<double>(Clock::now() - started).count();
        baseline += baselineSeconds();
    }
    const double audioSeconds = static_cast<double>(state.iterations()) * buffers * frames / inputRate;
    state.counters["load"] = converted / audioSeconds;  // share of one core while recording
    state.counters["vs_mixdown"] = converted / baseline;
}
BENCHMARK(RecorderBufferConversion)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
