#pragma once
// The pill's level meter: one coral bar per level, oldest at the left, each 2.5 wide and
// max(level × 30, 3) high, centred on the row's middle, 3 apart, more opaque the louder.

#include <QRectF>

#include <vector>

class QPainter;

namespace tamberlo {

struct Waveform {
    static constexpr double barWidth = 2.5;
    static constexpr double spacing = 3;
    static constexpr double maximumHeight = 30;
    static constexpr double minimumHeight = 3;

    std::vector<float> levels;

    // The row's width: 32 levels make 173.
    double width() const;
    // A bar's height and opacity for `level`.
    static double barHeight(float level);
    static double opacity(float level);
    // The bars, centred in `slot` (the row may reach beyond a narrower slot).
    std::vector<QRectF> bars(const QRectF& slot) const;
    void draw(QPainter& painter, const QRectF& slot) const;
};

}  // namespace tamberlo
