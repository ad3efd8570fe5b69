// One display frame of the floating penguin while it listens (headphones, sound waves, the
// pulsing badge, glowing cups and microphone), built and painted into a 196 × 216 pixel image
// as the window does 60 times a second. Reported as the share of a 60 Hz frame it takes (load)
// and as a ratio against a baseline measured in the same run: the same frame without its
// shadows and glows, which are the blurred, costly part.

#include <benchmark/benchmark.h>

#include <QImage>
#include <QPainter>

#include <chrono>

#include "tamberlo/ui/PenguinDrawing.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tamberlo::PenguinDrawing;
constexpr int frames = 200;

PenguinDrawing::Pose listening(int frame) {
    PenguinDrawing::Pose pose;
    pose.variant = PenguinDrawing::Variant::headphones;
    pose.mood = PenguinDrawing::Mood::listening;
    pose.peak = 0.6;
    pose.figurePeak = 0.6;
    pose.time = 1000 + frame / 60.0;
    return pose;
}

double paintSeconds(bool withShadows) {
    QImage image(196, 216, QImage::Format_ARGB32_Premultiplied);
    const auto started = Clock::now();
    for (int f = 0; f < frames; ++f) {
        tamberlo::DisplayList list = PenguinDrawing::view(listening(f));
        if (!withShadows) {
            for (auto& shape : list) shape.shadow.reset();
        }
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.translate(98, 108);
        tamberlo::paint(painter, list);
    }
    benchmark::DoNotOptimize(image.constBits());
    return std::chrono::duration<double>(Clock::now() - started).count();
}

void PenguinListeningFrame(benchmark::State& state) {
    double full = 0, baseline = 0;
    for (auto _ : state) {
        full += paintSeconds(true);
        baseline += paintSeconds(false);
    }
    const double iterations = double(state.iterations());
    state.counters["frame_ms"] = full / iterations / frames * 1000.0;
    state.counters["load"] = full / iterations / frames * 60.0;
    state.counters["ratio_vs_no_shadows"] = full / baseline;
}
BENCHMARK(PenguinListeningFrame)->Unit(benchmark::kMillisecond);

}  // namespace
