#pragma once
// The program's mascot as a widget: the penguin drawing for the current state of a HUDModel,
// with hover, blinking, the tooltip and the animations.
//
// The penguin's box is 136 × 156 points; `padding` adds room on every side, into which the glow,
// shadows and hover growth may reach (a widget cannot paint outside itself). Hover counts inside
// the box only. Mouse presses and moves are left to the parent (the floating figure handles
// clicks and drags).
//
// Timers run only while something moves: a display-frame timer while the sound waves or the
// pulsing badge are shown (listening), the typing dots' 0.35 s beat while writing, and the short
// hover, level and blink animations. The 4.2 s blink timer runs while the view is shown.
// Main thread only; the model must outlive the view and change on the main thread only.

#include <QTimer>
#include <QVariantAnimation>
#include <QRegion>
#include <QWidget>

#include <memory>

#include "platform/Clock.hpp"
#include "tamberlo/core/HUDModel.hpp"
#include "tamberlo/ui/PenguinDrawing.hpp"

namespace tamberlo {

class PenguinView : public QWidget {
    Q_OBJECT

public:
    using Variant = PenguinDrawing::Variant;
    using Mood = PenguinDrawing::Mood;

    static constexpr int blinkInterval = 4200;  // ms
    static constexpr int blinkDuration = 130;   // ms the eyes stay shut
    static constexpr int frameInterval = 16;    // ms between display frames while waves or pulse show

    // `clock` (for the waves, the pulse and the typing dots) defaults to the system clock and must
    // outlive the view.
    PenguinView(HUDModel& model, Variant variant, bool iconStyle, int padding = 0, QWidget* parent = nullptr,
                const platform::Clock* clock = nullptr);
    ~PenguinView() override;

    Variant variant() const { return variant_; }
    bool iconStyle() const { return iconStyle_; }
    bool hover() const { return hover_; }
    bool blink() const { return blink_; }
    Mood mood() const;
    QColor accent() const;
    // The penguin's box within the widget.
    QRect penguinRect() const;

    // The drawing's inputs at this moment (animations included).
    PenguinDrawing::Pose pose() const;

    // Whether a frame or typing timer or an animation is running (a blink timer aside).
    bool isAnimating() const;
    bool isBlinkTimerActive() const { return blinkTimer_.isActive(); }

    // One tick of the blink timer: shuts the eyes when idle and opens them 0.13 s later.
    void blinkTick();

    // Shapes the view's window to what the penguin draws (its pixels at least half opaque),
    // for a desktop without a compositor, where transparency shows as black; off: unshaped.
    void setShapedToDrawing(bool shaped);
    bool isShapedToDrawing() const { return shapedToDrawing_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void modelChanged();
    void setHover(bool hover);
    void updateTimers();
    void scheduleTypingBeat();
    void animate(QVariantAnimation& animation, double& value, double to, int durationMs);

    // Read only while the observation is active: once the model is gone the penguin rests.
    HUDModel* model_;
    HUDModel::Observation observation_;
    Variant variant_;
    bool iconStyle_;
    int padding_;
    const platform::Clock* clock_;
    std::unique_ptr<platform::Clock> ownClock_;

    bool shapedToDrawing_ = false;
    QRegion outline_;  // the window's shape last set, in window coordinates

    bool hover_ = false;
    bool blink_ = false;
    double peak_ = 0;  // L, 0 without levels
    double figurePeak_ = 0;
    double hoverScale_ = 1;
    double eyeOpening_ = 1;

    QTimer frameTimer_;
    QTimer typingTimer_;
    QTimer blinkTimer_;
    QTimer reopenTimer_;
    QVariantAnimation hoverAnimation_;
    QVariantAnimation peakAnimation_;
    QVariantAnimation blinkAnimation_;
};

}  // namespace tamberlo
