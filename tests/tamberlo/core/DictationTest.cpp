/*
 * Plays whole dictations against the real controller without sound hardware or real waiting. A
 * test presses and releases the key through Dictation, feeds samples through the fake audio input
 * and moves time by advancing the manual loop, so tap windows, chord limits and pill timeouts fall
 * on exact milliseconds. The recogniser, the focus lookups and the pastes are callbacks that the
 * fixture can keep, so a test decides when and in which order they finish. The fixture's fields
 * both set what the outside world answers and record what the controller asked of it.
 */
#include "tamberlo/core/Dictation.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/ManualMainLoop.hpp"
#include "support/TemporaryDirectory.hpp"
#include "tamberlo/core/FakeAudioInput.hpp"
#include "tamberlo/core/HUDPanel.hpp"
#include "tamberlo/core/History.hpp"
#include "tamberlo/core/TamberloError.hpp"
#include "tamberlo/core/Vocabulary.hpp"

using namespace std::chrono_literals;
using tamberlo::Dictation;
using tamberlo::HUDModel;
using tamberlo::InsertionTarget;
using State = tamberlo::Dictation::State;

namespace {

using Seconds = std::chrono::duration<double>;

// The controller with a manual main loop and clock, a sound system fed by hand, a scripted
// recogniser and insertion, and a real history and word list in a temporary folder. Every
// effect on the outside world is recorded.
class DictationTest : public testing::Test {
public:
    // A request to the recogniser that nobody has answered yet: the samples show which audio was
    // handed over, and calling done is the answer.
    struct Transcription {
        std::vector<float> samples;
        Dictation::TranscriptionDone done;
    };

    // The services read the fixture's fields when they are called, not when they are set up here,
    // so a test can change wordList, target or focusedWindow in the middle of a dictation and the
    // next question sees the new value.
    DictationTest() {
        audio->state->defaultInput = tamberlo::InputFormat{16000, 1};
        history = std::make_unique<tamberlo::History>(folder / "Senaste", clock);
        dictation = std::make_unique<Dictation>(Dictation::Services{
            .loop = loop,
            .clock = clock,
            .hud = hud,
            .audioInput = audio,
            .isSetUp = [this] { return setUp; },
            .load = [this](Dictation::LoadDone done) {
                ++loads;
                done(nullptr);
            },
            .transcribe = [this](std::vector<float> samples,
                                 Dictation::TranscriptionDone done) { transcriptions.push_back({std::move(samples), std::move(done)}); },
            .applyWordList = [this](std::string_view text) { return tamberlo::Vocabulary::applyRules(text, wordList); },
            .history = [this]() -> tamberlo::History& { return *history; },
            .inPasswordField = [this] { return passwordField; },
            .keyboardGrabbed = [this] { return keyboardGrabbed; },
            .target = [this] { return target; },
            .inspect = [this](Dictation::InspectDone done) {
                // A held look keeps only the callback. The test supplies the focus when it calls
                // it, so the answer describes that later moment and not the time of the question.
                if (holdInspections)
                    heldInspections.push_back(std::move(done));
                else
                    done(focusNow());
            },
            .paste = [this](const std::string& text, std::optional<std::uint64_t> window, Dictation::PasteSent sent,
                            Dictation::PasteDone done) {
                // Records that a paste was asked for, before its outcome is known. A text
                // therefore stands in pastes also when the paste then fails.
                pastes.push_back(text);
                pasteWindows.push_back(window);
                // holdPastes is looked at first and wins when both flags are set: then neither
                // callback has run, while holdFetches alone has already run sent.
                if (holdPastes) {
                    heldPastes.push_back({std::move(sent), std::move(done)});
                } else if (holdFetches) {
                    sent();
                    heldFetches.push_back(std::move(done));
                } else {
                    // A broken clipboard overrides pasteOutcome, and clipboardFailed ends with
                    // done alone, since endPaste calls sent just for three other outcomes.
                    endPaste({std::move(sent), std::move(done)},
                             clipboardWorks ? pasteOutcome : tamberlo::PasteOutcome::clipboardFailed);
                }
            },
            .copy = [this](const std::string& text) {
                copies.push_back(text);
                return clipboardWorks;
            },
            .copyForTerminal = [this](const std::string& text) {
                terminalCopies.push_back(text);
                return clipboardWorks;
            },
            .mayPaste = [this] { return trusted; },
            .frontmostApplication = [this] { return application; },
            .focusedWindow = [this] { return focusedWindow; },
            .log = [this](std::string_view message) { logLines.emplace_back(message); },
            .play = [this](std::string_view name, float volume) { sounds.emplace_back(std::string(name), volume); },
            .holdEscape = [this](bool held) { escapeHeld = held; },
        });
        dictation->needsSetup = [this] { ++setupRequests; };
    }

    const HUDModel::Phase& phase() const { return hud->model().phase(); }
    bool pillHidden() const { return std::holds_alternative<HUDModel::Hidden>(phase()); }

    // `count` samples of speech from the microphone (16 kHz, mono, as the recorder keeps them).
    void speak(std::size_t count) {
        // The audio arrives in pieces of 1024 samples with a shorter last one where needed: 16000
        // samples make 15 full pieces and one of 640. Each sample is 0.25, and nothing here
        // advances the clock.
        const std::size_t chunk = 1024;
        for (std::size_t done = 0; done < count; done += chunk)
            audio->deliver(std::vector<float>(std::min(chunk, count - done), 0.25f));
    }

    // Holds the key for `held`, speaking meanwhile, and lets go.
    void hold(Seconds held, std::size_t samples = 16000) {
        // Time and audio are independent here: speak leaves the clock alone, so hold(100ms) still
        // delivers 16000 samples, a second's worth, and yet counts as a tap.
        dictation->press();
        speak(samples);
        loop->advance(held);
        dictation->released();
    }

    // Hands the recogniser's answer to the waiting transcription.
    void answer(const std::string& text) {
        ASSERT_EQ(transcriptions.size(), 1U);
        // The list is emptied before the callback runs, so a transcription started from inside it
        // would not be wiped out. The assertion allows one waiting request; tests with several
        // answer them by index instead.
        auto pending = std::move(transcriptions.front());
        transcriptions.clear();
        pending.done(text, nullptr);
    }
    void fail(std::exception_ptr error) {
        ASSERT_EQ(transcriptions.size(), 1U);
        auto pending = std::move(transcriptions.front());
        transcriptions.clear();
        pending.done({}, std::move(error));
    }

    // The pill shows `expected` now, still shows it just before `after` and is hidden at `after`.
    void expectShownFor(const HUDModel::Phase& expected, Seconds after) {
        EXPECT_EQ(phase(), expected);
        // Time counts from this call, so it has to come at the moment the pill changed. For 1.5 s
        // the checks fall at 1.499 and 1.5 s, and the clock is left there with the pill hidden.
        loop->advance(after - 1ms);
        EXPECT_EQ(phase(), expected) << "hidden too early";
        loop->advance(1ms);
        EXPECT_TRUE(pillHidden()) << "still shown after " << after.count() << " s";
    }

    testsupport::TemporaryDirectory folder;
    std::shared_ptr<testsupport::ManualMainLoop> loop = std::make_shared<testsupport::ManualMainLoop>();
    std::shared_ptr<testsupport::ManualClock> clock = loop->clock();
    std::shared_ptr<tamberlo::HUDPanel> hud = std::make_shared<tamberlo::HUDPanel>(loop, clock);
    std::shared_ptr<testsupport::FakeAudioInput> audio = std::make_shared<testsupport::FakeAudioInput>();
    std::unique_ptr<tamberlo::History> history;

    // The starting values describe the plain case, an editable field in a known window with the
    // right to send keys, so a test sets only what differs.
    bool setUp = true;
    std::string wordList;
    bool passwordField = false;
    bool keyboardGrabbed = false;
    InsertionTarget target = InsertionTarget::editable;
    bool clipboardWorks = true;
    bool trusted = true;
    std::optional<std::string> application = "Texteditor";
    std::optional<std::uint64_t> focusedWindow = 0x1200007;

    int loads = 0;
    int setupRequests = 0;
    std::vector<Transcription> transcriptions;
    std::vector<std::string> pastes;
    // Goes index by index with pastes: the window a text was meant for, or empty when none was
    // given. A test that clears one list and compares the other has to clear both.
    std::vector<std::optional<std::uint64_t>> pasteWindows;
    // How pastes end: at once with pasteOutcome; or when the test hands out the held ones
    // (holdPastes); or with the keys sent at once and the fetch told when the test says
    // (holdFetches).
    struct HeldPaste {
        Dictation::PasteSent sent;
        Dictation::PasteDone done;
    };
    tamberlo::PasteOutcome pasteOutcome = tamberlo::PasteOutcome::pasted;
    bool holdPastes = false;
    std::vector<HeldPaste> heldPastes;
    bool holdFetches = false;
    std::vector<Dictation::PasteDone> heldFetches;
    // Ends a paste as the inserter does: the keys went out unless nothing was sent.
    static void endPaste(const HeldPaste& paste, tamberlo::PasteOutcome outcome) {
        using tamberlo::PasteOutcome;
        if (outcome == PasteOutcome::pasted || outcome == PasteOutcome::notFetched ||
            outcome == PasteOutcome::targetClosed)
            paste.sent();
        // done comes after sent for a paste whose keys went out; the outcomes left out above reach
        // the controller through done alone.
        paste.done(outcome);
    }
    // How looks at the focus end: at once, or when the test hands out the held ones.
    bool holdInspections = false;
    std::vector<Dictation::InspectDone> heldInspections;
    tamberlo::InsertionFocus focusNow() const {
        return {passwordField, keyboardGrabbed, target, trusted, application, focusedWindow};
    }
    std::vector<std::string> copies;
    std::vector<std::string> terminalCopies;
    std::vector<std::string> logLines;
    std::vector<std::pair<std::string, float>> sounds;
    bool escapeHeld = false;

    // Declared last so that it is destroyed first: its services point back into the fixture, and
    // the fields they use are still there while it goes.
    std::unique_ptr<Dictation> dictation;
};

using Sounds = std::vector<std::pair<std::string, float>>;
const std::pair<std::string, float> tink{"Tink", 0.35f};
const std::pair<std::string, float> pop{"Pop", 0.35f};
const std::pair<std::string, float> basso{"Basso", 0.3f};

}  // namespace

TEST_F(DictationTest, HoldSpeakAndReleasePastesTheTextIntoTheFocus) {
    dictation->press();
    EXPECT_EQ(dictation->state(), State::recording);
    EXPECT_EQ(phase(), HUDModel::Phase(HUDModel::Listening{false}));
    EXPECT_EQ(sounds, Sounds{tink});
    EXPECT_EQ(loads, 1);  // the recogniser loads while the user speaks
    EXPECT_TRUE(escapeHeld);

    speak(16000);
    loop->advance(1s);
    dictation->released();
    EXPECT_EQ(dictation->state(), State::writing);
    EXPECT_EQ(phase(), HUDModel::Phase(HUDModel::Writing{}));
    EXPECT_EQ(sounds, (Sounds{tink, pop}));
    EXPECT_FALSE(escapeHeld);
    ASSERT_EQ(transcriptions.size(), 1U);
    EXPECT_EQ(transcriptions[0].samples.size(), 16000U);

    // The two spaces are kept in the text that is pasted and stored, yet the pill counts 3 words,
    // since the empty piece between them is no word.
    answer("hej  på dig");
    EXPECT_EQ(dictation->state(), State::idle);
    EXPECT_EQ(pastes, std::vector<std::string>{"hej  på dig"});
    EXPECT_EQ(logLines, std::vector<std::string>{"Inklistrat i Texteditor"});
    ASSERT_EQ(history->items().size(), 1U);
    EXPECT_EQ(history->items()[0].text, "hej  på dig");
    EXPECT_EQ(history->samples(history->items()[0])->size(), 16000U);
    expectShownFor(HUDModel::Done{"3 ord inklistrade"}, 1.5s);
}

TEST_F(DictationTest, LevelsOfTheMicrophoneReachThePillOnTheMainLoop) {
    dictation->press();
    // The level reaches the model through a task on the loop, so it still reads 0 until runPending
    // has run that task.
    speak(1024);
    EXPECT_EQ(hud->model().levels().back(), 0.0f);  // still on its way to the main loop
    loop->runPending();
    EXPECT_NEAR(hud->model().levels().back(), 1.0f, 1e-6);  // 0.25 × 12, capped
}

// Every outcome of a finished recording: what the pill says and for how long, which sounds
// play after "Pop", and the log line.
TEST_F(DictationTest, EachOutcomeHasItsTextDisplayTimeSoundAndLogLine) {
    // One row: arrange sets the fields that differ, recognised is the recogniser's answer, and the
    // rest is what must follow. historyItems is 1 when there was text to keep, pasted or not, and
    // 0 when nothing was left of it.
    struct Case {
        const char* name;
        std::function<void(DictationTest&)> arrange;
        std::string recognised;
        HUDModel::Phase shown;
        Seconds hidesAfter;
        Sounds soundsAfterPop;
        std::vector<std::string> log;
        std::vector<std::string> pastes;
        std::vector<std::string> copies;
        std::size_t historyItems;
        std::vector<std::string> terminalCopies = {};
    };
    const std::string clipboardOnly =
        "Texten ligger i urklipp – tryck Ctrl+V. Slå på Tamberlo under Hjälpmedel så klistras den in själv.";
    const Case cases[] = {
        {"pasted into an editable element", [](DictationTest&) {}, "ett två tre", HUDModel::Done{"3 ord inklistrade"},
         1.5s, {}, {"Inklistrat i Texteditor"}, {"ett två tre"}, {}, 1},
        // Whether the text arrived shows when the program fetches it, whatever the focus looked
        // like: the user's clipboard comes back either way.
        {"target not known to take text, fetched",
         [](DictationTest& t) { t.target = InsertionTarget::notEditable; }, "ett två",
         HUDModel::Done{"2 ord inklistrade"}, 1.5s, {}, {"Inklistrat i Texteditor"}, {"ett två"}, {}, 1},
        {"focus could not be looked up, fetched",
         [](DictationTest& t) {
             t.target = InsertionTarget::unavailable;
             t.application = std::nullopt;
         },
         "ett", HUDModel::Done{"1 ord inklistrat"}, 1.5s, {},
         {"Kan inte se fältet i ? via hjälpmedel – lösenordsfält känns inte igen där", "Inklistrat i ?"}, {"ett"}, {},
         1},
        {"focus could not be looked up, never fetched",
         [](DictationTest& t) {
             t.target = InsertionTarget::unavailable;
             t.pasteOutcome = tamberlo::PasteOutcome::notFetched;
         },
         "ett", HUDModel::Problem{"Fönstret hämtade aldrig texten – inget inklistrat. Texten finns under Senaste."},
         4.0s, {basso},
         {"Kan inte se fältet i Texteditor via hjälpmedel – lösenordsfält känns inte igen där",
          "Texten hämtades aldrig – urklippet återställt (aktiv app: Texteditor)"},
         {"ett"}, {}, 1},
        {"a terminal: no keys, the text on the clipboard",
         [](DictationTest& t) { t.target = InsertionTarget::terminal; }, "ls -l",
         HUDModel::Done{"Texten ligger i urklipp – tryck Ctrl+Shift+V eller Shift+Insert i terminalen."}, 5.0s, {},
         {"Terminal – texten lagd i urklipp (aktiv app: Texteditor)"}, {}, {}, 1, {"ls -l"}},
        {"no right to send keys", [](DictationTest& t) { t.trusted = false; }, "ett två",
         HUDModel::Problem{clipboardOnly}, 6.0s, {basso},
         {"Hjälpmedel saknas – texten lagd i urklipp (aktiv app: Texteditor)"}, {}, {"ett två"}, 1},
        {"password field", [](DictationTest& t) { t.passwordField = true; }, "hemligt",
         HUDModel::Problem{"Lösenordsfält – inget inklistrat. Texten finns under Senaste."}, 3.0s, {}, {}, {}, {}, 1},
        {"another program holds the keyboard", [](DictationTest& t) { t.keyboardGrabbed = true; }, "hej",
         HUDModel::Problem{"Ett annat program håller tangentbordet – inget inklistrat. Texten finns under Senaste."}, 3.0s,
         {}, {}, {}, {}, 1},
        {"a password field while its prompt holds the keyboard",
         [](DictationTest& t) {
             t.passwordField = true;
             t.keyboardGrabbed = true;
         },
         "hemligt", HUDModel::Problem{"Lösenordsfält – inget inklistrat. Texten finns under Senaste."}, 3.0s, {}, {}, {},
         {}, 1},
        {"nothing heard", [](DictationTest&) {}, "", HUDModel::Problem{"Jag hörde inget tal"}, 2.0s, {}, {}, {}, {}, 0},
        {"word list leaves nothing", [](DictationTest& t) { t.wordList = "eh => \n"; }, "eh",
         HUDModel::Problem{"Jag hörde inget tal"}, 2.0s, {}, {}, {}, {}, 0},
        {"the user's clipboard could not be put aside",
         [](DictationTest& t) { t.pasteOutcome = tamberlo::PasteOutcome::clipboardBusy; }, "ett",
         HUDModel::Problem{"Urklippet kunde inte sparas undan – inget inklistrat. Texten finns under Senaste."}, 4.0s,
         {basso}, {"Urklippet kunde inte sparas undan – inget inklistrat (aktiv app: Texteditor)"}, {"ett"}, {}, 1},
        {"another window had the focus as the keys were to go out: the user's clipboard stays",
         [](DictationTest& t) { t.pasteOutcome = tamberlo::PasteOutcome::focusMoved; }, "ett",
         HUDModel::Problem{"Annat fönster i fokus – inget inklistrat. Texten finns under Senaste."}, 5.0s, {basso},
         {"Fokus flyttat före inklistringen – inget inklistrat (aktiv app: Texteditor)"}, {"ett"}, {}, 1},
        {"the window's program never fetched the text",
         [](DictationTest& t) { t.pasteOutcome = tamberlo::PasteOutcome::notFetched; }, "ett två",
         HUDModel::Problem{"Fönstret hämtade aldrig texten – inget inklistrat. Texten finns under Senaste."}, 4.0s,
         {basso}, {"Texten hämtades aldrig – urklippet återställt (aktiv app: Texteditor)"}, {"ett två"}, {}, 1},
        {"the window closed before its program fetched the text",
         [](DictationTest& t) { t.pasteOutcome = tamberlo::PasteOutcome::targetClosed; }, "ett",
         HUDModel::Problem{"Fönstret stängdes innan texten hämtades – inget inklistrat. Texten finns under Senaste."},
         4.0s, {basso}, {"Fönstret stängdes innan texten hämtades – urklippet återställt (aktiv app: Texteditor)"},
         {"ett"}, {}, 1},
        {"clipboard could not be taken",
         [](DictationTest& t) { t.clipboardWorks = false; }, "ett",
         HUDModel::Problem{"Urklipp gick inte att använda – texten finns under Senaste."}, 4.0s, {basso}, {},
         {"ett"}, {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DictationTest& t = *this;
        // The fields that the rows' arrange functions change are set back here, as one fixture
        // serves all rows. A new row that touches another field needs a line of its own, or its
        // value leaks into the rows after it.
        t.target = InsertionTarget::editable;
        t.application = "Texteditor";
        t.trusted = true;
        t.passwordField = false;
        t.keyboardGrabbed = false;
        t.clipboardWorks = true;
        t.pasteOutcome = tamberlo::PasteOutcome::pasted;
        t.focusedWindow = 0x1200007;
        t.wordList.clear();
        t.history->clear();
        c.arrange(t);
        hold(1s);
        // Drops what the recording itself left, the Tink and the Pop, so the comparisons below see
        // only the outcome.
        sounds.clear();
        logLines.clear();
        pastes.clear();
        copies.clear();
        terminalCopies.clear();
        answer(c.recognised);
        EXPECT_EQ(dictation->state(), State::idle);
        EXPECT_EQ(sounds, c.soundsAfterPop);
        EXPECT_EQ(logLines, c.log);
        EXPECT_EQ(pastes, c.pastes);
        EXPECT_EQ(copies, c.copies);
        EXPECT_EQ(terminalCopies, c.terminalCopies);
        EXPECT_EQ(history->items().size(), c.historyItems);
        expectShownFor(c.shown, c.hidesAfter);
    }
}

TEST_F(DictationTest, TextGoesOnlyToTheWindowThatHadTheFocusWhenTheRecordingEnded) {
    // The release notes window 0x1200007 as the place for the text. When the answer comes,
    // 0x1400003 has the focus, so nothing is pasted or copied, but the text is still kept in the
    // history.
    hold(1s);
    focusedWindow = 0x1400003;  // the window closed, another one has the focus now
    sounds.clear();
    answer("hej då");
    EXPECT_TRUE(pastes.empty());
    EXPECT_TRUE(copies.empty()) << "sent nowhere: the user's clipboard stays as it was";
    EXPECT_EQ(history->items().size(), 1U);
    EXPECT_EQ(sounds, Sounds{basso});
    EXPECT_EQ(logLines, std::vector<std::string>{
                            "Fokus flyttat före inklistringen – inget inklistrat (aktiv app: Texteditor)"});
    expectShownFor(HUDModel::Problem{"Annat fönster i fokus – inget inklistrat. Texten finns under Senaste."}, 5.0s);

    // The same window, or a focus that cannot be told now: pasted, into that window only.
    for (const auto& now : {std::optional<std::uint64_t>(0x1400003), std::optional<std::uint64_t>()}) {
        pastes.clear();
        pasteWindows.clear();
        hold(1s);
        // An unknown focus at this point does not stop the paste as a different window would. The
        // paste is asked for with the window noted at the release, 0x1400003, and not with the
        // unknown one.
        focusedWindow = now;
        answer("igen");
        EXPECT_EQ(pastes.size(), 1U);
        EXPECT_EQ(pasteWindows, std::vector<std::optional<std::uint64_t>>{0x1400003});
        focusedWindow = 0x1400003;
    }

    // Where the focus was when the recording ended cannot be told: nowhere.
    pastes.clear();
    copies.clear();
    // Done by hand instead of with hold, because the focus has to be unknown exactly at the
    // release. That it is known again when the answer comes does not help.
    dictation->press();
    speak(16000);
    loop->advance(1s);
    focusedWindow = std::nullopt;
    dictation->released();
    focusedWindow = 0x1400003;
    answer("vart");
    EXPECT_TRUE(pastes.empty());
    EXPECT_TRUE(copies.empty());
    EXPECT_EQ(phase(), HUDModel::Phase(HUDModel::Problem{Dictation::focusMovedText}));
}

// The next sentence is begun 0.2 or 0.3 s after the release, while the last one is still being
// transcribed and pasted: the microphone starts with the press, and both texts arrive whole,
// in the order they were spoken, each where its recording ended.
TEST_F(DictationTest, APressWhileTheLastTextIsWrittenStartsTheNextRecordingAtOnce) {
    holdPastes = true;
    for (const Seconds after : {Seconds(0.2), Seconds(0.3)}) {
        SCOPED_TRACE(after.count());
        pastes.clear();
        pasteWindows.clear();
        logLines.clear();
        hold(1s);
        ASSERT_EQ(dictation->state(), State::writing);
        loop->advance(after);
        sounds.clear();
        dictation->press();
        // state tells of the recording although the first text is still being written: a running
        // recording goes before a text in the works.
        EXPECT_EQ(dictation->state(), State::recording);
        EXPECT_TRUE(audio->isDelivering()) << "the microphone runs from the press";
        EXPECT_EQ(sounds, Sounds{tink});
        EXPECT_EQ(phase(), HUDModel::Phase(HUDModel::Listening{false}));
        speak(8000);  // the first words of the next sentence

        // The first text is written while the second is spoken; the pill keeps the recording.
        answer("första meningen");
        ASSERT_EQ(heldPastes.size(), 1U);
        // exchange empties the list before the paste ends, because ending one may make the
        // controller ask for the next, and that request lands in the same list.
        endPaste(std::exchange(heldPastes, {})[0], tamberlo::PasteOutcome::pasted);
        // The finished first text would otherwise show its word count, but the pill belongs to the
        // recording as long as it runs.
        EXPECT_EQ(phase(), HUDModel::Phase(HUDModel::Listening{false}));
        EXPECT_EQ(dictation->state(), State::recording);

        speak(8000);
        loop->advance(1s);
        dictation->released();
        ASSERT_EQ(transcriptions.size(), 1U);
        EXPECT_EQ(transcriptions[0].samples.size(), 16000U) << "every word from the press on";
        answer("andra");
        endPaste(std::exchange(heldPastes, {})[0], tamberlo::PasteOutcome::pasted);
        EXPECT_EQ(dictation->state(), State::idle);
        EXPECT_EQ(pastes, (std::vector<std::string>{"första meningen", "andra"}));
        EXPECT_EQ(pasteWindows, (std::vector<std::optional<std::uint64_t>>{0x1200007, 0x1200007}));
        EXPECT_EQ(logLines, (std::vector<std::string>{"Inklistrat i Texteditor", "Inklistrat i Texteditor"}));
        expectShownFor(HUDModel::Done{"1 ord inklistrat"}, 1.5s);
    }
}

// The look at the focus before a paste runs off the main thread and may take a while (a busy
// program's accessibility answers): a press meanwhile opens the microphone at once, and the
// text is pasted when the answers come, the recording keeping the pill.
TEST_F(DictationTest, APressWhileTheFocusIsLookedAtStartsTheRecordingAtOnce) {
    holdInspections = true;
    hold(1s);
    answer("första");
    ASSERT_EQ(heldInspections.size(), 1U);
    EXPECT_TRUE(pastes.empty());
    EXPECT_EQ(dictation->state(), State::writing);
    sounds.clear();
    dictation->press();
    EXPECT_EQ(dictation->state(), State::recording);
    EXPECT_TRUE(audio->isDelivering()) << "the microphone runs from the press";
    EXPECT_EQ(sounds, Sounds{tink});
    speak(8000);
    // Answers the look during the second recording: the paste goes ahead at once, while the
    // microphone and the pill stay with the recording.
    std::exchange(heldInspections, {})[0](focusNow());
    EXPECT_EQ(pastes, std::vector<std::string>{"första"});
    EXPECT_EQ(phase(), HUDModel::Phase(HUDModel::Listening{false}));
    speak(8000);
    loop->advance(1s);
    dictation->released();
    answer("andra");
    std::exchange(heldInspections, {})[0](focusNow());
    EXPECT_EQ(pastes, (std::vector<std::string>{"första", "andra"}));
    EXPECT_EQ(dictation->state(), State::idle);
}

// A text whose program does not fetch it (a field that ignores Ctrl+V, a program that hangs)
// holds nothing back: the next dictation, into another window, is pasted as soon as it is
// transcribed, and each outcome is told when it is known, the first one's last.
TEST_F(DictationTest, TheNextTextDoesNotWaitForTheLastOnesFetch) {
    // sent runs at once and done is kept, which splits a paste in two: after sent the next text
    // may go, and after done the outcome is told.
    holdFetches = true;
    hold(1s);
    answer("ingen hämtar");
    EXPECT_EQ(pastes, std::vector<std::string>{"ingen hämtar"});
    EXPECT_EQ(dictation->state(), State::writing) << "the text still waits for its program";
    EXPECT_EQ(phase(), HUDModel::Phase(HUDModel::Writing{}));
    loop->advance(2s);

    focusedWindow = 0x1400003;  // another window
    hold(1s);
    answer("andra fönstret");
    EXPECT_EQ(pastes, (std::vector<std::string>{"ingen hämtar", "andra fönstret"}));
    EXPECT_EQ(pasteWindows, (std::vector<std::optional<std::uint64_t>>{0x1200007, 0x1400003}));
    ASSERT_EQ(heldFetches.size(), 2U);
    sounds.clear();
    // Replaces the callback with an empty one instead of erasing it, so the other keeps its index.
    // The second text is finished first, and its outcome is shown at once.
    std::exchange(heldFetches[1], nullptr)(tamberlo::PasteOutcome::pasted);
    EXPECT_EQ(phase(), HUDModel::Phase(HUDModel::Done{"2 ord inklistrade"}));
    EXPECT_EQ(dictation->state(), State::writing);
    loop->advance(10s);
    std::exchange(heldFetches[0], nullptr)(tamberlo::PasteOutcome::notFetched);
    EXPECT_EQ(dictation->state(), State::idle);
    EXPECT_EQ(sounds, Sounds{basso});
    // The log follows the order in which the outcomes became known, so the second text's line
    // comes first.
    EXPECT_EQ(logLines, (std::vector<std::string>{"Inklistrat i Texteditor",
                                                  "Texten hämtades aldrig – urklippet återställt (aktiv app: Texteditor)"}));
    expectShownFor(HUDModel::Problem{Dictation::notFetchedText}, 4.0s);
    EXPECT_EQ(history->items().size(), 2U);
}

// Five sentences, each begun 0.2 s after the last release, with the recogniser answering late
// and out of order: five texts, in the order they were spoken.
TEST_F(DictationTest, QuickDictationsAreAllWrittenInTheirOrder) {
    holdPastes = true;
    for (int i = 0; i < 5; ++i) {
        // Each hold leaves one request waiting, as nothing is answered inside the loop; that is
        // also why answer, which allows just one, cannot be used here.
        hold(1s);
        loop->advance(200ms);
    }
    ASSERT_EQ(transcriptions.size(), 5U);
    EXPECT_EQ(dictation->state(), State::writing);
    // Calls the callbacks in place, so the indices stay valid for the whole list. Texts 4, 2 and 3
    // must wait, since 0 and 1 are not there yet; the answer for 0 starts the first paste, and 1
    // to 4 then follow, one for each paste that ends.
    for (const int i : {4, 2, 3, 0, 1}) transcriptions[static_cast<std::size_t>(i)].done("text " + std::to_string(i), nullptr);
    // One paste at a time: the next waits for the keys of the one before it.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(heldPastes.size(), 1U) << i;
        endPaste(std::exchange(heldPastes, {})[0], tamberlo::PasteOutcome::pasted);
    }
    EXPECT_EQ(pastes, (std::vector<std::string>{"text 0", "text 1", "text 2", "text 3", "text 4"}));
    EXPECT_EQ(history->items().size(), 5U);
    EXPECT_EQ(dictation->state(), State::idle);
    // A click or a retry waits for the writing to end; a failed text does not hold up the next.
    holdPastes = false;
    // The five answered requests are still in the list, so this recording becomes index 5 and the
    // next one index 6. The total of 7 further down shows that neither the click nor the retry
    // added one.
    hold(1s);
    dictation->click();
    dictation->retry(history->items()[0]);
    EXPECT_EQ(dictation->state(), State::writing);
    hold(1s);
    ASSERT_EQ(transcriptions.size(), 7U);
    transcriptions[6].done("sist", nullptr);
    // Index 6 was answered first and has been waiting for this one. A failed transcription has
    // nothing to paste, so its turn passes and the waiting text goes out.
    transcriptions[5].done({}, std::make_exception_ptr(std::runtime_error("trasig")));
    EXPECT_EQ(pastes.back(), "sist");
    EXPECT_EQ(dictation->state(), State::idle);
}

TEST_F(DictationTest, AFailedTranscriptionShowsTheErrorsOwnText) {
    hold(1s);
    sounds.clear();
    // The pill shows the exception's what() word for word. No text came out, so the history gets
    // no item either.
    fail(std::make_exception_ptr(tamberlo::TamberloError::notInstalled()));
    EXPECT_EQ(dictation->state(), State::idle);
    EXPECT_EQ(sounds, Sounds{basso});
    EXPECT_TRUE(history->items().empty());
    EXPECT_TRUE(pastes.empty());
    expectShownFor(HUDModel::Problem{tamberlo::TamberloError::notInstalled().what()}, 4.0s);
}

TEST_F(DictationTest, AHoldOfExactlyTheTapLimitIsAHold) {
    // At 300 ms the press is already a hold and goes on to writing, while a release at 100 ms
    // leaves the controller waiting for a second tap.
    hold(300ms);
    EXPECT_EQ(dictation->state(), State::writing);
    EXPECT_EQ(transcriptions.size(), 1U);
}

TEST_F(DictationTest, RecordingsShorterThanTheFloorAreDroppedAfterPop) {
    // At 16 kHz 5333 samples are 0.3333 s and 5334 are 0.3334 s, so the floor lies between them.
    // The key is held for a full second in both rounds, which shows that the amount of audio
    // counts and not the time.
    for (const auto& [count, kept] : {std::pair{5333U, false}, std::pair{5334U, true}}) {
        SCOPED_TRACE(count);
        sounds.clear();
        transcriptions.clear();
        hold(1s, count);
        EXPECT_EQ(sounds, (Sounds{tink, pop}));
        EXPECT_EQ(transcriptions.size(), kept ? 1U : 0U);
        EXPECT_EQ(dictation->state(), kept ? State::writing : State::idle);
        EXPECT_EQ(pillHidden(), !kept);
        if (kept) answer("ok");
        loop->advance(10s);
    }
}

TEST_F(DictationTest, ASingleShortTapRecordsNothing) {
    // A tap is judged by the time the key was down, 100 ms, although 16000 samples arrived. The
    // recording goes on while the controller waits for a second tap, for 500 ms from the release:
    // at 499 ms it still waits, and one more ends it.
    hold(100ms);
    EXPECT_EQ(dictation->state(), State::recording);
    EXPECT_EQ(phase(), HUDModel::Phase(HUDModel::Waiting{}));
    loop->advance(499ms);
    EXPECT_EQ(phase(), HUDModel::Phase(HUDModel::Waiting{}));
    loop->advance(1ms);
    EXPECT_EQ(dictation->state(), State::idle);
    EXPECT_TRUE(pillHidden());
    EXPECT_TRUE(transcriptions.empty());
    EXPECT_TRUE(history->items().empty());
    EXPECT_EQ(sounds, Sounds{tink});  // cancelling is silent
    EXPECT_FALSE(escapeHeld);
    EXPECT_FALSE(audio->isDelivering());
}

TEST_F(DictationTest, ADoubleTapRecordsHandsFreeUntilTheNextPress) {
    hold(100ms);
    loop->advance(200ms);
    // This release comes 200 + 100 = 300 ms after the first, inside the 500 ms window, and the
    // press was itself a tap, so the recording goes on without the key.
    hold(100ms);
    EXPECT_TRUE(dictation->isHandsfree());
    EXPECT_EQ(phase(), HUDModel::Phase(HUDModel::Listening{true}));
    // The clock restarts at the hands-free listening.
    EXPECT_EQ(hud->model().started(), clock->now());
    loop->advance(5s);  // the tap window is long gone: it was cancelled
    EXPECT_EQ(dictation->state(), State::recording);

    speak(8000);
    dictation->press();  // ends on the press
    EXPECT_EQ(dictation->state(), State::writing);
    EXPECT_EQ(sounds, (Sounds{tink, pop}));
    dictation->released();  // does nothing
    EXPECT_EQ(dictation->state(), State::writing);
    ASSERT_EQ(transcriptions.size(), 1U);
    // One recording runs through all of it: the audio of the first tap, the second tap and the
    // hands-free part makes 40000 samples in a single request.
    EXPECT_EQ(transcriptions[0].samples.size(), 16000U + 8000U + 16000U);
}

TEST_F(DictationTest, ATapThenAHoldTranscribesTheWholeRecording) {
    hold(100ms, 4000);
    loop->advance(100ms);
    // Held for 300 ms, this press is no tap, so its release ends the recording instead of making
    // it hands-free.
    hold(300ms, 4000);  // released 0.4 s after the first release: inside the window
    EXPECT_EQ(dictation->state(), State::writing);
    ASSERT_EQ(transcriptions.size(), 1U);
    EXPECT_EQ(transcriptions[0].samples.size(), 8000U);
    loop->advance(1s);  // the cancelled tap window does nothing
    EXPECT_EQ(dictation->state(), State::writing);
}

TEST_F(DictationTest, ATapThenAPressStillHeldWhenTheWindowEndsIsCancelled) {
    hold(100ms);
    loop->advance(200ms);
    dictation->press();
    // 200 + 300 ms reaches the end of the window. Holding the key down does not stop it, so the
    // recording is dropped during the press and the later release finds nothing to end.
    loop->advance(300ms);  // 0.5 s after the first release
    EXPECT_EQ(dictation->state(), State::idle);
    EXPECT_TRUE(pillHidden());
    loop->advance(1s);
    dictation->released();
    EXPECT_EQ(dictation->state(), State::idle);
    EXPECT_TRUE(transcriptions.empty());
}

TEST_F(DictationTest, AChordSoonAfterThePressDiscardsTheRecording) {
    // A chord at 400 ms throws the recording away; at 1500 ms, that exact value included, it no
    // longer does, and the dictation is then finished as usual.
    for (const auto& [after, discarded] : {std::pair{400ms, true}, std::pair{1500ms, false}, std::pair{2000ms, false}}) {
        SCOPED_TRACE(after.count());
        dictation->press();
        speak(16000);
        loop->advance(after);
        sounds.clear();
        dictation->chord();
        EXPECT_EQ(dictation->state(), discarded ? State::idle : State::recording);
        EXPECT_TRUE(sounds.empty());
        if (discarded) {
            EXPECT_TRUE(pillHidden());
        } else {
            dictation->released();
            answer("x");
        }
        loop->advance(10s);
    }
    // Hands-free recordings ignore chords.
    dictation->click();
    // No time has passed since the start, so a held-key recording would be discarded here; it is
    // being hands-free that protects this one.
    dictation->chord();
    EXPECT_EQ(dictation->state(), State::recording);
}

// Right Alt as AltGr types @, {, € with other keys: those never show, sound or record.
TEST_F(DictationTest, AnAltGrChordStaysSilentAndUnseen) {
    // An earlier outcome is still up; the pill is not touched at all.
    hud->show(HUDModel::Done{"3 ord inklistrade"}, 1.5s);
    // Counts the changes of phase, so a pill that was shown and hidden again within one press
    // would be noticed too, not just a different end state.
    int shows = 0;
    auto observation = hud->model().observe([&](HUDModel::Change change) { shows += change == HUDModel::Change::phase; });
    for (const auto& end : std::vector<std::function<void()>>{[this] { dictation->chord(); },
                                                              [this] { EXPECT_FALSE(dictation->escape()); }}) {
        // In the first round this is the old outcome and in the second it is hidden, since the
        // first round advances the clock by 2.1 s and the outcome lasts 1.5 s.
        const HUDModel::Phase before = phase();
        // press(true) starts the microphone but holds back the pill, the sound and the escape key
        // until 250 ms have passed; both ways out tried here come at 100 ms.
        dictation->press(true);
        speak(1600);
        loop->advance(100ms);
        end();
        EXPECT_EQ(dictation->state(), State::idle);
        EXPECT_EQ(phase(), before);
        // The key is still down when the recording is dropped; its release must neither start nor
        // finish anything.
        dictation->released();
        loop->advance(2s);
        EXPECT_EQ(dictation->state(), State::idle);
    }
    EXPECT_EQ(shows, 1);  // only the outcome's own hide
    EXPECT_TRUE(sounds.empty());
    EXPECT_TRUE(transcriptions.empty());
    EXPECT_FALSE(escapeHeld);
    EXPECT_FALSE(audio->isDelivering());

    // Not set up: the setup window waits for the key to be held alone, too.
    setUp = false;
    dictation->press(true);
    // The chord comes before the 250 ms are over and calls off the pending start, so even a full
    // second later no setup window is asked for.
    dictation->chord();
    loop->advance(1s);
    EXPECT_EQ(setupRequests, 0);
    dictation->press(true);
    loop->advance(250ms);
    EXPECT_EQ(setupRequests, 1);
    EXPECT_EQ(shows, 1);
}

TEST_F(DictationTest, AnAltGrHeldAloneBecomesADictationWithEveryWordFromThePress) {
    dictation->press(true);
    speak(4000);
    EXPECT_EQ(dictation->state(), State::recording);
    loop->advance(249ms);
    EXPECT_TRUE(pillHidden());
    EXPECT_TRUE(sounds.empty());
    EXPECT_FALSE(escapeHeld);
    loop->advance(1ms);
    EXPECT_EQ(phase(), HUDModel::Phase(HUDModel::Listening{false}));
    EXPECT_EQ(sounds, Sounds{tink});
    EXPECT_TRUE(escapeHeld);
    EXPECT_EQ(loads, 1);

    speak(12000);
    loop->advance(750ms);
    dictation->chord();  // a key after the start is shown still counts within the chord window
    EXPECT_EQ(dictation->state(), State::idle);

    dictation->press(true);
    speak(4000);
    // 300 ms passes both the 250 ms at which the pill appears and the tap limit, so the release
    // ends a hold. The 4000 samples spoken before and the 12000 after make one recording of 16000.
    loop->advance(300ms);
    speak(12000);
    dictation->released();
    EXPECT_EQ(dictation->state(), State::writing);
    // The first Tink is from the discarded dictation above, which played no Pop.
    EXPECT_EQ(sounds, (Sounds{tink, tink, pop}));
    ASSERT_EQ(transcriptions.size(), 1U);
    EXPECT_EQ(transcriptions[0].samples.size(), 16000U);
}

TEST_F(DictationTest, QuickAltGrTapsAloneStillGiveHandsFree) {
    dictation->press(true);
    loop->advance(100ms);
    // The release at 100 ms comes before the 250 ms are up and shows the start by itself: Tink is
    // played now, and the pill waits for a second tap.
    dictation->released();
    EXPECT_EQ(phase(), HUDModel::Phase(HUDModel::Waiting{}));
    EXPECT_EQ(sounds, Sounds{tink});
    loop->advance(200ms);
    dictation->press(true);
    loop->advance(100ms);
    dictation->released();
    EXPECT_TRUE(dictation->isHandsfree());
    EXPECT_EQ(phase(), HUDModel::Phase(HUDModel::Listening{true}));
    // One Tink for both taps, since they belong to the same recording.
    EXPECT_EQ(sounds, Sounds{tink});
}

TEST_F(DictationTest, EscapeCancelsOnlyARecordingAndIsThenKept) {
    EXPECT_FALSE(dictation->escape());  // idle: it reaches the application
    dictation->click();
    speak(16000);
    // True means the key was used up here. During a hidden AltGr start escape drops the recording
    // as well, yet the result is false, as the chord test further up checks.
    EXPECT_TRUE(dictation->escape());
    EXPECT_EQ(dictation->state(), State::idle);
    EXPECT_FALSE(escapeHeld);
    EXPECT_TRUE(transcriptions.empty());
    EXPECT_TRUE(history->items().empty());
    EXPECT_EQ(sounds, Sounds{tink});
    expectShownFor(HUDModel::Problem{"Avbrutet – inget skrevs"}, 1.2s);

    hold(1s);
    EXPECT_FALSE(dictation->escape());  // writing: it reaches the application
    EXPECT_EQ(dictation->state(), State::writing);
}

TEST_F(DictationTest, ClicksStartAndEndAHandsFreeRecording) {
    dictation->click();
    EXPECT_TRUE(dictation->isHandsfree());
    EXPECT_EQ(phase(), HUDModel::Phase(HUDModel::Listening{true}));
    speak(16000);
    dictation->click();
    EXPECT_EQ(dictation->state(), State::writing);
    dictation->click();  // writing: nothing (a key press starts the next recording, see below)
    EXPECT_EQ(dictation->state(), State::writing);
    EXPECT_EQ(transcriptions.size(), 1U);
    EXPECT_EQ(sounds, (Sounds{tink, pop}));
}

TEST_F(DictationTest, AnIncompleteSetupOpensSetupInsteadOfRecording) {
    setUp = false;
    dictation->press();
    dictation->click();
    // One request for the press and one for the click; the microphone is not opened for either.
    EXPECT_EQ(setupRequests, 2);
    EXPECT_EQ(dictation->state(), State::idle);
    EXPECT_TRUE(pillHidden());
    EXPECT_TRUE(sounds.empty());
    EXPECT_EQ(audio->state->opened, 0);
}

TEST_F(DictationTest, AMicrophoneThatDoesNotStartIsToldForFourSeconds) {
    for (const bool missing : {true, false}) {
        SCOPED_TRACE(missing);
        // Two ways to fail, one per round: no default microphone at all, or one that is there but
        // refuses to start. Both give the same text and no Tink, so the sound must wait until the
        // microphone runs.
        audio->state->defaultInput = missing ? std::nullopt : std::optional(tamberlo::InputFormat{16000, 1});
        audio->state->refusesToStart = !missing;
        dictation->press();
        EXPECT_EQ(dictation->state(), State::idle);
        EXPECT_TRUE(sounds.empty());
        expectShownFor(
            HUDModel::Problem{"Mikrofonen startade inte. Välj mikrofon i skrivbordets ljudinställningar."}, 4.0s);
    }
}

TEST_F(DictationTest, ARetryPutsTheNewTextOnTheClipboardAndInTheHistory) {
    const auto item = history->add("gammal", std::vector<float>(8000, 0.1f));
    // The word list applies to a retry too: the recogniser's "ny text" becomes "Ny text" before it
    // is stored, copied and shown.
    wordList = "ny => Ny\n";
    dictation->retry(item);
    EXPECT_EQ(dictation->state(), State::writing);
    EXPECT_EQ(phase(), HUDModel::Phase(HUDModel::Writing{}));
    ASSERT_EQ(transcriptions.size(), 1U);
    EXPECT_EQ(transcriptions[0].samples.size(), 8000U);
    answer("ny text");
    EXPECT_EQ(dictation->state(), State::idle);
    EXPECT_EQ(history->items()[0].text, "Ny text");
    EXPECT_EQ(copies, std::vector<std::string>{"Ny text"});
    // The text goes to the clipboard and not into the window with the focus, even though the
    // fixture would have let a paste through.
    EXPECT_TRUE(pastes.empty());
    EXPECT_TRUE(sounds.empty());
    expectShownFor(HUDModel::Done{"Ny text i urklipp – tryck Ctrl+V"}, 2.0s);
}

TEST_F(DictationTest, ARetryThatHearsNothingKeepsTheOldText) {
    const auto item = history->add("gammal", std::vector<float>(8000, 0.1f));
    dictation->retry(item);
    // An empty answer must not overwrite the item, or the earlier text would be lost to an attempt
    // that heard nothing.
    answer("");
    EXPECT_EQ(history->items()[0].text, "gammal");
    EXPECT_TRUE(copies.empty());
    expectShownFor(HUDModel::Problem{"Jag hörde inget tal"}, 2.0s);
}

TEST_F(DictationTest, AFailedRetryShowsTheErrorSilently) {
    const auto item = history->add("gammal", std::vector<float>(8000, 0.1f));
    dictation->retry(item);
    fail(std::make_exception_ptr(std::runtime_error("Modellen kunde inte läsas")));
    EXPECT_EQ(dictation->state(), State::idle);
    // No Basso here, while a failed transcription after a held key plays it.
    EXPECT_TRUE(sounds.empty());
    EXPECT_EQ(history->items()[0].text, "gammal");
    expectShownFor(HUDModel::Problem{"Modellen kunde inte läsas"}, 4.0s);
}

TEST_F(DictationTest, ARetryIsIgnoredWhileBusyOrWithoutItsAudio) {
    const auto item = history->add("gammal", std::vector<float>(8000, 0.1f));
    dictation->press();
    dictation->retry(item);
    EXPECT_EQ(dictation->state(), State::recording);
    EXPECT_TRUE(transcriptions.empty());
    // No time has passed since the press, so the chord discards the recording and leaves the
    // controller idle for the second half.
    dictation->chord();

    auto gone = item;
    // Only the copy is changed: its audio file does not exist, so the retry ends without a request
    // or a pill.
    gone.audioFile = "saknas.wav";
    dictation->retry(gone);
    EXPECT_EQ(dictation->state(), State::idle);
    EXPECT_TRUE(pillHidden());
    EXPECT_TRUE(transcriptions.empty());
}

TEST_F(DictationTest, ACompletionAfterTheControllerIsGoneDoesNothing) {
    hold(1s);
    // Takes the callback out as a recogniser still at work would hold it, so that it outlives the
    // controller. Calling it afterwards must do nothing rather than reach into the destroyed
    // object.
    auto pending = std::move(transcriptions.front());
    dictation.reset();
    pending.done("sent", nullptr);
    EXPECT_TRUE(pastes.empty());
    EXPECT_TRUE(history->items().empty());
}

TEST(DictationWords, AreCountedBetweenSpacesOnly) {
    EXPECT_EQ(Dictation::wordCount("ett  två"), 2U);
    EXPECT_EQ(Dictation::wordCount(" ett två tre "), 3U);
    // Tab and newline do not separate words, so this whole text counts as one.
    EXPECT_EQ(Dictation::wordCount("ett\ttvå\nsex"), 1U);
    EXPECT_EQ(Dictation::wordCount(""), 0U);
}

TEST(DictationWords, ThePillAgreesWithTheCount) {
    // Only 1 takes the singular form; 0 and 21 are plural, so the last digit does not decide.
    const std::pair<std::size_t, const char*> cases[] = {
        {1, "1 ord inklistrat"}, {2, "2 ord inklistrade"}, {21, "21 ord inklistrade"}, {0, "0 ord inklistrade"}};
    for (const auto& [words, text] : cases) EXPECT_EQ(Dictation::pastedText(words), text);
}
