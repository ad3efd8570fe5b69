/*
 * Builds the whole column of widgets once, in the constructor, and afterwards changes it only in
 * sync(). A click calls the model, the model emits changed(), and sync() copies the model's
 * current values into the widgets, so the view keeps no setup state of its own besides what the
 * widgets show. The first show starts a timer that calls the model's refresh(), which comes back
 * to sync() the same way.
 */
#include "tamberlo/ui/SetupView.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

#include "tamberlo/ui/Brand.hpp"
#include "tamberlo/ui/SetupModel.hpp"

namespace tamberlo {
namespace {

// HexArgb writes the alpha first and style sheets read it that way, so translucency survives:
// white at 0.15 becomes #26ffffff. The default name() would drop the alpha.
QString css(const QColor& color) { return color.name(QColor::HexArgb); }

QFont systemFont(int pointSize, QFont::Weight weight) {
    QFont font;
    // The number is taken as pixels, so the text keeps its proportion to the fixed 560-pixel view
    // whatever the font DPI is.
    font.setPixelSize(pointSize);
    font.setWeight(weight);
    return font;
}

QLabel* label(const QString& text, int size, QFont::Weight weight, const QColor& color, QWidget* parent) {
    auto* result = new QLabel(text, parent);
    result->setFont(systemFont(size, weight));
    // The transparent background lets the gradient from SetupView::paintEvent() show behind the
    // text.
    result->setStyleSheet("color: " + css(color) + "; background: transparent;");
    return result;
}

QColor translucentWhite(double opacity) {
    QColor color(Qt::white);
    color.setAlphaF(static_cast<float>(opacity));
    return color;
}

// The coral capsule: the label is the whole button.
QPushButton* capsuleButton(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setFont(systemFont(14, QFont::DemiBold));
    button->setCursor(Qt::PointingHandCursor);
    button->setFlat(true);
    // The 16 is the 8-pixel padding above and below in the style sheet; change them together. Half
    // the height as radius makes the ends round: a font height of 20 gives 36 and a radius of 18.
    const int height = QFontMetrics(button->font()).height() + 16;
    QColor faded = Brand::coral();
    faded.setAlphaF(0.35F);
    // The first arg() fills %1 and %2 in one pass, and each later one fills the lowest marker
    // left, so the calls must stay in the order of %3 and %4.
    button->setStyleSheet(QString("QPushButton { color: %1; background: %2; border: none; border-radius: %3px; "
                                  "padding: 8px 16px; } QPushButton:disabled { background: %4; }")
                              .arg(css(Brand::night()), css(Brand::coral()))
                              .arg(height / 2)
                              .arg(css(faded)));
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return button;
}

// The round badge of a step: its number, or a check mark once done.
class StepBadge : public QWidget {
public:
    // The fixed 36 × 36 size is what the check mark's coordinates in paintEvent() are based on.
    StepBadge(int number, QWidget* parent) : QWidget(parent), number_(number) { setFixedSize(36, 36); }
    void setDone(bool done) {
        done_ = done;
        // Only schedules a repaint, so several changes in one turn of the event loop can be
        // painted together.
        update();
    }
    bool done() const { return done_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = done_ ? Brand::sky() : QColor(Qt::white);
        fill.setAlphaF(done_ ? 0.22F : 0.1F);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawEllipse(rect());
        if (done_) {
            // A check mark of the weight of a 15-point bold glyph.
            QPen pen(Brand::sky(), 2.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
            painter.setPen(pen);
            painter.setBrush(Qt::NoBrush);
            QPainterPath check;
            // Coordinates are pixels in the 36 × 36 badge. The mark spans x 12 to 24.5 and y 13.5
            // to 22.8, so its middle is about (18.25, 18.15), next to the badge's centre at (18,
            // 18).
            check.moveTo(12.0, 18.5);
            check.lineTo(16.2, 22.8);
            check.lineTo(24.5, 13.5);
            painter.drawPath(check);
        } else {
            painter.setPen(Qt::white);
            painter.setFont(systemFont(16, QFont::Bold));
            painter.drawText(rect(), Qt::AlignCenter, QString::number(number_));
        }
    }

private:
    int number_;
    bool done_ = false;
};

}  // namespace

// Plain pointers into one step's row. The widgets belong to their Qt parents, so destroying a Step
// deletes none of them.
struct SetupView::Step {
    QWidget* row = nullptr;
    StepBadge* badge = nullptr;
    QLabel* title = nullptr;
    QLabel* detail = nullptr;
};

std::string SetupView::modelDetail(bool modelReady, bool downloading, double progress,
                                   const std::optional<std::string>& unavailable) {
    // Ready is tested before downloading because both are true while the engine loads after an
    // install: the text then says done although the bar is still visible.
    if (modelReady) return "Hämtad och kontrollerad.";
    if (downloading) {
        // Cuts off instead of rounding, so 100 % is not shown early: 0.999 gives 99.
        const double percent = std::trunc(progress * 100.0);
        return "Hämtar " + std::to_string(static_cast<long long>(percent)) + " % – ungefär 690 MB, en gång.";
    }
    if (unavailable) return *unavailable;
    return "Hämtas en gång från Hugging Face, ungefär 690 MB.";
}

std::string SetupView::accessDetail(bool accessReady, const std::string& problem) {
    std::string text = "Så att kortkommandot fungerar överallt och texten kan klistras in.";
    // The reason is added only while access is missing, and an empty one adds no trailing space.
    if (!accessReady && !problem.empty()) text += " " + problem;
    return text;
}

const char* SetupView::attribution() {
    return "Språkmodellen Lentavo av Brusk (CC BY 4.0) · Core ML-version av tebbolin · Sonwright (Apache 2.0)";
}

SetupView::SetupView(SetupModel& model, MainLoopTimer::Start startTimer, QWidget* parent)
    : QWidget(parent), model_(model), startTimer_(std::move(startTimer)) {
    setFixedSize(side, side);
    // paintEvent() covers the whole rectangle itself, so no palette background is needed
    // underneath.
    setAutoFillBackground(false);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(36, 36, 36, 36);
    column->setSpacing(22);
    column->setAlignment(Qt::AlignTop | Qt::AlignLeft);

    auto* header = new QVBoxLayout;
    header->setSpacing(6);
    auto* title = label("Tamberlo", 40, QFont::Black, Qt::white, this);
    title->setObjectName("title");
    header->addWidget(title);
    auto* promise = label("Svensk diktering med Brusk Lentavo. Allt stannar på din dator.", 16, QFont::Normal,
                          Brand::soft(), this);
    promise->setObjectName("promise");
    promise->setWordWrap(true);
    header->addWidget(promise);
    column->addLayout(header);

    // Builds a row without putting it in the column: the caller first appends the widgets at its
    // right end, then adds the row. The names "badge", "stepTitle" and "stepDetail" repeat in
    // every row, so a lookup by name has to start from "step1", "step2" or "step3".
    const auto makeStep = [this](int number, const QString& name) {
        auto step = std::make_unique<Step>();
        step->row = new QWidget(this);
        step->row->setObjectName(QString("step%1").arg(number));
        auto* row = new QHBoxLayout(step->row);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(16);
        step->badge = new StepBadge(number, step->row);
        step->badge->setObjectName("badge");
        row->addWidget(step->badge, 0, Qt::AlignVCenter);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(3);
        step->title = label(name, 17, QFont::DemiBold, Qt::white, step->row);
        step->title->setObjectName("stepTitle");
        step->detail = label({}, 14, QFont::Normal, Brand::soft(), step->row);
        step->detail->setObjectName("stepDetail");
        step->detail->setWordWrap(true);
        // Wrapped text is laid out from its preferred size; any height left over goes below it.
        step->detail->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        texts->addWidget(step->title);
        texts->addWidget(step->detail);
        // The stretch gives the texts all spare width, which pushes the button or bar to the right
        // edge.
        row->addLayout(texts, 1);
        row->addSpacing(8);
        return step;
    };

    // Index and number differ by one: steps_[0] is the step shown as 1.
    steps_[0] = makeStep(1, "Brusks språkmodell");
    progress_ = new QProgressBar(steps_[0]->row);
    progress_->setObjectName("modelProgress");
    // A thousand steps let the bar move by tenths of a percent; sync() scales the model's 0 to 1
    // by the same 1000.
    progress_->setRange(0, 1000);
    progress_->setTextVisible(false);
    progress_->setFixedSize(150, 6);
    progress_->setStyleSheet(QString("QProgressBar { background: %1; border: none; border-radius: 3px; }"
                                     "QProgressBar::chunk { background: %2; border-radius: 3px; }")
                                 .arg(css(translucentWhite(0.15)), css(Brand::coral())));
    download_ = capsuleButton("Hämta", steps_[0]->row);
    download_->setObjectName("downloadButton");
    // Bar and button share the end of the row; sync() shows at most one of them.
    steps_[0]->row->layout()->addWidget(progress_);
    steps_[0]->row->layout()->addWidget(download_);
    column->addWidget(steps_[0]->row);

    // Placed in the column right below the first step, not in its row, so a long message can use
    // the full width.
    error_ = label({}, 14, QFont::Normal, Brand::coral(), this);
    error_->setObjectName("downloadError");
    error_->setWordWrap(true);
    column->addWidget(error_);

    steps_[1] = makeStep(2, "Mikrofon");
    // Set once here: sync() updates the detail texts of the other two steps but not this one.
    steps_[1]->detail->setText("Så att Tamberlo kan höra dig. Ljudet lämnar aldrig datorn.");
    // The desktop asks no permission for the microphone: the button opens its sound settings.
    allowMic_ = capsuleButton("Öppna ljudinställningar", steps_[1]->row);
    allowMic_->setObjectName("micButton");
    steps_[1]->row->layout()->addWidget(allowMic_);
    column->addWidget(steps_[1]->row);

    steps_[2] = makeStep(3, "Hjälpmedel");
    openAccess_ = capsuleButton("Öppna inställningar", steps_[2]->row);
    openAccess_->setObjectName("accessButton");
    steps_[2]->row->layout()->addWidget(openAccess_);
    column->addWidget(steps_[2]->row);

    // Shared by both settings buttons, since the model holds one commandProblem() for the two.
    commandError_ = label({}, 14, QFont::Normal, Brand::coral(), this);
    commandError_->setObjectName("commandError");
    commandError_->setWordWrap(true);
    column->addWidget(commandError_);

    auto* divider = new QFrame(this);
    divider->setObjectName("divider");
    divider->setFixedHeight(1);
    divider->setStyleSheet("background: " + css(translucentWhite(0.15)) + "; border: none;");
    column->addWidget(divider);

    // One container for both lines, so sync() can show or hide them together.
    ready_ = new QWidget(this);
    ready_->setObjectName("ready");
    auto* readyColumn = new QVBoxLayout(ready_);
    readyColumn->setContentsMargins(0, 0, 0, 0);
    readyColumn->setSpacing(6);
    auto* readyTitle = label("Klart! Klicka på pingvinen och prata.", 18, QFont::DemiBold, Qt::white, ready_);
    readyTitle->setObjectName("readyTitle");
    auto* readyText = label("Klicka igen när du är klar. Du kan också hålla in höger Alt eller höger Ctrl. Esc "
                            "avbryter. Dikteringar sparas i två timmar under Senaste i menyn i systemfältet.",
                            14, QFont::Normal, Brand::soft(), ready_);
    readyText->setObjectName("readyText");
    readyText->setWordWrap(true);
    readyColumn->addWidget(readyTitle);
    readyColumn->addWidget(readyText);
    column->addWidget(ready_);

    // Takes up the height that hidden messages leave free, which keeps the credits at the bottom.
    column->addStretch(1);

    auto* credits = label(attribution(), 12, QFont::Normal, translucentWhite(0.55), this);
    credits->setObjectName("attribution");
    credits->setWordWrap(true);
    column->addWidget(credits);

    connect(download_, &QPushButton::clicked, this, [this] { model_.downloadModel(); });
    connect(allowMic_, &QPushButton::clicked, this, [this] { model_.askMic(); });
    connect(openAccess_, &QPushButton::clicked, this, [this] { model_.askAccess(); });
    // The view is the receiver, so Qt drops the connection when the view is destroyed, even if the
    // model lives on.
    connect(&model_, &SetupModel::changed, this, &SetupView::sync);
    // changed() reports only later assignments; without this first call the empty messages and the
    // ready note would be visible until then.
    sync();
}

// Defined here because destroying the unique_ptrs in steps_ needs the complete Step, which the
// header only declares.
SetupView::~SetupView() = default;

// Rewrites every state-dependent widget from the model, whatever changed, so repeated calls do no
// harm. One refresh() emits changed() three times and therefore runs this three times.
void SetupView::sync() {
    const SetupModel& m = model_;
    steps_[0]->badge->setDone(m.modelReady());
    steps_[0]->detail->setText(
        QString::fromStdString(modelDetail(m.modelReady(), m.downloading(), m.progress(), m.installUnavailable())));
    // The trailing place looks at the flags in its own order: the bar stays while the engine
    // loads after a finished download.
    progress_->setVisible(m.downloading());
    // Clamped to the bar's range, then rounded: 0.4567 sets 457, while modelDetail() writes 45 %.
    progress_->setValue(static_cast<int>(std::lround(std::clamp(m.progress(), 0.0, 1.0) * 1000.0)));
    // Before the download only the button shows, during it only the bar, and once the model is
    // ready and nothing is running, neither.
    download_->setVisible(!m.downloading() && !m.modelReady());
    // When installing is impossible the button stays visible but faded, next to the reason in the
    // detail text.
    download_->setEnabled(!m.installUnavailable());

    // Hidden rather than just emptied, because the layout skips hidden widgets and so leaves no
    // gap for the message.
    error_->setVisible(m.downloadError().has_value());
    error_->setText(QString::fromStdString(m.downloadError().value_or("")));

    steps_[1]->badge->setDone(m.micReady());
    allowMic_->setVisible(!m.micReady());

    steps_[2]->badge->setDone(m.accessReady());
    steps_[2]->detail->setText(QString::fromStdString(accessDetail(m.accessReady(), m.accessProblem())));
    openAccess_->setVisible(!m.accessReady());

    commandError_->setVisible(m.commandProblem().has_value());
    commandError_->setText(QString::fromStdString(m.commandProblem().value_or("")));

    // Can also go from visible to hidden, for instance when a refresh finds that the microphone is
    // gone.
    ready_->setVisible(m.allReady());
}

void SetupView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QLinearGradient gradient(rect().topLeft(), rect().bottomRight());
    gradient.setColorAt(0.0, Brand::graphite());
    gradient.setColorAt(1.0, Brand::night());
    painter.fillRect(rect(), gradient);
}

void SetupView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The stored handle keeps later shows from starting a second timer. With an empty startTimer_
    // the view never refreshes the model by itself.
    if (!refresher_ && startTimer_) refresher_ = startTimer_(refreshInterval, [this] { model_.refresh(); });
}

}  // namespace tamberlo
