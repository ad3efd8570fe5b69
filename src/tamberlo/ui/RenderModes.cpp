/*
 * Renders the icon, the penguin previews and the screenshots of the pill, penguin and setup window
 * to PNG files. run() sets up an offscreen application and picks a mode; the mode stages models in
 * memory, has an image function draw them through render() or renderWidget(), and passes the image
 * to written(), which saves it and works out a message if that fails. A failure travels back as
 * optional text, and run() turns it into the error line and exit status. The image functions rely
 * on an application object that exists before they are called.
 */
#include "tamberlo/ui/RenderModes.hpp"

#include <QApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>

#include "tamberlo/core/CommandLine.hpp"
#include "tamberlo/core/HUDModel.hpp"
#include "tamberlo/ui/Brand.hpp"
#include "tamberlo/ui/DisplayList.hpp"
#include "tamberlo/ui/Fonts.hpp"
#include "tamberlo/ui/HUDView.hpp"
#include "tamberlo/ui/PenguinDrawing.hpp"
#include "tamberlo/ui/SetupModel.hpp"
#include "tamberlo/ui/SetupView.hpp"

namespace tamberlo {

namespace {

using Variant = PenguinDrawing::Variant;
constexpr double penguinWidth = PenguinDrawing::width;
constexpr double penguinHeight = PenguinDrawing::height;

// The wall clock sets the phase of waves, pulse and typing dots, so two runs can give slightly
// different pictures.
double now() {
    return PenguinDrawing::referenceSeconds(std::chrono::system_clock::now());
}

// Paints the penguin of `model` with the centre of its box at `centre`.
void drawPenguin(QPainter& painter, const HUDModel& model, Variant variant, bool iconStyle, QPointF centre) {
    // Several penguins may share one painter, so the move to `centre` is undone before the next is
    // placed.
    painter.save();
    painter.translate(centre);
    paint(painter, PenguinDrawing::view(PenguinDrawing::still(model, variant, iconStyle, now())));
    painter.restore();
}

// The penguin of `model`, padded by `padding` points on every side.
QImage paddedPenguin(const HUDModel& model, Variant variant, double padding) {
    // The margin gives the glow and waves room outside the box. A padding of 40 makes 216 × 236
    // points, or 648 × 708 pixels at three per point.
    const QSizeF size(penguinWidth + 2 * padding, penguinHeight + 2 * padding);
    return RenderModes::render(size, RenderModes::shotScale, [&](QPainter& painter) {
        drawPenguin(painter, model, variant, false, {size.width() / 2, size.height() / 2});
    });
}

// A setup model with all three steps done, staged in memory: nothing is probed, installed or
// granted, and no settings are opened.
std::unique_ptr<SetupModel> readySetup() {
    SetupModel::System system;
    system.modelInstalled = [] { return true; };
    system.microphoneReady = [] { return true; };
    system.accessProblem = []() -> std::optional<std::string> { return std::nullopt; };
    system.install = [](const LentavoModel::Progress&, std::stop_token) {};
    system.loadEngine = [](std::function<void()> done) { done(); };
    system.openMicrophoneSettings = [](DesktopCommands::Outcome) {};
    system.openAccessSettings = [](DesktopCommands::Outcome) {};
    auto model = std::make_unique<SetupModel>(std::move(system));
    // The steps are also marked done directly, so the picture does not depend on a probe having
    // run first.
    model->setModelReady(true);
    model->setMicReady(true);
    model->setAccessReady(true);
    return model;
}

// All levels get the same value, so the recent peak the penguin shows equals `level`; 0 looks the
// same as having no levels.
std::unique_ptr<HUDModel> modelWith(HUDModel::Phase phase, float level) {
    auto model = std::make_unique<HUDModel>();
    model->setPhase(std::move(phase));
    model->setLevels(std::vector<float>(HUDModel::levelCount, level));
    return model;
}

}  // namespace

// Values lie between 0.25 and 0.85. The penguin goes by the last four, i = 28 to 31, whose largest
// is |sin 20.3| · 0.6 + 0.25 ≈ 0.85 at i = 29, so its listening shot shows a level close to the
// top of the range.
std::vector<float> RenderModes::levelPattern() {
    std::vector<float> levels;
    for (int i = 0; i < 32; ++i) levels.push_back(float(std::abs(std::sin(0.7 * double(i))) * 0.6 + 0.25));
    return levels;
}

QImage RenderModes::render(QSizeF points, double scale, const std::function<void(QPainter&)>& draw) {
    const QSize pixels(int(std::lround(points.width() * scale)), int(std::lround(points.height() * scale)));
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    // An empty size or a failed allocation gives a null image. It is returned unpainted, and
    // writePng() reports it as a failure.
    if (image.isNull()) return image;
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.scale(scale, scale);
    draw(painter);
    return image;
}

QImage RenderModes::renderWidget(QWidget& widget, double scale) {
    // Laid out and polished as on screen, without appearing anywhere.
    widget.setAttribute(Qt::WA_DontShowOnScreen);
    widget.show();
    // Sized after show(), because the layout may settle the widget's size only then.
    QImage image((QSizeF(widget.size()) * scale).toSize(), QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) return image;
    // With this ratio the widget paints in its own points while filling `scale` times as many
    // pixels. It goes back to 1 before the return so that callers see a plain pixel image.
    image.setDevicePixelRatio(scale);
    image.fill(Qt::transparent);
    // Without DrawWindowBackground the unpainted parts of the widget stay transparent.
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    widget.hide();
    image.setDevicePixelRatio(1);
    return image;
}

bool RenderModes::writePng(const QImage& image, const std::string& path) {
    if (image.isNull()) return false;
    return image.save(QString::fromStdString(path), "PNG");
}

QImage RenderModes::iconImage() {
    return render({iconSize, iconSize}, 1, [](QPainter& painter) {
        const QPointF centre(iconSize / 2, iconSize / 2);
        // Leaves 100 pixels free on each side: the background runs from 100 to 924.
        const QRectF background = centredBox(centre.x(), centre.y(), 824, 824);
        // The rounded background with the gradient; the glow is then laid only onto it
        // (source-atop keeps the background's antialiased edge and transparent corners).
        QPainterPath rounded;
        rounded.addRoundedRect(background, 185, 185);
        QLinearGradient gradient(background.topLeft(), background.bottomRight());
        gradient.setColorAt(0, QColor::fromRgbF(69.0F / 255.0F, 58.0F / 255.0F, 130.0F / 255.0F));
        gradient.setColorAt(1, Brand::night());
        painter.fillPath(rounded, gradient);
        // The glow, 140 points right of and 170 points above the centre.
        const QPointF glowCentre = centre + QPointF(140, -170);
        QRadialGradient glow(glowCentre, 330);
        glow.setColorAt(0, withOpacity(Brand::coral(), 0.35));
        // Full strength holds out to radius 10, then fades to nothing at 330. The circle filled
        // below has radius 350, so its edge lies where the glow is already transparent and leaves
        // no rim.
        glow.setColorAt(10.0 / 330.0, withOpacity(Brand::coral(), 0.35));
        glow.setColorAt(1, withOpacity(Brand::coral(), 0.0));
        QPainterPath circle;
        circle.addEllipse(glowCentre, 350, 350);
        painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
        painter.fillPath(circle, glow);
        // Source-atop would cut the penguin off at the background. Its box, 680 × 780 pixels
        // centred at (512, 542), reaches down to 932, past the background's edge at 924.
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);

        // The penguin, five times its size, 30 points below the centre; not clipped.
        HUDModel model;
        painter.save();
        painter.translate(centre + QPointF(0, 30));
        painter.scale(5, 5);
        paint(painter, PenguinDrawing::view(PenguinDrawing::still(model, Variant::headphones, true, now())));
        painter.restore();
    });
}

QImage RenderModes::penguinPreviewImage() {
    constexpr double spacing = 6;
    constexpr double padding = 16;
    // One row per costume, resting on the left and listening on the right: 310 × 512 points. Row
    // centres fall at y = 94, 256 and 418, and the last box ends at 496, leaving the bottom
    // padding of 16. Another costume needs another row here.
    const QSizeF size(2 * penguinWidth + spacing + 2 * padding, 3 * penguinHeight + 2 * spacing + 2 * padding);
    return render(size, shotScale, [&](QPainter& painter) {
        const auto resting = modelWith(HUDModel::Hidden{}, 0.0F);
        const auto listening = modelWith(HUDModel::Listening{true}, 0.6F);
        double y = padding + penguinHeight / 2;
        for (const Variant variant : PenguinDrawing::allVariants) {
            const double left = padding + penguinWidth / 2;
            drawPenguin(painter, *resting, variant, false, {left, y});
            drawPenguin(painter, *listening, variant, false, {left + penguinWidth + spacing, y});
            y += penguinHeight + spacing;
        }
    });
}

QImage RenderModes::figurePreviewImage() {
    constexpr double spacing = 8;
    constexpr double padding = 20;
    // The 5 and 4 must match the phases listed below. The width is 752 points; centres run from x
    // = 88 in steps of 144 to 664, whose box ends at 732, leaving the right padding of 20.
    const QSizeF size(5 * penguinWidth + 4 * spacing + 2 * padding, penguinHeight + 2 * padding);
    return render(size, shotScale, [&](QPainter& painter) {
        // The texts of Done and Problem do not reach the picture, since a pose carries a mood but
        // no text.
        const HUDModel::Phase phases[] = {HUDModel::Hidden{}, HUDModel::Listening{true}, HUDModel::Writing{},
                                          HUDModel::Done{"ok"}, HUDModel::Problem{"x"}};
        double x = padding + penguinWidth / 2;
        for (const auto& phase : phases) {
            const float level = std::holds_alternative<HUDModel::Listening>(phase) ? 0.6F : 0.0F;
            const auto model = modelWith(phase, level);
            drawPenguin(painter, *model, Variant::headphones, false, {x, padding + penguinHeight / 2});
            x += penguinWidth + spacing;
        }
    });
}

std::optional<std::string> RenderModes::folderProblem(const std::string& folder) {
    std::error_code ignored;
    // The error_code overloads keep a failed lookup from throwing; it reads as false, so a folder
    // that cannot be examined is told as missing. A link to a folder counts as a folder.
    if (std::filesystem::is_directory(folder, ignored)) return std::nullopt;
    if (std::filesystem::exists(folder, ignored)) return "«" + folder + "» är en fil, inte en mapp.";
    return "Mappen «" + folder + "» finns inte.";
}

std::string RenderModes::writeProblem(const std::string& path) {
    const std::filesystem::path file(path);
    // A bare name such as "a.png" has an empty parent path, which would be told as a missing
    // folder; it means the current one.
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    if (auto problem = folderProblem(folder.string())) return *problem;
    std::error_code ignored;
    if (std::filesystem::is_directory(file, ignored)) return "«" + path + "» är en mapp, inte en fil att skriva.";
    return "Kunde inte skriva «" + path + "».";
}

namespace {

// The write is tried first and the reason looked up only after it fails, so the message describes
// the disk as it is then.
std::optional<std::string> written(const QImage& image, const std::string& path) {
    if (RenderModes::writePng(image, path)) return std::nullopt;
    return RenderModes::writeProblem(path);
}

}  // namespace

std::optional<std::string> RenderModes::uiShots(const std::string& folder) {
    // Checked before any drawing, so a missing folder costs no rendering and gives one message
    // about the folder.
    if (auto problem = folderProblem(folder)) return problem;
    const auto file = [&](const char* name) { return folder + "/" + name; };

    // Listening hands-free for 23 seconds, with the level pattern.
    HUDModel listening;
    listening.setPhase(HUDModel::Listening{true});
    listening.setLevels(levelPattern());
    listening.setStarted(std::chrono::system_clock::now() - std::chrono::seconds(23));
    HUDModel done;
    done.setPhase(HUDModel::Done{"38 ord inklistrade"});
    HUDModel writing;
    writing.setPhase(HUDModel::Writing{});
    HUDModel resting;
    // Declared before the view that refers to it, so that it is destroyed after it.
    const auto setup = readySetup();
    SetupView setupView(*setup);

    // One instant for the three pill shots, read after the start time was set, so the recording is
    // at least 23 seconds old. The name hides the helper now() within this function; the penguin
    // shots still read that through drawPenguin().
    const auto now = std::chrono::system_clock::now();
    // Every shot is tried; the first failure is the one told.
    std::optional<std::string> problem;
    // The whole braced list is evaluated, left to right, before the loop body first runs, which is
    // how a failed shot does not stop the later ones. `failure` is a copy because the list's
    // elements are const; the copy can then be moved from.
    for (auto failure : {written(HUDView::renderView(listening, now, shotScale), file("hud-lyssnar.png")),
                         written(HUDView::renderView(done, now, shotScale), file("hud-klar.png")),
                         written(HUDView::renderView(writing, now, shotScale), file("hud-skriver.png")),
                         written(paddedPenguin(listening, Variant::headphones, 40), file("pingvin-lyssnar.png")),
                         written(paddedPenguin(resting, Variant::headphones, 40), file("pingvin-vila.png")),
                         written(renderWidget(setupView, shotScale), file("startfonster.png"))})
        if (failure && !problem) problem = std::move(failure);
    return problem;
}

std::optional<std::string> RenderModes::icon(const std::string& path) { return written(iconImage(), path); }

std::optional<std::string> RenderModes::penguinPreview(const std::string& path) {
    return written(penguinPreviewImage(), path);
}

std::optional<std::string> RenderModes::figurePreview(const std::string& path) {
    return written(figurePreviewImage(), path);
}

int RenderModes::run(int argc, char** argv, const std::string& option, const std::string& argument) {
    // Offscreen: the same pictures with or without a display. The toolkit's own notes (a
    // missing runtime folder and the like) are dropped: the mode's one line says what matters.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Both this and the platform setting come before the application object: the platform is
    // chosen while it is constructed, and notes can appear then too.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    QApplication application(argc, argv);
    // Set before any drawing, so that widgets made by the modes start from this font.
    QApplication::setFont(Fonts::font(13));
    std::optional<std::string> problem;
    if (option == "--ui-shots") {
        problem = uiShots(argument);
    } else if (option == "--icon") {
        problem = icon(argument);
    } else if (option == "--penguin-preview") {
        problem = penguinPreview(argument);
    } else if (option == "--figure-preview") {
        problem = figurePreview(argument);
    }
    if (!problem) return 0;
    std::cerr << "FEL: " << *problem << '\n';
    return CommandLine::failedStatus;
}

}  // namespace tamberlo
