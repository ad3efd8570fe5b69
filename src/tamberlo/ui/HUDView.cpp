/*
 * Draws the status pill and keeps it moving. layout() turns a phase and the elapsed time into
 * frames and text lines, and draw() paints that layout with whichever painter it is given, so the
 * widget and the offscreen images share one path. The widget listens to its model: a new phase
 * starts a cross-fade, new levels start a short interpolation, and each then asks for a repaint. A
 * single-shot timer repaints for the clock and the spinner, and it is armed again after each tick
 * and each phase change. Time is read from the injected clock against the model's start time,
 * never counted in ticks.
 */
#include "tamberlo/ui/HUDView.hpp"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QTimer>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>

#include "tamberlo/ui/Blur.hpp"
#include "tamberlo/ui/Brand.hpp"
#include "tamberlo/ui/DisplayList.hpp"
#include "tamberlo/ui/Waveform.hpp"

namespace tamberlo {
namespace {

// Also sets the timer interval in scheduleTick(), so that each tick moves the bright spoke by
// about one place.
constexpr int spinnerSpokes = 12;
constexpr double spinnerTurnsPerSecond = 1;

QString qs(const std::string& text) { return QString::fromStdString(text); }

// The widest digit's advance serves as the cell width for all ten, so a running clock keeps its
// width as its digits change.
double digitAdvance(const QFontMetricsF& metrics) {
    double widest = 0;
    for (char c = '0'; c <= '9'; ++c) widest = std::max(widest, metrics.horizontalAdvance(QChar(c)));
    return widest;
}

// Must add up the same advances that drawLine() steps through, or the pill would be sized for a
// different width than the text takes. With digits, each character is measured alone, so kerning
// plays no part.
double lineWidth(const QString& text, const QFont& font, bool monospacedDigits) {
    const QFontMetricsF metrics(font);
    if (!monospacedDigits) return metrics.horizontalAdvance(text);
    const double digit = digitAdvance(metrics);
    double width = 0;
    for (const QChar c : text) width += c.isDigit() ? digit : metrics.horizontalAdvance(c);
    return width;
}

// The text broken at word boundaries (or anywhere, for a word too long) into lines of at most
// `width`; a text that needs more than `maximumLines` keeps the first ones and ends the last
// with an ellipsis.
std::vector<QString> wrapped(const QString& text, const QFont& font, double width, int maximumLines) {
    // Used only to find where the lines break; the text itself is later drawn line by line from
    // the strings returned here.
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    std::vector<int> starts;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width has to be set before the next createLine(), because it decides how much text
        // this line takes and so where the next one starts.
        line.setLineWidth(width);
        starts.push_back(line.textStart());
    }
    layout.endLayout();
    std::vector<QString> lines;
    const auto count = static_cast<int>(starts.size());
    for (int i = 0; i < std::min(count, maximumLines); ++i) {
        // A line runs to the start of the next one, and the last line to the end of the text.
        const int end = i + 1 < count ? starts[static_cast<std::size_t>(i) + 1] : static_cast<int>(text.size());
        // Trimming drops the space left at the break, which would otherwise count towards the
        // measured width.
        lines.push_back(text.mid(starts[static_cast<std::size_t>(i)], end - starts[static_cast<std::size_t>(i)]).trimmed());
    }
    if (count > maximumLines) {
        const QString rest = text.mid(starts[static_cast<std::size_t>(maximumLines) - 1]).trimmed();
        lines.back() = QFontMetricsF(font).elidedText(rest, Qt::ElideRight, width);
    }
    // Callers can count on at least one line, even if it is empty.
    if (lines.empty()) lines.emplace_back();
    return lines;
}

// A block of lines stacked `spacing` apart, leading-aligned at x = 0, top at y = 0.
struct Block {
    std::vector<HUDView::Line> lines;
    double width = 0;
    double height = 0;

    void add(QString text, const QFont& font, QColor colour, bool monospacedDigits = false, double spacing = 0) {
        const QFontMetricsF metrics(font);
        const double top = lines.empty() ? 0 : height + spacing;
        // Measured before the text is moved into the line.
        const double w = lineWidth(text, font, monospacedDigits);
        lines.push_back({std::move(text), font, colour, QRectF(0, top, w, metrics.height()), top + metrics.ascent(),
                         monospacedDigits});
        width = std::max(width, w);
        height = top + metrics.height();
    }
    // Shifts frames and baselines together, since drawLine() takes x from the frame but y from the
    // baseline. Width and height do not depend on the place and stay as they are.
    void moveTo(QPointF origin) {
        for (auto& line : lines) {
            line.frame.translate(origin);
            line.baseline += origin.y();
        }
    }
};

// Must not be called for Hidden: the last branch takes a phase that is not Done to be Problem and
// reads its text without a check. layout() returns before this call when the phase is Hidden.
Block textBlock(const HUDModel::Phase& phase, HUDView::Seconds elapsed) {
    Block block;
    const QColor white = Qt::white;
    if (const auto* listening = std::get_if<HUDModel::Listening>(&phase)) {
        block.add(qs(HUDView::clock(elapsed.count())), HUDView::font(17, QFont::DemiBold), white, true);
        block.add(listening->handsfree ? HUDView::handsfreeHint : HUDView::holdHint, HUDView::font(14, QFont::Normal),
                  Brand::soft(), false, HUDView::columnSpacing);
    } else if (std::holds_alternative<HUDModel::Waiting>(phase)) {
        block.add(HUDView::waitingText, HUDView::font(15, QFont::Medium), white);
    } else if (std::holds_alternative<HUDModel::Writing>(phase)) {
        block.add(HUDView::writingText, HUDView::font(16, QFont::DemiBold), white);
    } else {
        const auto* done = std::get_if<HUDModel::Done>(&phase);
        const auto* problem = std::get_if<HUDModel::Problem>(&phase);
        const QString text = qs(done ? done->text : problem->text);
        const QFont font = HUDView::font(15, QFont::Medium);
        // The font's leading. Block stacks lines by their height alone, so the gap the font asks
        // for between lines is passed as spacing.
        const double pitch = QFontMetricsF(font).lineSpacing() - QFontMetricsF(font).height();
        for (auto& line : wrapped(text, font, HUDView::textMaximumWidth, HUDView::textMaximumLines))
            block.add(std::move(line), font, white, false, pitch);
    }
    return block;
}

void drawLine(QPainter& painter, const HUDView::Line& line) {
    painter.setFont(line.font);
    painter.setPen(line.colour);
    if (!line.monospacedDigits) {
        painter.drawText(QPointF(line.frame.left(), line.baseline), line.text);
        return;
    }
    const QFontMetricsF metrics(line.font);
    const double digit = digitAdvance(metrics);
    double x = line.frame.left();
    for (const QChar c : line.text) {
        const double advance = c.isDigit() ? digit : metrics.horizontalAdvance(c);
        // Centres a narrow digit in its cell: with cells 10 wide, a digit 6 wide is drawn 2
        // further in, while x still moves on by 10.
        const double inset = c.isDigit() ? (digit - metrics.horizontalAdvance(c)) / 2 : 0;
        painter.drawText(QPointF(x + inset, line.baseline), QString(c));
        x += advance;
    }
}

// A Gaussian blur of `shape` filled with `colour`, as an image to draw at the returned offset.
// The blur radius is taken as twice the standard deviation, as the shadows it imitates do.
std::pair<QImage, QPointF> blurred(const QPainterPath& shape, const QColor& colour, double radius, double scale) {
    // From here on the sizes are in device pixels: radius 18 at scale 2 gives a sigma of 18. The
    // margin of three sigmas, 55 pixels in that case, leaves the blur room to fade out before the
    // image's edge.
    const double sigma = radius / 2 * scale;
    const int margin = static_cast<int>(std::ceil(3 * sigma)) + 1;
    const QRectF bounds = shape.boundingRect();
    // Rounded down to a whole device pixel, so that the image's pixels can fall on the target's
    // without resampling. The fraction that is left stays in the shape's place inside the image.
    const QPointF origin(std::floor(bounds.left() * scale) - margin, std::floor(bounds.top() * scale) - margin);
    const int width = static_cast<int>(std::ceil(bounds.right() * scale) - origin.x()) + margin;
    const int height = static_cast<int>(std::ceil(bounds.bottom() * scale) - origin.y()) + margin;
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        // The inner scope ends this painter before the blur works on the image's pixels.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        // Translated before scaling, because `origin` is already in device pixels.
        painter.translate(-origin);
        painter.scale(scale, scale);
        painter.fillPath(shape, colour);
    }
    gaussianBlur(image, sigma);
    // Set only after the painting and the blur, which work in raw pixels; set earlier, it would
    // make the painter scale the shape a second time.
    image.setDevicePixelRatio(scale);
    return {image, origin / scale};
}

// The shadow of a capsule, made once for each of the last few pills drawn: a change of phase
// cross-fades two pills for a while, and blurring a shadow anew for every frame of that would
// keep the main thread from the keys (a press would wait for it).
std::pair<QImage, QPointF> capsuleShadow(const QRectF& pill, double scale) {
    // The opacity and the blur radius are constants and therefore not part of the entry; if either
    // came to vary, it would have to be compared as well.
    struct Made {
        QRectF pill;  // at its place within a device pixel: the blur's pixels depend on it
        double scale;
        std::pair<QImage, QPointF> shadow;
    };
    // Newest first, and shared by all views and offscreen renders. A hit does not move its entry,
    // so the one made longest ago is the one dropped.
    static std::deque<Made> made;
    constexpr std::size_t kept = 4;
    // What the shadow depends on: the size, the scale, where the pill falls within a pixel.
    const QPointF pixel(std::floor(pill.left() * scale) / scale, std::floor(pill.top() * scale) / scale);
    // Takes away the whole device pixels and keeps the fraction. At scale 2 a left edge of 84.75
    // has its pixel at 84.5, so the key starts at 0.25 and matches pills of that size that differ
    // only by whole pixels.
    const QRectF key = pill.translated(-pixel);
    auto found = std::find_if(made.begin(), made.end(), [&](const Made& m) { return m.pill == key && m.scale == scale; });
    if (found == made.end()) {
        made.push_front({key, scale,
                         blurred(HUDView::capsule(key), withOpacity(Qt::black, HUDView::shadowOpacity),
                                 HUDView::shadowRadius, scale)});
        if (made.size() > kept) made.pop_back();
        // Adding to the deque made the iterator invalid. The new entry is at the front, so
        // dropping the last one cannot have removed it.
        found = made.begin();
    }
    // Puts back the whole pixels that were taken out of the key.
    return {found->shadow.first, found->shadow.second + pixel};
}

// Painted in an image of its own, because clearing the mark directly on the target would also
// erase the capsule beneath it.
void drawSymbol(QPainter& painter, const QRectF& frame, const QColor& colour, bool checkmark) {
    // A filled circle with its mark cut out, so the capsule shows through the mark.
    const double scale = painter.device()->devicePixelRatioF();
    const int side = static_cast<int>(std::ceil(frame.width() * scale));
    QImage symbol(side, side, QImage::Format_ARGB32_Premultiplied);
    symbol.fill(Qt::transparent);
    {
        QPainter p(&symbol);
        p.setRenderHint(QPainter::Antialiasing);
        // Stretches the frame to the rounded-up side, so the circle fills the image: 20 points at
        // scale 1.33 need 26.6 pixels, get 27, and are scaled by 1.35.
        p.scale(side / frame.width(), side / frame.height());
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawEllipse(QRectF(0, 0, frame.width(), frame.height()));
        // Clear mode erases wherever the pen or brush covers, so the black used below only gives
        // coverage and is never seen.
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        // The marks are laid out on a grid of 20 units, whatever the frame's width.
        const double u = frame.width() / 20;
        if (checkmark) {
            QPen pen(Qt::black, 2.2 * u, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
            p.setPen(pen);
            p.setBrush(Qt::NoBrush);
            QPainterPath mark;
            mark.moveTo(5.9 * u, 10.3 * u);
            mark.lineTo(8.8 * u, 13.3 * u);
            mark.lineTo(14.2 * u, 6.9 * u);
            p.drawPath(mark);
        } else {
            p.setPen(QPen(Qt::black, 2.4 * u, Qt::SolidLine, Qt::RoundCap));
            p.drawLine(QPointF(10 * u, 5.4 * u), QPointF(10 * u, 11.2 * u));
            p.setPen(Qt::NoPen);
            p.setBrush(Qt::black);
            p.drawEllipse(QPointF(10 * u, 14.6 * u), 1.45 * u, 1.45 * u);
        }
    }
    // The same factor as above, not the device's own ratio, so that the image is drawn exactly as
    // wide as the frame.
    symbol.setDevicePixelRatio(side / frame.width());
    painter.drawImage(frame.topLeft(), symbol);
}

void drawSpinner(QPainter& painter, const QRectF& frame, HUDView::Seconds elapsed) {
    // Derived from the time, so a late repaint still shows the right spoke: 2.3 seconds give 27
    // steps, which is spoke 3. A negative time counts as 0.
    const auto step = static_cast<int>(std::floor(std::max(0.0, elapsed.count()) * spinnerTurnsPerSecond * spinnerSpokes)) %
                      spinnerSpokes;
    const QPointF centre = frame.center();
    // Half the pen's width is taken off, so that the round caps end at the frame's edge.
    const double outer = frame.width() / 2 - 0.75;
    const double inner = outer * 0.5;
    painter.save();
    for (int i = 0; i < spinnerSpokes; ++i) {
        // The spoke at `step` is brightest; the ones behind it fade out.
        const int behind = ((step - i) % spinnerSpokes + spinnerSpokes) % spinnerSpokes;
        // Runs from 1 at the bright spoke to 0.25 at the one eleven places behind it.
        const double opacity = 1.0 - 0.75 * behind / (spinnerSpokes - 1);
        painter.setPen(QPen(withOpacity(Qt::white, opacity), 1.5, Qt::SolidLine, Qt::RoundCap));
        // Spoke 0 points straight up; as y grows downwards, higher indices follow clockwise.
        const double angle = 2 * M_PI * i / spinnerSpokes - M_PI / 2;
        const QPointF direction(std::cos(angle), std::sin(angle));
        painter.drawLine(centre + direction * inner, centre + direction * outer);
    }
    painter.restore();
}

}  // namespace

// The model is held by reference and must outlive the view. Shown and previous phase both start as
// the model's current one, so the first paint has nothing to fade from.
HUDView::HUDView(HUDModel& model, std::shared_ptr<const platform::Clock> clock, QWidget* parent)
    : QWidget(parent),
      model_(model),
      clock_(std::move(clock)),
      tick_(new QTimer(this)),
      shownPhase_(model.phase()),
      previousPhase_(model.phase()),
      phaseTransition_(new QVariantAnimation(this)),
      fromLevels_(model.levels()),
      toLevels_(model.levels()),
      levelTransition_(new QVariantAnimation(this)) {
    // The ease-out curve: a cubic Bézier through (0, 0), (0.58, 1) to (1, 1).
    QEasingCurve easeOut(QEasingCurve::BezierSpline);
    easeOut.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
    phaseTransition_->setEasingCurve(easeOut);
    phaseTransition_->setDuration(phaseTransitionMilliseconds);
    phaseTransition_->setStartValue(0.0);
    phaseTransition_->setEndValue(1.0);
    levelTransition_->setDuration(levelTransitionMilliseconds);
    levelTransition_->setStartValue(0.0);
    levelTransition_->setEndValue(1.0);
    connect(phaseTransition_, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
    connect(levelTransition_, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
    resize(static_cast<int>(windowWidth), static_cast<int>(windowHeight));
    setAttribute(Qt::WA_TranslucentBackground);
    // Each tick computes the delay to the next one afresh, so timer errors do not add up.
    tick_->setSingleShot(true);
    tick_->setTimerType(Qt::PreciseTimer);
    connect(tick_, &QTimer::timeout, this, [this] {
        update();
        scheduleTick();
    });
    // Kept in the member declared last, which is destroyed before the other members that the
    // callback uses.
    observation_ = model_.observe([this](HUDModel::Change change) {
        if (change == HUDModel::Change::levels) {
            levelsChanged();
        } else {
            phaseChanged();
        }
    });
    // The model may already be listening or writing when the view is made, with no change to
    // announce it.
    scheduleTick();
}

// The timer and both animations are children of the widget and are deleted with it.
HUDView::~HUDView() = default;

std::string HUDView::clock(double seconds) {
    // Converting infinity or NaN to an integer is undefined, so both show as 0:00. 75.9 seconds
    // give "1:15" and 3661 give "61:01".
    long long whole = std::isfinite(seconds) ? static_cast<long long>(std::trunc(seconds)) : 0;
    whole = std::max(whole, 0LL);
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    return text;
}

QFont HUDView::font(int size, QFont::Weight weight) {
    QFont font = QGuiApplication::font();
    font.setPixelSize(size);
    font.setWeight(weight);
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

// Depends only on its arguments and the fonts, so drawing, sizing and window shaping can each call
// it and agree. Hidden gives the default layout, whose empty pill is what callers test for.
HUDView::Layout HUDView::layout(const HUDModel::Phase& phase, Seconds elapsed) {
    Layout layout;
    if (std::holds_alternative<HUDModel::Hidden>(phase)) return layout;
    const bool listening = std::holds_alternative<HUDModel::Listening>(phase);
    if (listening || std::holds_alternative<HUDModel::Waiting>(phase)) {
        layout.icon = Icon::dot;
        // Only the size counts here; the place is filled in once the whole row is known.
        layout.iconFrame = QRectF(0, 0, dotSize, dotSize);
    } else if (std::holds_alternative<HUDModel::Writing>(phase)) {
        layout.icon = Icon::spinner;
        layout.iconFrame = QRectF(0, 0, spinnerSize, spinnerSize);
    } else {
        layout.icon = std::holds_alternative<HUDModel::Done>(phase) ? Icon::checkmark : Icon::exclamationmark;
        layout.iconFrame = QRectF(0, 0, symbolSize, symbolSize);
    }
    Block block = textBlock(phase, elapsed);

    // The row's children, left to right: icon, waveform slot (listening), text block.
    std::vector<QSizeF> children{layout.iconFrame.size()};
    if (listening) children.emplace_back(waveformSlotWidth, waveformSlotHeight);
    children.emplace_back(block.width, block.height);
    double content = rowSpacing * static_cast<double>(children.size() - 1);
    for (const auto& child : children) content += child.width();
    const double width = content + 2 * horizontalPadding;
    // In the listening phase, dot, slot, gaps and padding take 278 points, so a text wider than
    // 242 makes the window grow beyond 520.
    layout.window.setWidth(std::max(windowWidth, width + 2 * outerPadding));
    // Centred both ways: a pill 256 wide in the usual window starts at x = 132, y = 24.
    layout.pill = QRectF((layout.window.width() - width) / 2, (windowHeight - pillHeight) / 2, width, pillHeight);

    const double middle = layout.pill.center().y();
    double x = layout.pill.left() + horizontalPadding;
    std::vector<QRectF> frames;
    for (const auto& child : children) {
        frames.emplace_back(x, middle - child.height() / 2, child.width(), child.height());
        x += child.width() + rowSpacing;
    }
    layout.iconFrame = frames.front();
    // Index 1 is the slot only because the listening phase put it between the icon and the text.
    if (listening) layout.waveformSlot = frames[1];
    block.moveTo(frames.back().topLeft());
    layout.lines = std::move(block.lines);
    return layout;
}

// Paints from back to front: shadow, capsule, border, icon, bars, text. The painter's opacity and
// translation are left in force, which is how paintEvent() fades and centres a phase.
void HUDView::draw(QPainter& painter, const HUDModel::Phase& phase, const std::vector<float>& levels, Seconds elapsed) {
    const Layout layout = HUDView::layout(phase, elapsed);
    if (layout.pill.isEmpty()) return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);

    // The shadow, glow and symbol images are made at the target's pixel density, so they stay
    // sharp on scaled screens.
    const double scale = painter.device()->devicePixelRatioF();
    const auto [shadow, shadowOrigin] = capsuleShadow(layout.pill, scale);
    painter.drawImage(shadowOrigin + QPointF(0, shadowOffset), shadow);

    // The gradient runs from the top-leading to the bottom-trailing corner of the capsule's
    // own box, in the box's unit square.
    QLinearGradient gradient(0, 0, 1, 1);
    gradient.setCoordinateMode(QGradient::ObjectMode);
    gradient.setColorAt(0, Brand::graphite());
    gradient.setColorAt(1, Brand::night());
    const QPainterPath shape = HUDView::capsule(layout.pill);
    painter.fillPath(shape, gradient);
    painter.setPen(QPen(withOpacity(Qt::white, borderOpacity), 1));
    painter.setBrush(Qt::NoBrush);
    // Moved in by half the pen's width, which keeps the whole border inside the capsule.
    painter.drawPath(HUDView::capsule(layout.pill.adjusted(0.5, 0.5, -0.5, -0.5)));

    switch (layout.icon) {
        case Icon::dot: {
            QPainterPath dot;
            dot.addEllipse(layout.iconFrame);
            // Made anew on each draw, unlike the capsule's shadow, but small: at scale 1 it is
            // little more than 32 pixels a side.
            const auto [glow, glowOrigin] = blurred(dot, withOpacity(Brand::coral(), glowOpacity), glowRadius, scale);
            painter.drawImage(glowOrigin, glow);
            painter.fillPath(dot, Brand::coral());
            break;
        }
        case Icon::spinner:
            drawSpinner(painter, layout.iconFrame, elapsed);
            break;
        case Icon::checkmark:
            drawSymbol(painter, layout.iconFrame, Brand::sky(), true);
            break;
        case Icon::exclamationmark:
            drawSymbol(painter, layout.iconFrame, Brand::coral(), false);
            break;
        // Not reached from here, as only Hidden has no icon and its empty pill has already
        // returned.
        case Icon::none:
            break;
    }
    if (layout.waveformSlot) Waveform{levels}.draw(painter, *layout.waveformSlot);
    for (const auto& line : layout.lines) drawLine(painter, line);
    painter.restore();
}

// Half the shorter side as radius makes the ends semicircles: 32 for a pill 64 high, as long as it
// is at least as wide.
QPainterPath HUDView::capsule(const QRectF& pill) {
    QPainterPath path;
    const double radius = std::min(pill.width(), pill.height()) / 2;
    path.addRoundedRect(pill, radius, radius);
    return path;
}

// `now` must come from the same clock as the model's start time. The layout is computed first
// because the image's width depends on it.
QImage HUDView::render(const HUDModel& model, platform::Clock::TimePoint now, double scale) {
    const Seconds elapsed = now - model.started();
    const QSizeF window = layout(model.phase(), elapsed).window;
    // Rounded up, so that a window of fractional width does not lose its last column.
    QImage image(static_cast<int>(std::ceil(window.width() * scale)),
                 static_cast<int>(std::lround(window.height() * scale)), QImage::Format_ARGB32_Premultiplied);
    // Has to be set before the painter is made: it lets draw() work in points and tells it the
    // scale.
    image.setDevicePixelRatio(scale);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    draw(painter, model.phase(), model.levels(), elapsed);
    return image;
}

QImage HUDView::renderView(const HUDModel& model, platform::Clock::TimePoint now, double scale) {
    const Seconds elapsed = now - model.started();
    const QRectF pill = layout(model.phase(), elapsed).pill;
    // A hidden pill still gives a valid image, 48 points wide and fully transparent.
    const double width = pill.isEmpty() ? 2 * outerPadding : pill.width() + 2 * outerPadding;
    QImage image(static_cast<int>(std::ceil(width * scale)), static_cast<int>(std::lround(windowHeight * scale)),
                 QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    // Moves the pill's left edge to 24, whatever margin the wider window left; the height is the
    // window's, so y needs no shift.
    if (!pill.isEmpty()) painter.translate(outerPadding - pill.left(), 0);
    draw(painter, model.phase(), model.levels(), elapsed);
    return image;
}

void HUDView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Source mode replaces the old pixels. Filling with transparent in the normal mode would
    // change nothing, and earlier frames would show through.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(rect(), Qt::transparent);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    // Read once, so that both phases of a cross-fade are drawn for the same moment.
    const Seconds elapsed = clock_->now() - model_.started();
    const std::vector<float> levels = shownLevels();
    // Each phase with its pill at the widget's centre, whatever window its own layout needs.
    const auto centred = [&](const HUDModel::Phase& phase) {
        const QRectF pill = layout(phase, elapsed).pill;
        if (pill.isEmpty()) return;
        painter.save();
        painter.translate(QRectF(rect()).center() - pill.center());
        draw(painter, phase, levels, elapsed);
        painter.restore();
    };
    if (phaseTransition_->state() == QAbstractAnimation::Running) {
        const double progress = phaseTransition_->currentValue().toDouble();
        // The old phase fades out while the new one fades in over it. When the new phase is
        // Hidden, only the old one is drawn and the pill fades away.
        painter.setOpacity(1 - progress);
        centred(previousPhase_);
        painter.setOpacity(progress);
    }
    centred(model_.phase());
}

HUDView::Layout HUDView::currentLayout() const { return layout(model_.phase(), clock_->now() - model_.started()); }

void HUDView::phaseChanged() {
    // Only a different phase animates, and only on screen: a hidden pill comes back at once.
    if (!(model_.phase() == shownPhase_)) {
        // The old phase must be saved before it is overwritten, since paintEvent() draws it during
        // the fade.
        previousPhase_ = shownPhase_;
        shownPhase_ = model_.phase();
        // start() does nothing on a running animation, so without the stop a second change during
        // a fade would not begin again from 0.
        phaseTransition_->stop();
        if (isVisible() && !std::holds_alternative<HUDModel::Hidden>(previousPhase_)) phaseTransition_->start();
    }
    update();
    scheduleTick();
}

std::vector<float> HUDView::shownLevels() const {
    const auto& target = toLevels_;
    // Levels can only be blended one to one, so a changed count goes straight to the target.
    // Otherwise 0.2 moving to 0.6 is drawn as 0.4 halfway.
    if (levelTransition_->state() != QAbstractAnimation::Running || fromLevels_.size() != target.size()) return target;
    const double progress = levelTransition_->currentValue().toDouble();
    std::vector<float> levels(target.size());
    for (std::size_t i = 0; i < levels.size(); ++i)
        levels[i] = static_cast<float>(fromLevels_[i] + (target[i] - fromLevels_[i]) * progress);
    return levels;
}

void HUDView::levelsChanged() {
    // The next transition starts from what is on screen now.
    std::vector<float> from = shownLevels();
    // Stopped only after the levels were read: once stopped, shownLevels() returns the target and
    // the bars would jump.
    levelTransition_->stop();
    fromLevels_ = std::move(from);
    toLevels_ = model_.levels();
    // Off screen nothing is animated, and shownLevels() gives the new levels at once.
    if (isVisible()) levelTransition_->start();
    update();
}

void HUDView::scheduleTick() {
    // Phases other than writing and listening leave the timer stopped, so a still pill costs no
    // repaints.
    tick_->stop();
    const auto& phase = model_.phase();
    if (std::holds_alternative<HUDModel::Writing>(phase)) {
        tick_->start(1000 / spinnerSpokes);
    } else if (std::holds_alternative<HUDModel::Listening>(phase)) {
        // The next whole second after `started`, so the clock turns exactly on its ticks.
        const double elapsed = Seconds(clock_->now() - model_.started()).count();
        // At 3.25 seconds this leaves 0.75; exactly on a second it leaves a whole one, so the
        // timer does not fire again at once.
        const double next = std::max(0.0, std::floor(elapsed) + 1 - elapsed);
        // Rounded up to whole milliseconds, since a tick just before the second would still draw
        // the old time.
        tick_->start(static_cast<int>(std::ceil(next * 1000)));
    }
}

}  // namespace tamberlo
