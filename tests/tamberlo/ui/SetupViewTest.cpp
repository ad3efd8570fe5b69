/*
 * Checks the setup view from the outside. The static text functions are called directly; the other
 * cases build a view on a SetupModel over FakeSetupSystem and find its widgets by object name.
 * They change the model or the fake, click a button or fire a timer by hand, then read texts and
 * visibility. Model changes reach the widgets before the setter returns, so these reads need no
 * waiting.
 */
#include "tamberlo/ui/SetupView.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include "FakeSetupSystem.hpp"
#include "ManualTimers.hpp"
#include "tamberlo/ui/SetupModel.hpp"

namespace tamberlo {
namespace {

using testsupport::FakeSetupSystem;
using testsupport::ManualTimers;

// Searches all descendants by type and object name. A miss is recorded without ending the test and
// gives null, which shown() accepts; callers that dereference the result depend on the widget
// being there.
template <typename T>
T* part(const QWidget& view, const char* name) {
    auto* found = view.findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
}

// Steps count from 1, so number 2 looks for "step2". The temporary byte array lives until the
// whole expression ends, which keeps the pointer valid during part().
QWidget* step(const QWidget& view, int number) { return part<QWidget>(view, QString("step%1").arg(number).toUtf8()); }

// Whether the widget would be drawn with its window shown.
bool shown(const QWidget* widget) { return widget && widget->isVisibleTo(widget->window()); }

// Looks inside one step, because every step names its label "stepDetail" and a search from the
// view could return another step's.
std::string detail(const QWidget& view, int number) {
    return step(view, number)->findChild<QLabel*>("stepDetail")->text().toStdString();
}

// Member order matters: the model is built from the fake and the view from the model and the
// timers, and destruction runs in reverse. The view is constructed but not shown, so a test that
// needs it on screen calls show() itself.
struct ViewFixture : ::testing::Test {
    FakeSetupSystem fake;
    ManualTimers timers;
    SetupModel model{fake.system()};
    SetupView view{model, timers.start()};
};

TEST(SetupViewTexts, TheModelStepSaysWhatItsFlagsSay) {
    struct Case {
        bool ready, downloading;
        double progress;
        std::string text;
    };
    // Ready wins over downloading, and then the progress is ignored. Percentages are cut, not
    // rounded: 0.426 gives 42 and 0.999 gives 99, so 100 appears only at 1.0. The last row has 0.7
    // left from a download that is no longer running, and the text returns to the offer.
    const std::vector<Case> cases = {
        {true, true, 0.5, "Hämtad och kontrollerad."},
        {true, false, 0.0, "Hämtad och kontrollerad."},
        {false, true, 0.426, "Hämtar 42 % – ungefär 690 MB, en gång."},
        {false, true, 0.0, "Hämtar 0 % – ungefär 690 MB, en gång."},
        {false, true, 0.999, "Hämtar 99 % – ungefär 690 MB, en gång."},
        {false, true, 1.0, "Hämtar 100 % – ungefär 690 MB, en gång."},
        {false, false, 0.7, "Hämtas en gång från Hugging Face, ungefär 690 MB."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SetupView::modelDetail(c.ready, c.downloading, c.progress), c.text) << c.progress;
}

TEST(SetupViewTexts, ABuildThatCannotInstallSaysSoInsteadOfTheOffer) {
    const std::optional<std::string> why = LentavoModel::unpinnedReleaseText;
    EXPECT_EQ(SetupView::modelDetail(false, false, 0.0, why), LentavoModel::unpinnedReleaseText);
    // The same reason is passed again, but a model that is already installed does not need the
    // offer, so the reason is ignored.
    EXPECT_EQ(SetupView::modelDetail(true, false, 0.0, why), "Hämtad och kontrollerad.");
}

TEST(SetupViewTexts, TheAccessStepSaysWhatIsMissing) {
    EXPECT_EQ(SetupView::accessDetail(true, ""), "Så att kortkommandot fungerar överallt och texten kan klistras in.");
    // The reason follows the fixed sentence after a space; it does not replace it.
    EXPECT_EQ(SetupView::accessDetail(false, "Ingen X11-skärm hittades."),
              "Så att kortkommandot fungerar överallt och texten kan klistras in. Ingen X11-skärm hittades.");
}

TEST_F(ViewFixture, NothingReadyShowsNumbersAndTheThreeButtons) {
    EXPECT_EQ(view.size(), QSize(560, 560));
    EXPECT_EQ(part<QLabel>(view, "title")->text(), "Tamberlo");
    for (int number = 1; number <= 3; ++number) {
        // Counting matters here: findChild() would return the first match and hide a duplicate
        // title.
        EXPECT_EQ(step(view, number)->findChildren<QLabel*>("stepTitle").size(), 1);
    }
    EXPECT_EQ(step(view, 1)->findChild<QLabel*>("stepTitle")->text(), "Brusks språkmodell");
    EXPECT_EQ(step(view, 2)->findChild<QLabel*>("stepTitle")->text(), "Mikrofon");
    EXPECT_EQ(step(view, 3)->findChild<QLabel*>("stepTitle")->text(), "Hjälpmedel");
    EXPECT_EQ(detail(view, 1), "Hämtas en gång från Hugging Face, ungefär 690 MB.");
    EXPECT_EQ(detail(view, 2), "Så att Tamberlo kan höra dig. Ljudet lämnar aldrig datorn.");
    EXPECT_EQ(part<QPushButton>(view, "downloadButton")->text(), "Hämta");
    EXPECT_EQ(part<QPushButton>(view, "micButton")->text(), "Öppna ljudinställningar");
    EXPECT_EQ(part<QPushButton>(view, "accessButton")->text(), "Öppna inställningar");
    // The view has not been shown, so isVisible() would be false for all of these; shown() asks
    // what would be visible if the window were.
    for (const char* name : {"downloadButton", "micButton", "accessButton", "divider", "attribution"})
        EXPECT_TRUE(shown(part<QWidget>(view, name))) << name;
    EXPECT_TRUE(part<QPushButton>(view, "downloadButton")->isEnabled());
    for (const char* name : {"modelProgress", "downloadError", "commandError", "ready"})
        EXPECT_FALSE(shown(part<QWidget>(view, name))) << name;
}

TEST_F(ViewFixture, AllReadyShowsNoButtonsButTheNoteAndAnEarlierErrorStays) {
    // The setters put the model straight into its final state without a download. The error comes
    // first, so becoming ready must not remove it.
    model.setDownloadError("Nätverket svarade inte.");
    model.setModelReady(true);
    model.setMicReady(true);
    model.setAccessReady(true);
    for (const char* name : {"downloadButton", "micButton", "accessButton", "modelProgress"})
        EXPECT_FALSE(shown(part<QWidget>(view, name))) << name;
    EXPECT_TRUE(shown(part<QWidget>(view, "ready")));
    EXPECT_EQ(part<QLabel>(view, "readyTitle")->text(), "Klart! Klicka på pingvinen och prata.");
    EXPECT_EQ(part<QLabel>(view, "readyText")->text(),
              "Klicka igen när du är klar. Du kan också hålla in höger Alt eller höger Ctrl. Esc avbryter. "
              "Dikteringar sparas i två timmar under Senaste i menyn i systemfältet.");
    EXPECT_TRUE(shown(part<QWidget>(view, "downloadError")));
    EXPECT_EQ(part<QLabel>(view, "downloadError")->text(), "Nätverket svarade inte.");
    EXPECT_EQ(detail(view, 1), "Hämtad och kontrollerad.");
}

TEST_F(ViewFixture, ADownloadShowsTheBarInsteadOfTheButtonUntilTheEngineHasLoaded) {
    model.setDownloading(true);
    model.setProgress(0.0);
    EXPECT_TRUE(shown(part<QWidget>(view, "modelProgress")));
    EXPECT_FALSE(shown(part<QWidget>(view, "downloadButton")));
    EXPECT_EQ(part<QProgressBar>(view, "modelProgress")->value(), 0);
    EXPECT_EQ(part<QProgressBar>(view, "modelProgress")->width(), 150);
    EXPECT_EQ(detail(view, 1), "Hämtar 0 % – ungefär 690 MB, en gång.");

    model.setProgress(0.426);
    // The bar counts in thousandths, so 0.426 becomes 426, a finer step than the 42 % that the
    // text shows for the same progress.
    EXPECT_EQ(part<QProgressBar>(view, "modelProgress")->value(), 426);
    // Installed, engine still loading: the text says done, the bar stays.
    model.setModelReady(true);
    EXPECT_EQ(detail(view, 1), "Hämtad och kontrollerad.");
    EXPECT_TRUE(shown(part<QWidget>(view, "modelProgress")));
    model.setDownloading(false);
    EXPECT_FALSE(shown(part<QWidget>(view, "modelProgress")));
    // The end of the download hides the bar, but the button does not come back, because the model
    // is ready by now.
    EXPECT_FALSE(shown(part<QWidget>(view, "downloadButton")));
}

TEST_F(ViewFixture, AMicrophoneThatAppearsShowsUpAtTheNextRefreshTick) {
    EXPECT_EQ(timers.running(SetupView::refreshInterval), 0u) << "the timer starts when the view is first shown";
    view.show();
    EXPECT_EQ(timers.running(SetupView::refreshInterval), 1u);
    EXPECT_TRUE(shown(part<QWidget>(view, "micButton")));
    // Only the fake changes here; the model and the button learn of it when the tick below runs a
    // refresh.
    fake.state->microphone = true;
    timers.tick(SetupView::refreshInterval);
    EXPECT_TRUE(model.micReady());
    EXPECT_FALSE(shown(part<QWidget>(view, "micButton")));
    view.hide();
    view.show();
    // Hiding and showing again must leave one timer, not add a second beside the first.
    EXPECT_EQ(timers.running(SetupView::refreshInterval), 1u);
}

TEST_F(ViewFixture, TheButtonsRunTheModelsActions) {
    view.show();
    QTest::mouseClick(part<QPushButton>(view, "accessButton"), Qt::LeftButton);
    EXPECT_EQ(fake.state->accessSettingsOpened, 1);
    // This installation returns at once, yet downloading() is still true after the click, because
    // the model takes in the outcome only after downloadModel() has returned.
    fake.state->install = [](const LentavoModel::Progress&, std::stop_token) {};
    QTest::mouseClick(part<QPushButton>(view, "downloadButton"), Qt::LeftButton);
    EXPECT_TRUE(model.downloading());
}

// Builds its own objects because ViewFixture has constructed its model and view before a test body
// starts, and here the reason must be in the fake before that.
TEST(SetupView, ABuildThatCannotInstallSaysSoUpFrontWithTheButtonDisabled) {
    FakeSetupSystem fake;
    fake.state->installUnavailable = LentavoModel::unpinnedReleaseText;
    ManualTimers timers;
    SetupModel model{fake.system()};
    SetupView view{model, timers.start()};
    view.show();
    EXPECT_EQ(detail(view, 1), LentavoModel::unpinnedReleaseText);
    auto* button = part<QPushButton>(view, "downloadButton");
    EXPECT_TRUE(shown(button));
    EXPECT_FALSE(button->isEnabled());
    // A disabled button swallows the click, so downloadModel() is not reached and there is neither
    // a download nor an error to show.
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_FALSE(model.downloading());
    EXPECT_FALSE(shown(part<QWidget>(view, "downloadError")));
}

TEST_F(ViewFixture, ASettingsCommandThatFailsSaysSoInTheWindow) {
    view.show();
    EXPECT_FALSE(shown(part<QWidget>(view, "commandError")));
    fake.state->settingsProblem = "Inställningarna öppnades inte: xdg-open avslutades med felkod 3.";
    // The click runs askAccess(), and the problem reaches the label before mouseClick() returns.
    QTest::mouseClick(part<QPushButton>(view, "accessButton"), Qt::LeftButton);
    EXPECT_TRUE(shown(part<QWidget>(view, "commandError")));
    EXPECT_EQ(part<QLabel>(view, "commandError")->text(), "Inställningarna öppnades inte: xdg-open avslutades med felkod 3.");
    fake.state->settingsProblem = std::nullopt;
    QTest::mouseClick(part<QPushButton>(view, "accessButton"), Qt::LeftButton);
    EXPECT_FALSE(shown(part<QWidget>(view, "commandError")));
}

TEST_F(ViewFixture, ALongDetailWrapsAndMakesItsRowTaller) {
    view.show();
    fake.state->accessProblem = std::nullopt;
    model.refresh();
    // Applies the new geometry now; otherwise the layout waits for a posted event, and the heights
    // read below would be the old ones.
    view.layout()->activate();
    // The baseline is the row with the fixed sentence alone, so any growth comes from the reason
    // appended below.
    const int before = step(view, 3)->height();
    fake.state->accessProblem = "X-servern saknar XInput 2.2, så kortkommandot kan inte läsas i alla program.";
    model.refresh();
    view.layout()->activate();
    auto* label = step(view, 3)->findChild<QLabel*>("stepDetail");
    EXPECT_TRUE(label->wordWrap());
    EXPECT_GT(step(view, 3)->height(), before);
    // heightForWidth() is what the wrapped text needs at the label's present width; a smaller
    // height would cut off its last line.
    EXPECT_GE(label->height(), label->heightForWidth(label->width()));
}

}  // namespace
}  // namespace tamberlo
