/*
 * Checks the pictures RenderModes draws, first by calling its functions and then by running the
 * program as a child process. The direct tests compare sizes and a few telling pixels, and the
 * exact text returned when a file or folder cannot be used. The process tests check how the same
 * outcomes reach a caller, as exit status and printed lines. What is written goes into a temporary
 * folder of the test's own, and the PNG files are read back from there.
 */
#include "tamberlo/ui/RenderModes.hpp"

#include <gtest/gtest.h>

#include <QImage>

#include <cmath>
#include <filesystem>
#include <set>
#include <string>

#include "support/ChildProcess.hpp"
#include "support/TemporaryDirectory.hpp"
#include "tamberlo/ui/HUDView.hpp"

namespace tamberlo {
namespace {

namespace fs = std::filesystem;

// A file that is missing or cannot be decoded gives a null image of size 0 × 0, so the size checks
// below also fail when nothing was written.
QImage load(const fs::path& path) {
    return QImage(QString::fromStdString(path.string()));
}

TEST(RenderModesTest, LevelPatternOfTheListeningShots) {
    const auto levels = RenderModes::levelPattern();
    ASSERT_EQ(levels.size(), 32U);
    // The four values checked one by one fit 0.25 + 0.6 · sin(0.7 · i): for i = 1, sin(0.7) is
    // about 0.6442, which gives 0.6365.
    EXPECT_FLOAT_EQ(levels[0], 0.25F);
    EXPECT_NEAR(levels[1], 0.6365, 1e-4);
    EXPECT_NEAR(levels[2], 0.8413, 1e-4);
    EXPECT_NEAR(levels[3], 0.7679, 1e-4);
    EXPECT_NEAR(*std::max_element(levels.begin(), levels.end()), 0.8457, 1e-4);
}

TEST(RenderModesTest, PreviewsHaveTheirPixelSizes) {
    EXPECT_EQ(RenderModes::figurePreviewImage().size(), QSize(2256, 588));
    EXPECT_EQ(RenderModes::penguinPreviewImage().size(), QSize(930, 1536));
    // The strip has a clear background: its corners and the gaps between penguins are empty.
    const QImage strip = RenderModes::figurePreviewImage();
    EXPECT_EQ(qAlpha(strip.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(strip.pixel(strip.width() - 1, strip.height() - 1)), 0);
}

TEST(RenderModesTest, IconIsARoundedSquareWithTransparentCorners) {
    const QImage icon = RenderModes::iconImage();
    ASSERT_EQ(icon.size(), QSize(1024, 1024));
    // The last two points lie 110 pixels in from the top corners, since 1023 - 110 = 913. At x =
    // 512 the background is already opaque at y = 105, so clear pixels at y = 110 here show that
    // its corners are rounded off.
    for (const QPoint corner : {QPoint(0, 0), QPoint(1023, 0), QPoint(0, 1023), QPoint(1023, 1023),
                                QPoint(110, 110), QPoint(913, 110)}) {
        EXPECT_EQ(qAlpha(icon.pixel(corner)), 0) << corner.x() << "," << corner.y();
    }
    // Inside the rounded background it is opaque; just outside it, clear.
    EXPECT_EQ(qAlpha(icon.pixel(512, 105)), 255);
    EXPECT_EQ(qAlpha(icon.pixel(512, 95)), 0);
    EXPECT_EQ(qAlpha(icon.pixel(200, 300)), 255);
}

TEST(RenderModesTest, UiShotsWriteThePillAndPenguinShotsAtThreeTimesTheirSize) {
    testsupport::TemporaryDirectory folder;
    RenderModes::uiShots(folder.path().string());
    std::set<std::string> written;
    for (const auto& entry : fs::directory_iterator(folder.path())) written.insert(entry.path().filename().string());
    // Comparing whole sets catches an unexpected extra file as well as a missing one.
    EXPECT_EQ(written, (std::set<std::string>{"hud-lyssnar.png", "hud-klar.png", "hud-skriver.png", "pingvin-lyssnar.png",
                                              "pingvin-vila.png", "startfonster.png"}));
    const QImage setup = load(folder / "startfonster.png");
    EXPECT_EQ(setup.size(), QSize(1680, 1680));  // 560 × 560 points
    // The pill: as wide as its capsule and the 24 points around it, 112 points high.
    for (const auto& [name, phase] : {std::pair{"hud-lyssnar.png", HUDModel::Phase(HUDModel::Listening{true})},
                                      std::pair{"hud-klar.png", HUDModel::Phase(HUDModel::Done{"38 ord inklistrade"})},
                                      std::pair{"hud-skriver.png", HUDModel::Phase(HUDModel::Writing{})}}) {
        SCOPED_TRACE(name);
        const QImage image = load(folder / name);
        // The pill's width depends on its text, so it is taken from the layout instead of being a
        // fixed number. The 23 seconds must match the elapsed time the shots are drawn with. The
        // 48 is 24 points on each side, and a fraction left after tripling is rounded up: 248.5
        // points would give 745.5 and so 746 pixels. The height is 112 × 3 = 336.
        const double width = tamberlo::HUDView::layout(phase, std::chrono::seconds(23)).pill.width() + 48;
        EXPECT_EQ(image.size(), QSize(static_cast<int>(std::ceil(width * 3)), 336));
        EXPECT_EQ(qAlpha(image.pixel(image.width() / 2, 336 / 2)), 255);  // the capsule's middle
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
    }
    for (const char* name : {"pingvin-lyssnar.png", "pingvin-vila.png"}) {
        SCOPED_TRACE(name);
        const QImage image = load(folder / name);
        // Stops at a file that could not be loaded, because the pixel read below needs an image.
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.size(), QSize(648, 708));  // (136 + 80) × (156 + 80) points
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
    }
}

TEST(RenderModesTest, AMissingFolderWritesNothingAndSaysSo) {
    testsupport::TemporaryDirectory folder;
    const auto missing = (folder / "saknas").string();
    EXPECT_EQ(RenderModes::uiShots(missing), "Mappen «" + missing + "» finns inte.");
    // For a single file the message names the folder that is missing, not the picture that was
    // asked for.
    EXPECT_EQ(RenderModes::icon(missing + "/ikon.png"), "Mappen «" + missing + "» finns inte.");
    // An ordinary file where a folder is expected gets a message of its own, both as the target
    // itself and as the parent in a longer path.
    const auto file = folder.writeFile("fil", "").string();
    EXPECT_EQ(RenderModes::uiShots(file), "«" + file + "» är en fil, inte en mapp.");
    EXPECT_EQ(RenderModes::icon(file + "/ikon.png"), "«" + file + "» är en fil, inte en mapp.");
    EXPECT_FALSE(fs::exists(folder / "saknas"));
    // A null image cannot be saved: the call returns false and must not leave an empty file
    // behind.
    EXPECT_FALSE(RenderModes::writePng(QImage(), (folder / "tom.png").string()));
    EXPECT_FALSE(fs::exists(folder / "tom.png"));
    // A file that cannot be written where its folder exists.
    EXPECT_EQ(RenderModes::figurePreview(folder.path().string()),
              "«" + folder.path().string() + "» är en mapp, inte en fil att skriva.");
    fs::create_directory(folder / "skrivskyddad");
    // Without write permission no new entry can be created in the folder, though it can still be
    // listed and entered.
    fs::permissions(folder / "skrivskyddad", fs::perms::owner_read | fs::perms::owner_exec);
    const auto locked = (folder / "skrivskyddad" / "ikon.png").string();
    if (!RenderModes::writePng(QImage(1, 1, QImage::Format_ARGB32), locked)) {  // root writes anyway
        EXPECT_EQ(RenderModes::writeProblem(locked), "Kunde inte skriva «" + locked + "».");
    }
    // Gives back the write permission, which an ordinary user needs in order to delete what is in
    // the folder.
    fs::permissions(folder / "skrivskyddad", fs::perms::owner_all);
}

// The program itself, as a developer runs it: status 0 when the job was done, else 1 and one
// line on standard error.
TEST(RenderModesTest, TheProgramEndsWithAStatusThatSaysWhetherItRendered) {
    testsupport::TemporaryDirectory folder;
    struct Outcome {
        std::optional<int> status;
        std::vector<std::string> lines;
    };
    // Runs the program with the given arguments and collects its lines and exit status. The lines
    // are read to the end before wait, since a child blocked on a full pipe would never exit. The
    // offscreen platform lets it draw without a display.
    const auto run = [](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), TAMBERLO_PATH);
        testsupport::ChildProcess program({arguments, {{"QT_QPA_PLATFORM", "offscreen"}}, {}, true, true});
        Outcome outcome;
        while (auto line = program.readLine(std::chrono::seconds(60))) outcome.lines.push_back(*line);
        outcome.status = program.wait(std::chrono::seconds(60));
        return outcome;
    };
    const auto ok = run({"--icon", (folder / "ikon.png").string()});
    EXPECT_EQ(ok.status, 0);
    EXPECT_TRUE(ok.lines.empty());
    EXPECT_EQ(load(folder / "ikon.png").size(), QSize(1024, 1024));
    // An option without its value: the line is not understood, and nothing is drawn.
    EXPECT_EQ(run({"--figure-preview", (folder / "figur.png").string(), "--icon"}).status, 2);
    // The valid option comes first on that line, so the missing file shows that the whole line is
    // checked before any drawing starts. Status 2 keeps a line that was not understood apart from
    // a job that failed with 1.
    EXPECT_FALSE(fs::exists(folder / "figur.png"));
    // The same option on its own succeeds, so it was the trailing --icon that made the line above
    // fail.
    EXPECT_EQ(run({"--figure-preview", (folder / "figur.png").string()}).status, 0);
    EXPECT_EQ(load(folder / "figur.png").size(), QSize(2256, 588));

    const auto missing = (folder / "saknas").string();
    for (const auto& arguments : {std::vector<std::string>{"--ui-shots", missing},
                                  std::vector<std::string>{"--icon", missing + "/ikon.png"},
                                  std::vector<std::string>{"--penguin-preview", missing + "/p.png"}}) {
        SCOPED_TRACE(arguments[0]);
        const auto failed = run(arguments);
        EXPECT_EQ(failed.status, 1);
        // The line is the text the functions return in the test above, with "FEL: " in front.
        // Comparing the whole list also rules out further lines.
        EXPECT_EQ(failed.lines, std::vector<std::string>{"FEL: Mappen «" + missing + "» finns inte."});
    }
    EXPECT_FALSE(fs::exists(folder / "saknas"));
}

// Without an X display the program itself says what it needs, in one line and with status 1,
// instead of the toolkit aborting; the render modes draw offscreen and still work.
TEST(RenderModesTest, WithoutADisplayOnlyTheRenderModesRun) {
    testsupport::TemporaryDirectory folder;
    const struct {
        std::string display;
        std::string line;
    } cases[] = {
        {"", "Tamberlo behöver en X11-session, men ingen X-skärm kunde öppnas (DISPLAY är inte satt)."},
        {":424242", "Tamberlo behöver en X11-session, men ingen X-skärm kunde öppnas (DISPLAY=:424242)."},
    };
    for (const auto& c : cases) {
        // The display variables and the platform are set here, so the result does not depend on
        // the session the tests run in. The XDG folders point into the temporary folder, which
        // keeps the program away from the user's own settings and data.
        testsupport::ChildProcess program({{TAMBERLO_PATH},
                                           {{"DISPLAY", c.display}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""},
                                            {"XDG_CONFIG_HOME", (folder / "config").string()},
                                            {"XDG_DATA_HOME", (folder / "data").string()},
                                            {"XDG_STATE_HOME", (folder / "state").string()}},
                                           {},
                                           true,
                                           true});
        // The message tells the two cases apart: a DISPLAY that is not set, and one whose value,
        // repeated in the text, could not be opened.
        EXPECT_EQ(program.readLine(std::chrono::seconds(30)), c.line);
        EXPECT_EQ(program.readLine(std::chrono::seconds(30)), std::nullopt) << "one line only";
        EXPECT_EQ(program.wait(std::chrono::seconds(30)), 1);
    }
    testsupport::ChildProcess icon({{TAMBERLO_PATH, "--icon", (folder / "ikon.png").string()},
                                    {{"DISPLAY", ""}, {"QT_QPA_PLATFORM", "offscreen"}},
                                    {},
                                    true});
    EXPECT_EQ(icon.wait(std::chrono::seconds(60)), 0);
    EXPECT_EQ(load(folder / "ikon.png").size(), QSize(1024, 1024));
    // This is the folder the two runs in the loop were given as XDG_DATA_HOME, so they must have
    // ended before creating any data there.
    EXPECT_FALSE(std::filesystem::exists(folder / "data")) << "nothing of the program's own was started";
}

}  // namespace
}  // namespace tamberlo
