// The road of one dictation on a real X server: the right Control key held through XTest,
// speech from the recorder's sound system, the real speech engine over a tiny model, the
// word list, the history, the pill on screen, and the paste into another program's field.

#include <gtest/gtest.h>

#include "support/ChildProcess.hpp"
#include "support/ManualClock.hpp"
#include "support/QtEventLoop.hpp"
#include "support/ScriptedFocusProbe.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/TinyTdtBundles.hpp"
#include "support/TinyTdtModels.hpp"
#include "tamberlo/core/Dictation.hpp"
#include "tamberlo/core/FakeAudioInput.hpp"
#include "tamberlo/core/HUDPanel.hpp"
#include "tamberlo/core/History.hpp"
#include "tamberlo/core/LentavoModel.hpp"
#include "tamberlo/core/SpeechEngine.hpp"
#include "tamberlo/core/Vocabulary.hpp"
#include "tamberlo/ui/HUDWindow.hpp"
#include "tamberlo/x11/Inserter.hpp"
#include "tamberlo/x11/KeyListener.hpp"
#include "tamberlo/x11/X11Session.hpp"
#include "tamberlo/x11/X11TestDisplay.hpp"

// Xlib last: its macros clash with Qt's headers.
#include "support/XTestKeyboard.hpp"

using namespace std::chrono_literals;
using tamberlo::Dictation;
using tamberlo::HUDModel;
using testsupport::testDisplayName;

namespace {

// Members are destroyed in reverse order, so the engine, declared last, goes first, while the
// folder its function reads from is still there.
class DictationRoadTest : public testing::Test {
protected:
    static void SetUpTestSuite() { testsupport::WindowManagedSuite::start(); }
    static void TearDownTestSuite() { testsupport::WindowManagedSuite::stop(); }

    // Writes the model and the word list before a test body runs, so the set-up check and the
    // engine find them in the same folder.
    DictationRoadTest() {
        testsupport::TinyTdtBundles::write(support / "lentavo-sv");
        support.writeFile("lentavo-sv/parakeet_vocab.json", testsupport::TinyTdtBundles::vocabularyJson(8192));
        support.writeFile("lentavo-sv/.klar", "");
        // The only replacement in the list. It leaves "w2" alone and turns "w4" into "värld",
        // which is why the spoken "w2 w4" must arrive as "w2 värld".
        support.writeFile("ordlista.txt", "w4 => värld\n");
        // The same 16000 that the test passes to TinyTdtCodec::speak; change one and the other has
        // to follow.
        audio->state->defaultInput = tamberlo::InputFormat{16000, 1};
        probe->focus = testsupport::ScriptedFocusProbe::found("text");
    }

    testsupport::TemporaryDirectory support;
    std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
    std::shared_ptr<testsupport::FakeAudioInput> audio = std::make_shared<testsupport::FakeAudioInput>();
    std::shared_ptr<testsupport::ScriptedFocusProbe> probe = std::make_shared<testsupport::ScriptedFocusProbe>();
    // The folder is handed over as a function, so the engine can be built here although the
    // constructor body has not yet written the model.
    tamberlo::SpeechEngine engine{[this] { return support.path(); }};
};

}  // namespace

// Only the sound, the clock and the focus probe are fakes here. Key events and the paste cross the
// X server, and the result is read back from a second process.
TEST_F(DictationRoadTest, HoldingRightControlAroundSpeechPutsTheTextIntoTheFocusedField) {
    testsupport::ChildProcess window({.arguments = {TEXT_WINDOW_PATH, "-platform", "xcb", "-display", testDisplayName()},
                                      .environment = {{"QT_QPA_PLATFORM", "xcb"}}});
    // Nothing may be dictated before the other program reports its window ready. spinOnce is
    // passed in so that this process's own event loop keeps turning during the wait.
    ASSERT_EQ(window.readLine(10000ms, testsupport::spinOnce), "ready");

    tamberlo::KeyListener keys(testDisplayName());
    ASSERT_TRUE(keys.start());
    tamberlo::Inserter inserter({.displayName = testDisplayName(), .probe = probe, .scheduler = {}});
    tamberlo::History history(support / "Senaste", clock);
    auto loop = tamberlo::QtMainLoop::shared();
    // Brings the engine's results back to the main loop. It copies loop, so the engine may hold on
    // to a copy of this function.
    auto post = [loop](std::function<void()> work) { loop->post(std::move(work)); };
    std::vector<std::string> logLines;
    std::vector<std::string> sounds;
    // The callbacks refer to inserter, history, logLines and sounds, so those are declared before
    // the dictation and outlive it.
    Dictation dictation({
        .loop = loop,
        .clock = clock,
        .hud = std::make_shared<tamberlo::HUDPanel>(loop, clock, tamberlo::HUDWindow::factory(clock)),
        .audioInput = audio,
        .isSetUp = [this] { return tamberlo::LentavoModel::isInstalled(support.path()); },
        .load = [this, post](Dictation::LoadDone done) { engine.loadAsync(post, std::move(done)); },
        .transcribe = [this, post](std::vector<float> samples,
                                   Dictation::TranscriptionDone done) { engine.transcribeAsync(std::move(samples), post, std::move(done)); },
        .applyWordList = [this](std::string_view text) { return tamberlo::Vocabulary::apply(text, support / "ordlista.txt"); },
        .history = [&history]() -> tamberlo::History& { return history; },
        .inPasswordField = [&inserter] { return inserter.inPasswordField(); },
        .target = [&inserter] { return inserter.target(); },
        .paste = [&inserter](const std::string& text, std::optional<std::uint64_t> into, Dictation::PasteSent sent,
                             Dictation::PasteDone done) { inserter.paste(text, into, std::move(sent), std::move(done)); },
        .copy = [&inserter](const std::string& text) { return inserter.copy(text); },
        .copyForTerminal = [&inserter](const std::string& text) { return inserter.copyForTerminal(text); },
        .mayPaste = [] { return tamberlo::X11Session::isReady(testDisplayName()); },
        .frontmostApplication = [] { return tamberlo::X11Session::activeApplicationName(testDisplayName()); },
        .log = [&logLines](std::string_view message) { logLines.emplace_back(message); },
        .play = [&sounds](std::string_view name, float) { sounds.emplace_back(name); },
        .holdEscape = {},
    });
    // Must come before the key press below, or the dictation would not hear of it.
    dictation.listen(keys);

    testsupport::XTestKeyboard keyboard(testDisplayName());
    keyboard.press("RCTL");
    keyboard.sync();
    // The press travels through the X server and comes back as an event, so the state is waited
    // for and not checked at once.
    ASSERT_TRUE(testsupport::spinUntil([&] { return dictation.state() == Dictation::State::recording; }));
    // holdEscape is left empty above, so this hold must come about through listen(keys).
    EXPECT_TRUE(keys.isEscapeHeld());
    EXPECT_EQ(dictation.hud().model().phase(), HUDModel::Phase(HUDModel::Listening{false}));

    // "w2 w4" spoken in the tiny model's audio code, as the sound system delivers it.
    const auto speech = testsupport::TinyTdtCodec::speak({2, 4}, 16000);
    // Blocks of 1024 samples, the last one cut by std::min: 2500 samples would arrive as 1024,
    // 1024 and 452.
    for (std::size_t at = 0; at < speech.size(); at += 1024)
        audio->deliver(std::vector<float>(speech.begin() + static_cast<std::ptrdiff_t>(at),
                                          speech.begin() + static_cast<std::ptrdiff_t>(std::min(at + 1024, speech.size()))));
    // The manual clock stood still during the delivery. Without this step, press and release would
    // fall at the same instant.
    clock->advance(1s);
    keyboard.release("RCTL");
    keyboard.sync();

    // The line is printed by the other program, so it shows that the text reached its field and
    // not just the clipboard. The long limit leaves room for loading the model and transcribing.
    EXPECT_EQ(window.readLine(30000ms, testsupport::spinOnce), "text:w2 värld");
    // The field can show the text before the dictation has been told that the paste is done, so
    // idle is waited for too.
    ASSERT_TRUE(testsupport::spinUntil([&] { return dictation.state() == Dictation::State::idle; }, 5000ms));
    EXPECT_EQ(dictation.hud().model().phase(), HUDModel::Phase(HUDModel::Done{"2 ord inklistrade"}));
    ASSERT_EQ(history.items().size(), 1U);
    EXPECT_EQ(history.items()[0].text, "w2 värld");
    ASSERT_EQ(logLines.size(), 1U);
    // rfind with position 0 can match only at the start, so this is a test for the prefix; the
    // application's name after it varies.
    EXPECT_EQ(logLines[0].rfind("Inklistrat i ", 0), 0U);
    EXPECT_NE(logLines[0], "Inklistrat i ?");  // the text window is the active application
    EXPECT_EQ(sounds, (std::vector<std::string>{"Tink", "Pop"}));
    EXPECT_FALSE(keys.isEscapeHeld());
    // Let the clipboard's restore run before the next test.
    testsupport::spinUntil([] { return false; }, 1200ms);
}
