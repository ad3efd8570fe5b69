// One display frame of the status pill while it cross-fades from listening to writing (as it
// does at every release of the key, 60 times a second for 0.18 s), painted into a 520 × 112
// image on the main thread, where the next press waits for it. Reported as the frame's time and
// as a ratio against a baseline measured in the same run: a steady frame that draws the same
// pill twice, as much drawing without a change of size. The pills' shadows are blurred once per
// pill size, not once per frame.

#include <benchmark/benchmark.h>

#include <QImage>
#include <QPainter>

#include <chrono>

#include "tamberlo/ui/HUDView.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tamberlo::HUDModel;
using tamberlo::HUDView;
constexpr int frames = 120;

double paintSeconds(const HUDModel::Phase& from, const HUDModel::Phase& to) {
    QImage image(static_cast<int>(HUDView::windowWidth), static_cast<int>(HUDView::windowHeight),
                 QImage::Format_ARGB32_Premultiplied);
    const std::vector<float> levels(32, 0.4f);
    const auto started = Clock::now();
    for (int f = 0; f < frames; ++f) {
        const double progress = (f % 11) / 10.0;
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setOpacity(1 - progress);
        HUDView::draw(painter, from, levels, HUDView::Seconds(2.0));
        painter.setOpacity(progress);
        HUDView::draw(painter, to, levels, HUDView::Seconds(2.0));
    }
    benchmark::DoNotOptimize(image.constBits());
    return std::chrono::duration<double>(Clock::now() - started).count();
}

void PillCrossFadeFrame(benchmark::State& state) {
    double crossFade = 0, steady = 0;
    for (auto _ : state) {
        crossFade += paintSeconds(HUDModel::Listening{false}, HUDModel::Writing{});
        steady += paintSeconds(HUDModel::Writing{}, HUDModel::Writing{});
    }
    const double iterations = double(state.iterations());
    state.counters["frame_ms"] = crossFade / iterations / frames * 1000.0;
    state.counters["ratio_vs_steady"] = crossFade / steady;
}
BENCHMARK(PillCrossFadeFrame)->Unit(benchmark::kMillisecond);

}  // namespace
