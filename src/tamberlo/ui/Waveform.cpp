/*
 * Turns the levels into a centred row of bars and paints them as rounded rectangles, taking each
 * bar's height and opacity from the same level.
 */
#include "tamberlo/ui/Waveform.hpp"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

#include "tamberlo/ui/Brand.hpp"

namespace tamberlo {

double Waveform::width() const {
    // An empty row would otherwise come out 3 narrower than nothing, from its minus one gap.
    if (levels.empty()) return 0;
    const auto count = static_cast<double>(levels.size());
    // One gap fewer than bars: two levels give 2 × 2.5 + 3 = 8.
    return count * barWidth + (count - 1) * spacing;
}

double Waveform::barHeight(float level) { return std::max(static_cast<double>(level) * maximumHeight, minimumHeight); }

double Waveform::opacity(float level) { return 0.55 + 0.45 * static_cast<double>(level); }

std::vector<QRectF> Waveform::bars(const QRectF& slot) const {
    std::vector<QRectF> result;
    result.reserve(levels.size());
    double x = slot.center().x() - width() / 2;
    for (const float level : levels) {
        const double height = barHeight(level);
        result.emplace_back(x, slot.center().y() - height / 2, barWidth, height);
        x += barWidth + spacing;
    }
    return result;
}

void Waveform::draw(QPainter& painter, const QRectF& slot) const {
    painter.save();
    painter.setPen(Qt::NoPen);
    const auto rects = bars(slot);
    for (std::size_t i = 0; i < rects.size(); ++i) {
        QColor colour = Brand::coral();
        // Levels are not limited beforehand: 1.2 gives 1.09, brought down to 1 here, while its bar
        // still grows to 36.
        colour.setAlphaF(static_cast<float>(std::clamp(opacity(levels[i]), 0.0, 1.0)));
        painter.setBrush(colour);
        painter.drawRoundedRect(rects[i], barWidth / 2, barWidth / 2);
    }
    painter.restore();
}

}  // namespace tamberlo
