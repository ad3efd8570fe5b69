#pragma once
// The status pill as drawn: a dark capsule 64 high, as wide as its content, centred in the
// 520 × 112 window with room for its shadow (a wider window when the content needs it, so that
// no text is ever cut at the window's edge); an icon and the phase's content in a row.
//
//     listening   glowing coral dot · level bars · clock over a hint
//     waiting     coral dot · "Tryck igen för handsfree"
//     writing     spinner · "Skriver …"
//     done        sky check mark · the text (two lines at most, 360 wide)
//     problem     coral exclamation mark · the text (likewise)
//
// The drawing is split from the widget: layout() says where everything goes and draw()
// paints it with any QPainter, so render() makes the same image offscreen (the rendering
// modes write it to PNG files). The widget redraws on every change of its model, once a
// second for the clock (ticks anchored at the start of listening) and a few times a second
// for the spinner. Main thread only.

#include <QImage>
#include <QWidget>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Clock.hpp"
#include "tamberlo/core/HUDModel.hpp"

class QPainterPath;
class QTimer;
class QVariantAnimation;

namespace tamberlo {

class HUDView : public QWidget {
    Q_OBJECT

public:
    using Seconds = std::chrono::duration<double>;

    static constexpr double windowWidth = 520;
    static constexpr double windowHeight = 112;
    static constexpr double pillHeight = 64;
    static constexpr double outerPadding = 24;       // room for the shadow on every side
    static constexpr double horizontalPadding = 20;  // inside the capsule
    static constexpr double rowSpacing = 14;
    static constexpr double columnSpacing = 2;       // clock over hint
    static constexpr double waveformSlotWidth = 150;
    static constexpr double waveformSlotHeight = 30;
    static constexpr double dotSize = 12;
    static constexpr double spinnerSize = 16;
    static constexpr double symbolSize = 20;
    static constexpr double textMaximumWidth = 360;
    static constexpr int textMaximumLines = 2;
    // The capsule's shadow: black at 45 %, blur radius 18, 8 down; the dot's glow: coral at
    // 90 %, blur radius 6.
    static constexpr double shadowOpacity = 0.45;
    static constexpr double shadowRadius = 18;
    static constexpr double shadowOffset = 8;
    static constexpr double glowOpacity = 0.9;
    static constexpr double glowRadius = 6;
    static constexpr double borderOpacity = 0.14;

    // A change of phase cross-fades with an ease-out curve; new levels move there linearly.
    static constexpr int phaseTransitionMilliseconds = 180;
    static constexpr int levelTransitionMilliseconds = 80;

    static constexpr const char* waitingText = "Tryck igen för handsfree";
    static constexpr const char* writingText = "Skriver …";
    static constexpr const char* handsfreeHint = "Klicka på pingvinen eller tryck höger Alt eller Ctrl";
    static constexpr const char* holdHint = "Släpp när du är klar";

    enum class Icon { none, dot, spinner, checkmark, exclamationmark };

    // One line of text: where its box stands (its width is the line's), where its baseline
    // is, and how it is written. Digits of a clock take equal widths.
    struct Line {
        QString text;
        QFont font;
        QColor colour;
        QRectF frame;
        double baseline = 0;
        bool monospacedDigits = false;
    };

    struct Layout {
        QSizeF window{windowWidth, windowHeight};  // at least 520 × 112, wider for a wide pill
        QRectF pill;  // the capsule; empty when hidden
        Icon icon = Icon::none;
        QRectF iconFrame;
        std::optional<QRectF> waveformSlot;
        std::vector<Line> lines;
    };

    HUDView(HUDModel& model, std::shared_ptr<const platform::Clock> clock, QWidget* parent = nullptr);
    ~HUDView() override;

    // "m:ss" for elapsed seconds: truncated toward zero, negative as 0, minutes not wrapped.
    static std::string clock(double seconds);

    // The system font at a pixel size and weight.
    static QFont font(int size, QFont::Weight weight);

    // Where everything of `phase` goes in its window (`elapsed`: since `started`).
    static Layout layout(const HUDModel::Phase& phase, Seconds elapsed);

    // The capsule's outline, for shaping a window to it.
    static QPainterPath capsule(const QRectF& pill);

    // Draws the pill of `phase` into the window's area; `elapsed` drives the clock and the
    // spinner. Leaves the rest of the area as it is (the window is transparent).
    static void draw(QPainter& painter, const HUDModel::Phase& phase, const std::vector<float>& levels, Seconds elapsed);

    // The window's image at `now`: the layout's window (520 × 112 points unless the pill needs
    // more) at `scale` pixels per point, transparent around the pill.
    static QImage render(const HUDModel& model, platform::Clock::TimePoint now, double scale = 1);
    // The view at its own size: the capsule and the 24 points around it, 112 high.
    static QImage renderView(const HUDModel& model, platform::Clock::TimePoint now, double scale = 1);

    // The running transitions of the widget (for its tests).
    const QVariantAnimation& phaseTransition() const { return *phaseTransition_; }
    const QVariantAnimation& levelTransition() const { return *levelTransition_; }
    // The levels as drawn at this moment of the level transition.
    std::vector<float> shownLevels() const;

    // The layout of the phase shown now.
    Layout currentLayout() const;

    // Whatever the widget's size, each phase is drawn with its pill at the widget's centre: the
    // window can be the whole layout's window or just the pill.

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void phaseChanged();
    void levelsChanged();
    void scheduleTick();

    HUDModel& model_;
    std::shared_ptr<const platform::Clock> clock_;
    QTimer* tick_;
    HUDModel::Phase shownPhase_;
    HUDModel::Phase previousPhase_;
    QVariantAnimation* phaseTransition_;
    std::vector<float> fromLevels_;
    std::vector<float> toLevels_;
    QVariantAnimation* levelTransition_;
    HUDModel::Observation observation_;
};

}  // namespace tamberlo
