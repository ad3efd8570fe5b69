/*
 * Turns the state of a HUD model into a painted penguin and decides when it must be repainted.
 * Model changes, pointer moves and timers alter a few numbers (peak, eased peak, hover scale, eye
 * opening), partly through short animations, and request an update; pose() then gathers them with
 * the clock's time, and paintEvent() draws the result. The frame and typing timers depend on both
 * visibility and mood, so updateTimers() has to run after either changes.
 */
#include "tamberlo/ui/PenguinView.hpp"

#include <QBitmap>
#include <QEnterEvent>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>

#include <cmath>

namespace tamberlo {

namespace {

// The hover spring: undamped period 0.25 s, damping ratio 0.6, run over `springDuration`, by
// which time it has settled to within 0.02 % of its target.
constexpr int springDuration = 600;  // ms

// Step response of an underdamped spring starting at rest: 0 at progress 0, then past 1 and back.
// It peaks near 1.095 after about 0.156 s (progress 0.26), so a hover from 1 to 1.05 swells to
// roughly 1.055 before it settles.
qreal springCurve(qreal progress) {
    if (progress >= 1) return 1;  // settled exactly on the target
    constexpr double pi = 3.14159265358979323846;
    constexpr double omega = 2 * pi / 0.25;
    constexpr double zeta = 0.6;
    const double damped = omega * std::sqrt(1 - zeta * zeta);
    const double t = progress * springDuration / 1000.0;
    const double envelope = std::exp(-zeta * omega * t);
    return 1 - envelope * (std::cos(damped * t) + zeta * omega / damped * std::sin(damped * t));
}

QString helpText(PenguinView::Mood mood) {
    return mood == PenguinView::Mood::listening ? QStringLiteral("Lyssnar – klicka när du är klar")
                                                : QStringLiteral("Klicka och prata · högerklicka för menyn");
}

}  // namespace

PenguinView::PenguinView(HUDModel& model, Variant variant, bool iconStyle, int padding, QWidget* parent,
                         const platform::Clock* clock)
    : QWidget(parent), model_(&model), variant_(variant), iconStyle_(iconStyle), padding_(padding), clock_(clock) {
    // Without a given clock the view owns one, and clock_ points into ownClock_ for the view's
    // whole life.
    if (clock_ == nullptr) {
        ownClock_ = std::make_unique<platform::SystemClock>();
        clock_ = ownClock_.get();
    }
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_NoSystemBackground);
    // Moves must arrive without a button held: the pointer can cross from the padding into the box
    // without entering the widget again.
    setMouseTracking(true);
    setFixedSize(sizeHint());

    frameTimer_.setInterval(frameInterval);
    connect(&frameTimer_, &QTimer::timeout, this, qOverload<>(&QWidget::update));
    // Single shot because the wait until the next beat varies; the handler re-arms it until
    // updateTimers() stops it.
    typingTimer_.setSingleShot(true);
    connect(&typingTimer_, &QTimer::timeout, this, [this] {
        update();
        scheduleTypingBeat();
    });
    // Precise: the 4.2 s beat and the 0.13 s reopening are part of how the penguin looks.
    blinkTimer_.setTimerType(Qt::PreciseTimer);
    blinkTimer_.setInterval(blinkInterval);
    connect(&blinkTimer_, &QTimer::timeout, this, &PenguinView::blinkTick);
    reopenTimer_.setSingleShot(true);
    reopenTimer_.setTimerType(Qt::PreciseTimer);
    reopenTimer_.setInterval(blinkDuration);
    connect(&reopenTimer_, &QTimer::timeout, this, [this] {
        blink_ = false;
        animate(blinkAnimation_, eyeOpening_, 1.0, 80);
    });

    QEasingCurve spring;
    spring.setCustomType(springCurve);
    hoverAnimation_.setEasingCurve(spring);
    peakAnimation_.setEasingCurve(QEasingCurve::OutQuad);
    blinkAnimation_.setEasingCurve(QEasingCurve::InOutQuad);
    connect(&hoverAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        hoverScale_ = value.toDouble();
        update();
    });
    connect(&peakAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        figurePeak_ = value.toDouble();
        update();
    });
    connect(&blinkAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        eyeOpening_ = value.toDouble();
        update();
    });

    // Subscribed before mood() is first read below, since an inactive observation reads as idle. A
    // `started` change is skipped because the pose holds nothing of it.
    observation_ = model.observe([this](HUDModel::Change change) {
        if (change != HUDModel::Change::started) modelChanged();
    });
    peak_ = PenguinDrawing::recentPeak(model.levels()).value_or(0.0);
    figurePeak_ = peak_;
    setToolTip(helpText(mood()));
}

PenguinView::~PenguinView() = default;

QSize PenguinView::sizeHint() const {
    return {int(PenguinDrawing::width) + 2 * padding_, int(PenguinDrawing::height) + 2 * padding_};
}

QRect PenguinView::penguinRect() const {
    return {padding_, padding_, int(PenguinDrawing::width), int(PenguinDrawing::height)};
}

PenguinView::Mood PenguinView::mood() const {
    return observation_.isActive() ? PenguinDrawing::mood(model_->phase()) : Mood::idle;
}

QColor PenguinView::accent() const {
    return PenguinDrawing::accent(mood(), iconStyle_);
}

PenguinDrawing::Pose PenguinView::pose() const {
    PenguinDrawing::Pose pose;
    pose.variant = variant_;
    pose.iconStyle = iconStyle_;
    pose.mood = mood();
    pose.peak = peak_;
    pose.figurePeak = figurePeak_;
    pose.hoverScale = hoverScale_;
    pose.eyeOpening = eyeOpening_;
    pose.time = PenguinDrawing::referenceSeconds(clock_->now());
    return pose;
}

bool PenguinView::isAnimating() const {
    const auto running = [](const QVariantAnimation& a) { return a.state() == QAbstractAnimation::Running; };
    return frameTimer_.isActive() || typingTimer_.isActive() || reopenTimer_.isActive() || running(hoverAnimation_) ||
           running(peakAnimation_) || running(blinkAnimation_);
}

// The reopen timer starts together with the closing, not after it: the eyes close over 80 ms, rest
// until 130 ms and open over the next 80 ms, about 210 ms in all.
void PenguinView::blinkTick() {
    if (mood() != Mood::idle) return;
    blink_ = true;
    animate(blinkAnimation_, eyeOpening_, 0.12, 80);
    // The eyes open again whatever the mood has become meanwhile.
    reopenTimer_.start();
}

void PenguinView::modelChanged() {
    const double peak = observation_.isActive() ? PenguinDrawing::recentPeak(model_->levels()).value_or(0.0) : 0.0;
    // Compared with the last target, not the eased value, so a change that leaves the peak alone
    // does not restart the easing. Glow and waves take the new peak at once; the figure follows
    // over 100 ms.
    if (peak != peak_) {
        peak_ = peak;
        animate(peakAnimation_, figurePeak_, peak, 100);
    }
    setToolTip(helpText(mood()));
    updateTimers();
    update();
}

// Moves `value` on from where it stands, so a reversal halfway does not jump. `value` must be the
// field that the animation's valueChanged handler writes. Stopping comes first, or a running
// animation would overwrite a value taken at once.
void PenguinView::animate(QVariantAnimation& animation, double& value, double to, int durationMs) {
    animation.stop();
    if (!isVisible() || value == to) {
        // Nothing on screen to animate: take the value at once.
        value = to;
        update();
        return;
    }
    animation.setStartValue(value);
    animation.setEndValue(to);
    animation.setDuration(durationMs);
    animation.start();
}

void PenguinView::updateTimers() {
    const bool shown = isVisible();
    const Mood current = mood();
    const bool moving = shown && current == Mood::listening && (!iconStyle_ || variant_ == Variant::headphones);
    // start() on a running timer begins its interval again, so level changes arriving faster than
    // 16 ms could keep it from firing.
    if (moving && !frameTimer_.isActive()) frameTimer_.start();
    if (!moving) frameTimer_.stop();
    const bool typing = shown && current == Mood::writing && !iconStyle_;
    if (typing && !typingTimer_.isActive()) scheduleTypingBeat();
    if (!typing) typingTimer_.stop();
}

void PenguinView::scheduleTypingBeat() {
    // The dots step on multiples of 0.35 s of the clock; wake just after the next one.
    const double t = PenguinDrawing::referenceSeconds(clock_->now());
    // For t = 1.0004 s, floor(2.858) is 2, next is 1.05 and the wait is ceil(49.6) + 1 = 51 ms.
    // The extra millisecond keeps the wake from falling before the step and repainting the old
    // dots.
    const double next = (std::floor(t / 0.35) + 1) * 0.35;
    typingTimer_.start(int(std::ceil((next - t) * 1000.0)) + 1);
}

void PenguinView::setHover(bool hover) {
    if (hover == hover_) return;
    hover_ = hover;
    animate(hoverAnimation_, hoverScale_, hover ? 1.05 : 1.0, springDuration);
}

void PenguinView::paintEvent(QPaintEvent*) {
    if (!shapedToDrawing_) {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The drawing's origin is the centre of its box: with a padding of 40 that is (108, 118).
        painter.translate(QRectF(penguinRect()).center());
        paint(painter, PenguinDrawing::view(pose()));
        return;
    }
    // Drawn once into an image: the same pixels go on screen and make the window's outline.
    QImage image(size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.translate(QRectF(penguinRect()).center());
        paint(painter, PenguinDrawing::view(pose()));
    }
    QPainter(this).drawImage(0, 0, image);
    QRegion outline(QBitmap::fromImage(image.createAlphaMask(Qt::ThresholdAlphaDither)));
    // setMask() takes window coordinates, while the image starts at the view's own corner.
    outline.translate(mapTo(window(), QPoint(0, 0)));
    if (outline == outline_) return;
    outline_ = outline;
    // Not while painting: the new shape goes to the server once this frame is done.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Checked again because shaping may have been turned off since the paint was queued.
            if (shapedToDrawing_) window()->setMask(outline_);
        },
        Qt::QueuedConnection);
}

void PenguinView::setShapedToDrawing(bool shaped) {
    if (shaped == shapedToDrawing_) return;
    shapedToDrawing_ = shaped;
    // Forgotten so that the next shaped paint sees a difference and sets the mask again.
    outline_ = QRegion();
    if (!shaped) window()->clearMask();
    update();
}

void PenguinView::mouseMoveEvent(QMouseEvent* event) {
    setHover(penguinRect().contains(event->position().toPoint()));
    event->ignore();  // dragging belongs to the window
}

void PenguinView::enterEvent(QEnterEvent* event) {
    setHover(penguinRect().contains(event->position().toPoint()));
}

void PenguinView::leaveEvent(QEvent*) {
    setHover(false);
}

void PenguinView::showEvent(QShowEvent*) {
    blinkTimer_.start();
    updateTimers();
}

void PenguinView::hideEvent(QHideEvent*) {
    blinkTimer_.stop();
    // After hide(), isVisible() is already false here, so this stops the frame and typing timers.
    updateTimers();
    // A view shown again starts afresh.
    hoverAnimation_.stop();
    // Left true, it would make setHover(true) return early at the next entry, and the penguin
    // would not grow.
    hover_ = false;
    hoverScale_ = 1;
}

}  // namespace tamberlo
