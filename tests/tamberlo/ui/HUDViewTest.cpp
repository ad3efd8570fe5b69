/*
 * Checks the pill in two ways: the geometry that HUDView::layout computes, and the pixels that
 * HUDView::render draws from a model. The helpers work out the expected colours and text boxes on
 * their own, from the gradient, the blending rule and the font's metrics, so a drawing error
 * cannot hide in a shared calculation. Pixel tests take positions from the layout, render the same
 * phase and compare within a small tolerance. Time is passed in as seconds since the phase
 * started, which keeps the images repeatable. The last test uses a live widget and looks at its
 * animations.
 */
#include "tamberlo/ui/HUDView.hpp"

#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QPainter>
#include <QVariantAnimation>

#include <cmath>
#include <cstdlib>

#include "tamberlo/ui/Brand.hpp"
#include "tamberlo/ui/Waveform.hpp"

using namespace std::chrono_literals;
using tamberlo::Brand::coral;
using tamberlo::Brand::graphite;
using tamberlo::Brand::night;
using tamberlo::Brand::sky;
using tamberlo::HUDModel;
using tamberlo::HUDView;
using tamberlo::Waveform;

namespace {

const QRectF window(0, 0, 520, 112);
const double middle = 56;  // the pill's vertical centre: 24 + 64 / 2

// Ordinary blending of a colour over an opaque one, channel by channel, rounded to whole steps.
// White at 0.14 over a channel of 0.1 gives 0.14 + 0.086 = 0.226, or 58 of 255. The result is
// opaque, so the bottom colour must be opaque too.
QColor mix(const QColor& top, double alpha, const QColor& bottom) {
    auto channel = [&](double t, double b) { return static_cast<int>(std::lround(255 * (t * alpha + b * (1 - alpha)))); };
    return QColor(channel(top.redF(), bottom.redF()), channel(top.greenF(), bottom.greenF()),
                  channel(top.blueF(), bottom.blueF()));
}

// The capsule's fill at a point: graphite at the top-leading corner of its box, night at the
// bottom-trailing corner, along the box's unit diagonal.
QColor gradientAt(const QRectF& pill, QPointF at) {
    // The mean of how far the point lies across and down the box: 0 at the top left, 0.5 in the
    // middle, 0.25 halfway along the top edge. The clamp keeps points outside the box at the end
    // colours.
    const double t = ((at.x() - pill.left()) / pill.width() + (at.y() - pill.top()) / pill.height()) / 2;
    return mix(night(), std::clamp(t, 0.0, 1.0), graphite());
}

// fromRgba keeps the pixel's alpha, which QColor's constructor from a QRgb would drop; distance()
// compares alpha too.
QColor pixel(const QImage& image, int x, int y) { return QColor::fromRgba(image.pixel(x, y)); }

// The colour of an opaque pixel, the pixel's centre taken for its position.
QColor background(const QRectF& pill, int x, int y) { return gradientAt(pill, QPointF(x + 0.5, y + 0.5)); }

// The largest difference in any one channel, not a sum: (10, 20, 30) and (12, 15, 30) at equal
// alpha are 5 apart. A tolerance of 3 therefore means 3 steps per channel.
int distance(const QColor& a, const QColor& b) {
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue()),
                     std::abs(a.alpha() - b.alpha())});
}

// A macro and not a function, so that a failure is reported at the line of the check that used it.
#define EXPECT_COLOUR_NEAR(actual, expected, tolerance)                                                  \
    EXPECT_LE(distance(actual, expected), tolerance) << "got " << qPrintable((actual).name(QColor::HexArgb)) \
                                                     << " expected " << qPrintable((expected).name(QColor::HexArgb))

// A straight edge blurred by a Gaussian has this profile: 0.5 on the edge itself, towards 1 inside
// and towards 0 outside. The argument is the distance to the edge in sigmas.
double normalCdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

// Draws one phase as it looks a given time after it began. The phase is set first and started()
// read afterwards, so elapsed counts from this very phase. The conversion to ARGB32 gives colours
// that are not multiplied by alpha, as the comparisons expect.
QImage render(const HUDModel::Phase& phase, std::vector<float> levels = std::vector<float>(32, 0.0f),
              HUDView::Seconds elapsed = 0s, double scale = 1) {
    HUDModel model;
    model.setPhase(phase);
    model.setLevels(std::move(levels));
    // Seconds may be fractional, and the clock's whole ticks take such a duration only through an
    // explicit cast.
    const auto now = model.started() + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed);
    QImage image = HUDView::render(model, now, scale).convertToFormat(QImage::Format_ARGB32);
    // Set the variable to an existing folder to look at the images. The name holds the phase's
    // index and the time in tenths, cut to a whole number: 0.25 s gives 2. Renders that agree in
    // both overwrite each other.
    if (const char* folder = std::getenv("HUD_VIEW_TEST_IMAGES"))
        image.save(QString("%1/%2-%3.png").arg(folder).arg(phase.index()).arg(static_cast<int>(elapsed.count() * 10)));
    return image;
}

// The box of the pixels in `area` that stand out from the capsule's fill.
QRect ink(const QImage& image, const QRectF& pill, const QRect& area, int threshold = 60) {
    // Starts as a null rectangle, which a union ignores, so the result is still empty when no
    // pixel stands out. Callers rely on that to tell missing ink from misplaced ink.
    QRect box;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (distance(pixel(image, x, y), background(pill, x, y)) > threshold) box |= QRect(x, y, 1, 1);
    return box;
}

// Where the ink of a line is expected: the font's tight box of the text on the line's baseline;
// a clock's digits each centred in a cell as wide as the widest digit.
QRectF expectedInk(const HUDView::Line& line) {
    const QFontMetricsF metrics(line.font);
    // The font gives the tight box relative to a pen at the origin of the baseline, so it is moved
    // to the line's left edge and baseline.
    if (!line.monospacedDigits) return metrics.tightBoundingRect(line.text).translated(line.frame.left(), line.baseline);
    double cell = 0;
    for (char c = '0'; c <= '9'; ++c) cell = std::max(cell, metrics.horizontalAdvance(QChar(c)));
    QRectF box;
    double x = line.frame.left();
    for (const QChar c : line.text) {
        const double width = c.isDigit() ? cell : metrics.horizontalAdvance(c);
        // Centres a narrow digit in its cell: in a cell 10 wide, a digit 7 wide starts 1.5 in. The
        // colon keeps its own width.
        const double inset = c.isDigit() ? (cell - metrics.horizontalAdvance(c)) / 2 : 0;
        box |= metrics.tightBoundingRect(QString(c)).translated(x + inset, line.baseline);
        x += width;
    }
    return box;
}

void expectInkOf(const QImage& image, const QRectF& pill, const HUDView::Line& line) {
    SCOPED_TRACE(line.text.toStdString());
    // The frame holds the line's ascent and descent; the bars end 2.5 before a listening text.
    const QRect found = ink(image, pill, line.frame.toAlignedRect().adjusted(-1, 0, 3, 0));
    const QRectF expected = expectedInk(line);
    // Stops here when nothing was drawn; the edges of an empty rectangle would only give
    // misleading numbers below.
    ASSERT_FALSE(found.isEmpty());
    EXPECT_NEAR(found.left(), expected.left(), 2);
    // An integer QRect's right() is its last pixel, while a QRectF's is the edge beyond it, hence
    // the added 1. The same goes for bottom().
    EXPECT_NEAR(found.right() + 1, expected.right(), 2);
    EXPECT_NEAR(found.top(), expected.top(), 2);
    EXPECT_NEAR(found.bottom() + 1, expected.bottom(), 2);
}

double advance(const QString& text, int size, QFont::Weight weight) {
    return QFontMetricsF(HUDView::font(size, weight)).horizontalAdvance(text);
}

// The width of the clock's text with every digit in a cell as wide as the widest one, the rule
// expectedInk also follows. It lets "0:07" and "1:11" take the same room.
double clockWidth(const QString& text) {
    const QFontMetricsF metrics(HUDView::font(17, QFont::DemiBold));
    double digit = 0;
    for (char c = '0'; c <= '9'; ++c) digit = std::max(digit, metrics.horizontalAdvance(QChar(c)));
    double width = 0;
    for (const QChar c : text) width += c.isDigit() ? digit : metrics.horizontalAdvance(c);
    return width;
}

}  // namespace

TEST(HUDView, ClockShowsWholeMinutesAndSeconds) {
    // Fractions are cut, not rounded, so 59.9 is still 0:59. Negative time shows as zero, and
    // minutes run on past the hour: 3725 = 62 × 60 + 5.
    const std::pair<double, const char*> cases[] = {{0, "0:00"}, {59.9, "0:59"}, {60, "1:00"},
                                                    {-3, "0:00"}, {3725, "62:05"}, {7.999, "0:07"}};
    for (const auto& [seconds, text] : cases) EXPECT_EQ(HUDView::clock(seconds), text) << seconds;
}

TEST(HUDView, RowFollowsThePillGeometryInEveryPhase) {
    const QString hold = HUDView::holdHint;
    const QString handsfree = HUDView::handsfreeHint;
    // The keys by the names this desktop's keyboards print on them.
    EXPECT_EQ(handsfree, "Klicka på pingvinen eller tryck höger Alt eller Ctrl");
    struct Case {
        const char* name;
        HUDModel::Phase phase;
        HUDView::Icon icon;
        double iconSide;
        bool waveform;
        std::vector<std::tuple<QString, int, QFont::Weight, QColor>> lines;  // text, size, weight, colour
        double textWidth;
    };
    const Case cases[] = {
        {"listening", HUDModel::Listening{false}, HUDView::Icon::dot, 12, true,
         {{"0:07", 17, QFont::DemiBold, Qt::white}, {hold, 14, QFont::Normal, tamberlo::Brand::soft()}},
         std::max(clockWidth("0:07"), advance(hold, 14, QFont::Normal))},
        {"hands-free", HUDModel::Listening{true}, HUDView::Icon::dot, 12, true,
         {{"0:07", 17, QFont::DemiBold, Qt::white}, {handsfree, 14, QFont::Normal, tamberlo::Brand::soft()}},
         std::max(clockWidth("0:07"), advance(handsfree, 14, QFont::Normal))},
        {"waiting", HUDModel::Waiting{}, HUDView::Icon::dot, 12, false,
         {{"Tryck igen för handsfree", 15, QFont::Medium, Qt::white}},
         advance("Tryck igen för handsfree", 15, QFont::Medium)},
        {"writing", HUDModel::Writing{}, HUDView::Icon::spinner, 16, false,
         {{"Skriver …", 16, QFont::DemiBold, Qt::white}}, advance("Skriver …", 16, QFont::DemiBold)},
        {"done", HUDModel::Done{"3 ord inklistrade"}, HUDView::Icon::checkmark, 20, false,
         {{"3 ord inklistrade", 15, QFont::Medium, Qt::white}}, advance("3 ord inklistrade", 15, QFont::Medium)},
        {"problem", HUDModel::Problem{"Jag hörde inget tal"}, HUDView::Icon::exclamationmark, 20, false,
         {{"Jag hörde inget tal", 15, QFont::Medium, Qt::white}}, advance("Jag hörde inget tal", 15, QFont::Medium)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // At 7.6 s the clock must still read 0:07, the text the table gives for both listening
        // rows.
        const auto layout = HUDView::layout(c.phase, 7.6s);
        // Padding, icon, gap, then the waveform with its gap if there is one, the text and padding
        // again. Without a waveform, a 20-point icon makes this 74 plus the text; when listening
        // it is 230 plus the text.
        const double width = 20 + c.iconSide + 14 + (c.waveform ? 150 + 14 : 0) + c.textWidth + 20;
        EXPECT_NEAR(layout.pill.width(), width, 1e-6);
        EXPECT_EQ(layout.pill.height(), 64);
        EXPECT_EQ(layout.pill.top(), 24);
        // Centred in a window of 520 × 112, wider when the pill needs room for itself and its shadow.
        EXPECT_NEAR(layout.window.width(), std::max(520.0, width + 48), 1e-9);
        EXPECT_EQ(layout.window.height(), 112);
        // Equal margins on both sides: left and right edge add up to the window's width only when
        // the pill is centred.
        EXPECT_NEAR(layout.pill.left() + layout.pill.right(), layout.window.width(), 1e-9);
        EXPECT_EQ(layout.icon, c.icon);
        EXPECT_EQ(layout.iconFrame, QRectF(layout.pill.left() + 20, middle - c.iconSide / 2, c.iconSide, c.iconSide));
        if (c.waveform) {
            // Asserted, since the next line reads the optional's value.
            ASSERT_TRUE(layout.waveformSlot);
            EXPECT_EQ(*layout.waveformSlot, QRectF(layout.pill.left() + 20 + 12 + 14, middle - 15, 150, 30));
        } else {
            EXPECT_FALSE(layout.waveformSlot);
        }
        // The loop and the check after it index the lines, so a wrong count has to end the test
        // here.
        ASSERT_EQ(layout.lines.size(), c.lines.size());
        // Measured back from the right padding. textWidth is that of the widest line, and the
        // narrower line must start at the same left edge.
        const double textLeft = layout.pill.right() - 20 - c.textWidth;
        double bottom = 0;
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            const auto& [text, size, weight, colour] = c.lines[i];
            const auto& line = layout.lines[i];
            EXPECT_EQ(line.text, text);
            EXPECT_EQ(line.font.pixelSize(), size);
            EXPECT_EQ(line.font.weight(), weight);
            EXPECT_EQ(line.colour, colour);
            EXPECT_NEAR(line.frame.left(), textLeft, 1e-6);  // leading-aligned
            if (i > 0) {
                EXPECT_NEAR(line.frame.top(), bottom + 2, 1e-6);  // clock over hint, 2 apart
            }
            bottom = line.frame.bottom();
        }
        // The text block is centred on the row.
        EXPECT_NEAR((layout.lines.front().frame.top() + layout.lines.back().frame.bottom()) / 2, middle, 1e-6);
    }
    // The hidden phase has no pill at all, and the other measurements do not apply to it.
    EXPECT_TRUE(HUDView::layout(HUDModel::Hidden{}, 0s).pill.isEmpty());
}

TEST(HUDView, LongTextsAreCutToTwoLinesAndShortOnesKeepTheirWidth) {
    // Six copies are far more than two lines of 360 hold, so the text has to be cut.
    const QString longText = QString("Texten ligger i urklipp – tryck Ctrl+V. ").repeated(6);
    const auto layout = HUDView::layout(HUDModel::Problem{longText.toStdString()}, 0s);
    ASSERT_EQ(layout.lines.size(), 2U);
    EXPECT_TRUE(longText.startsWith(layout.lines[0].text));
    EXPECT_TRUE(layout.lines[1].text.endsWith(QChar(0x2026)));
    for (const auto& line : layout.lines) EXPECT_LE(line.frame.width(), 360);
    // At most 434 wide, which with the 48 for the shadow still fits the ordinary window of 520.
    EXPECT_LE(layout.pill.width(), 20 + 20 + 14 + 360 + 20);
    // Two lines of one wrapped text stand a line spacing apart, unlike clock and hint, which are
    // separate texts with a gap of 2.
    EXPECT_NEAR(layout.lines[1].frame.top() - layout.lines[0].frame.top(),
                QFontMetricsF(layout.lines[0].font).lineSpacing(), 1e-6);

    const auto twoLines = HUDView::layout(HUDModel::Done{"Lösenordsfält – inget inklistrat. Texten finns under Senaste."}, 0s);
    ASSERT_EQ(twoLines.lines.size(), 2U);
    EXPECT_FALSE(twoLines.lines[1].text.endsWith(QChar(0x2026)));
    // Joining the lines with one space gives the text back, so wrapping took away only the space
    // at the break.
    EXPECT_EQ(twoLines.lines[0].text + " " + twoLines.lines[1].text,
              "Lösenordsfält – inget inklistrat. Texten finns under Senaste.");
}

TEST(HUDView, TheHandsFreeHintIsNeverCutAtTheWindowsEdge) {
    // The longest row: clock and hint beside the waveform, wider than 520 with its padding.
    const auto layout = HUDView::layout(HUDModel::Listening{true}, 0s);
    EXPECT_GT(layout.window.width(), 520);
    // The window has grown to the pill's width plus 48, which leaves 24 on each side.
    EXPECT_NEAR(layout.pill.left(), 24, 1e-9);
    const auto& hint = layout.lines.back();
    EXPECT_EQ(hint.text, HUDView::handsfreeHint);
    EXPECT_LE(hint.frame.right(), layout.pill.right() - 20 + 1e-9);

    // Drawn whole: its image is as wide as the window, and the capsule ends inside it.
    HUDModel model;
    model.setPhase(HUDModel::Listening{true});
    const QImage image = HUDView::render(model, model.started()).convertToFormat(QImage::Format_ARGB32);
    // The window's width comes from font metrics and may be fractional; the image needs whole
    // pixels and is rounded up so that nothing is lost.
    EXPECT_EQ(image.width(), static_cast<int>(std::ceil(layout.window.width())));
    EXPECT_EQ(qAlpha(image.pixel(static_cast<int>(layout.pill.right()) - 4, 56)), 255);
    // The last column is fully transparent, so the shadow too ends inside the image.
    EXPECT_EQ(qAlpha(image.pixel(image.width() - 1, 56)), 0);
}

TEST(HUDView, RendersTheWindowAtAnyScale) {
    EXPECT_EQ(render(HUDModel::Writing{}).size(), QSize(520, 112));
    // The scale multiplies the pixels, not the layout: twice 520 × 112 is 1040 × 224.
    EXPECT_EQ(render(HUDModel::Writing{}, std::vector<float>(32, 0.0f), 0s, 2).size(), QSize(1040, 224));
    const QImage hidden = render(HUDModel::Hidden{});
    int drawn = 0;
    for (int y = 0; y < hidden.height(); ++y)
        for (int x = 0; x < hidden.width(); ++x) drawn += qAlpha(hidden.pixel(x, y)) != 0;
    EXPECT_EQ(drawn, 0);
}

// The capsule of every phase: transparent around it, its gradient inside, its edges where the
// layout puts them, and its shadow 8 below with a blur of 18.
TEST(HUDView, DrawsTheCapsuleWithItsGradientEdgesAndShadow) {
    const HUDModel::Phase phases[] = {HUDModel::Listening{false}, HUDModel::Waiting{}, HUDModel::Writing{},
                                      HUDModel::Done{"2 ord inklistrade"}, HUDModel::Problem{"Jag hörde inget tal"}};
    for (const auto& phase : phases) {
        SCOPED_TRACE(phase.index());
        const QImage image = render(phase);
        const QRectF pill = HUDView::layout(phase, 0s).pill;
        // Column 519 is the last one only while the window is 520 wide, so a phase whose pill
        // needs a wider window does not belong in this list.
        for (const QPoint corner : {QPoint(0, 0), QPoint(519, 0), QPoint(0, 111), QPoint(519, 111)})
            EXPECT_EQ(qAlpha(image.pixel(corner)), 0);
        // The fill, where nothing is drawn on it: in the leading padding and above the row.
        for (const QPoint at : {QPoint(static_cast<int>(pill.left()) + 9, 56), QPoint(static_cast<int>(pill.center().x()), 28),
                                QPoint(static_cast<int>(pill.right()) - 10, 60), QPoint(static_cast<int>(pill.center().x()), 84)}) {
            SCOPED_TRACE(at.x());
            EXPECT_COLOUR_NEAR(pixel(image, at.x(), at.y()), background(pill, at.x(), at.y()), 3);
        }
        // The edges on the middle row: opaque from the capsule's left edge to its right edge.
        const int left = static_cast<int>(std::ceil(pill.left())) + 1;
        const int right = static_cast<int>(std::floor(pill.right())) - 2;
        EXPECT_EQ(qAlpha(image.pixel(left, 56)), 255);
        EXPECT_EQ(qAlpha(image.pixel(right, 56)), 255);
        // Two pixels beyond the edge only the shadow is left. At 45 % black its alpha cannot
        // exceed about 115, so 200 separates it clearly from the capsule.
        EXPECT_LT(qAlpha(image.pixel(left - 3, 56)), 200);
        EXPECT_LT(qAlpha(image.pixel(right + 3, 56)), 200);
        // The border: white at 14 % over the fill on the top edge.
        const int x = static_cast<int>(pill.center().x());
        // Row 24 is the pill's topmost row, where the border lies over the gradient.
        EXPECT_COLOUR_NEAR(pixel(image, x, 24), mix(Qt::white, 0.14, background(pill, x, 24)), 3);
        // The shadow below: black at 45 %, the capsule moved 8 down and blurred (sigma 9).
        for (const int y : {90, 95, 100, 104}) {
            // The pill ends at 88 and its shadow at 96. For row 95 the pixel's centre is 0.5
            // inside, giving about 0.45 × 0.52 = 0.235; for row 104 it is 8.5 outside, giving
            // about 0.08. Treating the edge as a straight line works here because the column is at
            // the pill's centre, far from the round ends.
            const double inside = 88 + 8 - (y + 0.5);
            EXPECT_NEAR(qAlpha(image.pixel(x, y)) / 255.0, 0.45 * normalCdf(inside / 9), 0.015) << y;
            EXPECT_LE(qRed(image.pixel(x, y)), 1);
        }
    }
}

TEST(HUDView, ListeningShowsAGlowingDotLevelBarsAndTheClock) {
    std::vector<float> levels(32, 0.0f);
    // The four levels cover a bar below the minimum height, a middle one, a full one and the last
    // in the row.
    levels[3] = 0.05f;
    levels[10] = 0.5f;
    levels[20] = 1.0f;
    levels[31] = 0.8f;
    const auto layout = HUDView::layout(HUDModel::Listening{false}, 65s);
    const QImage image = render(HUDModel::Listening{false}, levels, 65.4s);
    const QRectF& pill = layout.pill;

    // The dot: coral, with a coral glow around it.
    const QPointF dot = layout.iconFrame.center();
    EXPECT_COLOUR_NEAR(pixel(image, static_cast<int>(dot.x()), static_cast<int>(dot.y())), coral(), 2);
    const int glowX = static_cast<int>(layout.iconFrame.left()) - 2;
    // Coral has more red than the fill, so a clear rise in red just outside the dot shows the
    // glow.
    EXPECT_GT(qRed(image.pixel(glowX, static_cast<int>(dot.y()))), background(pill, glowX, 56).red() + 20);

    // The bars: 2.5 wide, 3 apart, the row centred on the 150-point slot, each max(level × 30, 3)
    // high and coral at 0.55 + 0.45 × level.
    const QRectF slot = *layout.waveformSlot;
    // Thirty-two bars and 31 gaps make 173, more than the slot's 150. Centred on the slot, the row
    // therefore sticks out by 11.5 at each end.
    const double rowLeft = slot.center().x() - (32 * 2.5 + 31 * 3) / 2;
    EXPECT_NEAR(rowLeft, slot.left() - 11.5, 1e-9);
    for (const int i : {3, 10, 20, 31}) {  // the first bars stand in the dot's glow
        SCOPED_TRACE(i);
        const double barLeft = rowLeft + i * 5.5;
        // A bar of 2.5 starting at a fraction always covers at least one whole pixel column.
        // Reading that column avoids the blended edges, whose colour would depend on the fraction.
        const int column = static_cast<int>(std::ceil(barLeft));  // a pixel the bar covers whole
        ASSERT_LE(column + 1, barLeft + 2.5);
        const double level = levels[static_cast<std::size_t>(i)];
        const double opacity = 0.55 + 0.45 * level;
        EXPECT_COLOUR_NEAR(pixel(image, column, 56), mix(coral(), opacity, background(pill, column, 56)), 3);
        int covered = 0;
        // Counts the rows of the column that differ from the fill, which is the bar's height. Rows
        // 24 and 87 are left out because the border would count as well.
        for (int y = 25; y < 87; ++y)  // inside the border
            if (distance(pixel(image, column, y), background(pill, column, y)) > 12) ++covered;
        // For the four bars this is 3 (1.5 raised to the minimum), 15, 30 and 24; rounded or
        // blended ends may cost up to two rows.
        EXPECT_NEAR(covered, std::max(level * 30, 3.0), 2);
    }

    // The clock reads 1:05 at 65.4 s; its ink and the hint's sit where the fonts put them.
    ASSERT_EQ(layout.lines.size(), 2U);
    EXPECT_EQ(layout.lines[0].text, "1:05");
    expectInkOf(image, pill, layout.lines[0]);
    expectInkOf(image, pill, layout.lines[1]);
}

TEST(HUDView, TextsOfEachPhaseAreDrawnWhereTheLayoutPutsThem) {
    const HUDModel::Phase phases[] = {
        HUDModel::Waiting{}, HUDModel::Writing{}, HUDModel::Done{"12 ord inklistrade"},
        HUDModel::Problem{"Mikrofonen startade inte. Välj mikrofon i skrivbordets ljudinställningar."}};
    for (const auto& phase : phases) {
        SCOPED_TRACE(phase.index());
        const auto layout = HUDView::layout(phase, 0s);
        const QImage image = render(phase);
        for (const auto& line : layout.lines) expectInkOf(image, layout.pill, line);
    }
}

TEST(HUDView, OutcomeSymbolsAreFilledCirclesWithTheirMarkCutOut) {
    // The sample points are relative to the icon's 20-point frame and are moved to its place in
    // the layout before the image is read.
    struct Case {
        HUDModel::Phase phase;
        QColor colour;
        QPointF filled;  // inside the circle, off the mark (in a 20-point frame)
        QPointF mark;    // on the mark
    };
    const Case cases[] = {
        {HUDModel::Done{"klart"}, sky(), {10, 3.5}, {8.8, 13.2}},
        {HUDModel::Problem{"fel"}, coral(), {4, 10}, {10, 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phase.index());
        const auto layout = HUDView::layout(c.phase, 0s);
        const QImage image = render(c.phase);
        const QPointF origin = layout.iconFrame.topLeft();
        const QPoint filled = (origin + c.filled).toPoint();
        const QPoint mark = (origin + c.mark).toPoint();
        EXPECT_COLOUR_NEAR(pixel(image, filled.x(), filled.y()), c.colour, 3);
        // Where the mark is cut out, the capsule's own fill shows through. The mark is thin and
        // its edge pixels are blended, so the tolerance is much wider than for the filled part.
        EXPECT_COLOUR_NEAR(pixel(image, mark.x(), mark.y()), background(layout.pill, mark.x(), mark.y()), 24);
    }
}

TEST(HUDView, TheSpinnerTurns) {
    const auto layout = HUDView::layout(HUDModel::Writing{}, 0s);
    const QImage first = render(HUDModel::Writing{}, std::vector<float>(32, 0.0f), 0s);
    const QImage later = render(HUDModel::Writing{}, std::vector<float>(32, 0.0f), 0.25s);
    const QRect frame = layout.iconFrame.toAlignedRect();
    // Ink more than 10 wide in a 16-point frame shows that the spinner is really drawn; otherwise
    // two images could differ by a stray pixel.
    EXPECT_GT(ink(first, layout.pill, frame, 80).width(), 10);
    EXPECT_NE(first.copy(frame), later.copy(frame));
    const QPoint centre = layout.iconFrame.center().toPoint();
    // The middle of the spinner stays empty and shows the plain fill.
    EXPECT_COLOUR_NEAR(pixel(first, centre.x(), centre.y()), background(layout.pill, centre.x(), centre.y()), 3);
}

TEST(Waveform, BarsFollowTheirLevels) {
    // A level of zero, one whose height falls below the minimum, and a full one.
    const Waveform waveform{{0.0f, 0.05f, 1.0f}};
    EXPECT_DOUBLE_EQ(waveform.width(), 3 * 2.5 + 2 * 3);
    EXPECT_DOUBLE_EQ(Waveform{std::vector<float>(32, 0.0f)}.width(), 173);
    const auto bars = waveform.bars(QRectF(0, 0, 150, 30));
    ASSERT_EQ(bars.size(), 3U);
    // The three bars are 13.5 wide together, so the first starts at 75 - 6.75 = 68.25. A height of
    // 3 centred in 30 starts at 13.5.
    EXPECT_EQ(bars[0], QRectF(75 - 13.5 / 2, 13.5, 2.5, 3));
    EXPECT_EQ(bars[1].height(), 3);  // 1.5 is below the minimum
    // Two steps of 5.5, a bar and its gap, to the right of the first; at full level it fills the
    // slot's height.
    EXPECT_EQ(bars[2], QRectF(75 - 13.5 / 2 + 11, 0, 2.5, 30));
    EXPECT_DOUBLE_EQ(Waveform::opacity(0), 0.55);
    EXPECT_DOUBLE_EQ(Waveform::opacity(1), 1.0);
}

TEST(HUDView, OnScreenAPhaseChangeCrossFadesAndLevelsMoveThere) {
    HUDModel model;
    HUDView view(model, std::make_shared<platform::SystemClock>());
    model.setPhase(HUDModel::Writing{});  // off screen: no animation
    EXPECT_NE(view.phaseTransition().state(), QAbstractAnimation::Running);
    // Animations run only for a visible view, so it must be shown before the next change of phase.
    view.show();
    model.setPhase(HUDModel::Done{"klart"});
    EXPECT_EQ(view.phaseTransition().state(), QAbstractAnimation::Running);
    EXPECT_EQ(view.phaseTransition().duration(), 180);
    const QEasingCurve& curve = view.phaseTransition().easingCurve();
    // A linear curve would give exactly 0.5 halfway.
    EXPECT_GT(curve.valueForProgress(0.5), 0.5);  // eases out: fast first, slow at the end
    EXPECT_DOUBLE_EQ(curve.valueForProgress(1), 1);
    EXPECT_EQ(view.levelTransition().duration(), 80);
    EXPECT_EQ(view.levelTransition().easingCurve().type(), QEasingCurve::Linear);

    model.push(1.0f);
    EXPECT_EQ(view.levelTransition().state(), QAbstractAnimation::Running);
    // The event loop has not run since push(), so no animation time has passed and the newest bar
    // still shows its old level, although the model already holds 1.
    EXPECT_EQ(view.shownLevels().back(), 0.0f);  // the bar grows from where it stood
    view.hide();
}
