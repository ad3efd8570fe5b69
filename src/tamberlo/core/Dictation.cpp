#include "tamberlo/core/Dictation.hpp"

#include <utility>

#include "tamberlo/core/HUDPanel.hpp"
#include "tamberlo/core/Recorder.hpp"

namespace tamberlo {
namespace {

constexpr float feedbackVolume = 0.35F;
constexpr float warningVolume = 0.3F;

// How long each outcome stays in the pill.
constexpr MainLoop::Seconds cancelledTime{1.2};
constexpr MainLoop::Seconds microphoneTime{4.0};
constexpr MainLoop::Seconds noSpeechTime{2.0};
constexpr MainLoop::Seconds passwordFieldTime{3.0};
constexpr MainLoop::Seconds keyboardGrabbedTime{3.0};
constexpr MainLoop::Seconds pastedTime{1.5};
constexpr MainLoop::Seconds clipboardOnlyTime{6.0};
constexpr MainLoop::Seconds terminalTime{5.0};
constexpr MainLoop::Seconds focusMovedTime{5.0};
constexpr MainLoop::Seconds failureTime{4.0};
constexpr MainLoop::Seconds retryDoneTime{2.0};

// Joins pieces of a message (appending sidesteps a false overlap warning of GCC 12 on string +).
std::string joined(std::initializer_list<std::string_view> pieces) {
    std::string text;
    for (const auto piece : pieces) text.append(piece);
    return text;
}

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "Okänt fel";
    }
}

}  // namespace

Dictation::Dictation(Services services) : services_(std::move(services)) {
    recorder_ = std::make_unique<Recorder>(services_.audioInput, [loop = services_.loop](std::function<void()> work) {
        loop->post(std::move(work));
    });
    // Levels arrive already moved to the main loop; one may come after the controller is gone.
    recorder_->onLevel = [this, alive = std::weak_ptr<int>(lifetime_)](float level) {
        if (alive.expired()) return;
        services_.hud->model().push(level);
    };
}

Dictation::~Dictation() {
    tapCheck_.cancel();
    quietStart_.cancel();
    lifetime_.reset();
    if (recorder_->isRunning()) recorder_->stop();
}

platform::Clock::TimePoint Dictation::now() const { return services_.clock->now(); }

Dictation::State Dictation::state() const {
    if (recording_) return State::recording;
    return jobs_.empty() && awaitingFetch_ == 0 ? State::idle : State::writing;
}

void Dictation::press(bool typesCharacters) {
    if (!recording_) {
        // Also while the last text is still being written: the next one is being spoken now.
        if (typesCharacters)
            startQuietly();
        else
            startRecording(false);
    } else if (handsfree_) {
        finish();
    } else {
        // The second press of a double tap, or of a tap followed by a hold.
        pressedAt_ = now();
    }
}

void Dictation::released() {
    quietStart_.cancel();
    if (!recording_ || handsfree_) return;
    // Let go without another key: the dictation key after all, tapped or held.
    if (quiet_) announce();
    const Seconds held = now() - pressedAt_;
    if (held >= tapLimit) {
        finish();
        return;
    }
    if (!firstTapAt_) {
        firstTapAt_ = now();
        services_.hud->show(HUDModel::Waiting{});
        tapCheck_ = services_.loop->schedule(doubleTapWindow, [this, alive = std::weak_ptr<int>(lifetime_)] {
            if (!alive.expired()) tapWindowEnded();
        });
        return;
    }
    tapCheck_.cancel();
    firstTapAt_.reset();
    handsfree_ = true;
    services_.hud->show(HUDModel::Listening{true});
}

void Dictation::tapWindowEnded() {
    if (firstTapAt_ && recording_ && !handsfree_) cancel();
}

void Dictation::chord() {
    quietStart_.cancel();
    if (recording_ && !handsfree_ && Seconds(now() - pressedAt_) < chordWindow) cancel();
}

bool Dictation::escape() {
    if (!recording_) return false;
    if (quiet_) {
        // Nothing showed yet: the Escape ends the start silently and goes on to the window.
        cancel();
        return false;
    }
    cancel();
    services_.hud->show(HUDModel::Problem{cancelledText}, cancelledTime);
    return true;
}

void Dictation::click() {
    if (recording_)
        finish();
    else if (jobs_.empty())
        startRecording(true);
}

void Dictation::setRecording(bool recording) {
    if (services_.holdEscape) services_.holdEscape(recording);
}

bool Dictation::startRecorder() {
    try {
        recorder_->start();
    } catch (...) {
        return false;
    }
    recording_ = true;
    firstTapAt_.reset();
    pressedAt_ = now();
    return true;
}

void Dictation::startRecording(bool handsfree) {
    if (!services_.isSetUp || !services_.isSetUp()) {
        if (needsSetup) needsSetup();
        return;
    }
    if (!startRecorder()) {
        services_.hud->show(HUDModel::Problem{microphoneText}, microphoneTime);
        return;
    }
    handsfree_ = handsfree;
    announce(HUDModel::Listening{handsfree});
}

void Dictation::startQuietly() {
    // The microphone starts at once so that no word is lost; whether this is a dictation or a
    // character typed with AltGr shows when the key has been held alone long enough.
    if (services_.isSetUp && services_.isSetUp() && startRecorder()) {
        handsfree_ = false;
        quiet_ = true;
    }
    quietStart_ = services_.loop->schedule(quietStartDelay, [this, alive = std::weak_ptr<int>(lifetime_)] {
        if (!alive.expired()) quietStartEnded();
    });
}

void Dictation::quietStartEnded() {
    if (recording_ && quiet_) {
        announce(HUDModel::Listening{false});
    } else if (!recording_) {
        // Nothing could record: the setup window or the microphone's problem shows now.
        startRecording(false);
    }
}

void Dictation::announce(std::optional<HUDModel::Phase> shown) {
    quiet_ = false;
    setRecording(true);
    services_.play("Tink", feedbackVolume);
    if (shown) services_.hud->show(std::move(*shown));
    // The recogniser loads while the user speaks; a failure shows when the transcription fails.
    if (services_.load) services_.load([](std::exception_ptr) {});
}

void Dictation::finish() {
    tapCheck_.cancel();
    quietStart_.cancel();
    if (quiet_) announce();
    Job job;
    job.samples = recorder_->stop();
    if (services_.focusedWindow) job.focus = services_.focusedWindow();
    recording_ = false;
    setRecording(false);
    handsfree_ = false;
    firstTapAt_.reset();
    services_.play("Pop", feedbackVolume);
    if (job.samples.size() < minimumSamples) {
        recordingGone();
        return;
    }
    services_.hud->show(HUDModel::Writing{});
    transcribe(std::move(job));
}

void Dictation::cancel() {
    tapCheck_.cancel();
    quietStart_.cancel();
    // A quiet start showed nothing, so it leaves the pill alone (an earlier outcome stays up).
    const bool shown = !quiet_;
    quiet_ = false;
    recorder_->stop();
    setRecording(false);
    recording_ = false;
    handsfree_ = false;
    firstTapAt_.reset();
    if (shown) recordingGone();
}

void Dictation::recordingGone() {
    if (state() == State::idle)
        services_.hud->hide();
    else
        services_.hud->show(HUDModel::Writing{});
}

void Dictation::tell(HUDModel::Phase phase, Seconds shownFor) {
    if (!recording_) services_.hud->show(std::move(phase), shownFor);
}

void Dictation::transcribe(Job job) {
    job.number = ++lastJob_;
    // A new recording keeps its samples for the history; a retry's are there already.
    std::vector<float> samples = job.retryOf ? std::move(job.samples) : job.samples;
    const std::uint64_t number = job.number;
    jobs_.push_back(std::move(job));
    services_.transcribe(std::move(samples), [this, alive = std::weak_ptr<int>(lifetime_), number](
                                                 std::string text, std::exception_ptr error) {
        if (!alive.expired()) transcribed(number, std::move(text), std::move(error));
    });
}

void Dictation::transcribed(std::uint64_t number, std::string text, std::exception_ptr error) {
    for (auto& job : jobs_) {
        if (job.number != number) continue;
        job.answered = true;
        job.text = std::move(text);
        job.error = std::move(error);
    }
    writeNext();
}

void Dictation::writeNext() {
    // In the order they were spoken: a later text waits for the one before it.
    while (!jobs_.empty() && jobs_.front().answered && !jobs_.front().inserting) {
        if (!write(jobs_.front())) return;
        jobs_.pop_front();
    }
}

void Dictation::jobDone() {
    jobs_.pop_front();
    writeNext();
}

bool Dictation::write(Job& job) {
    if (job.error) {
        // A retry fails silently: nothing of the user's is at stake.
        if (!job.retryOf) services_.play("Basso", warningVolume);
        tell(HUDModel::Problem{describe(job.error)}, failureTime);
        return true;
    }
    const std::string text = services_.applyWordList(job.text);
    // Nothing is stored; a retry that hears nothing keeps the text the item had.
    if (text.empty()) {
        tell(HUDModel::Problem{noSpeechText}, noSpeechTime);
        return true;
    }
    if (job.retryOf) {
        writeRetry(*job.retryOf, text);
        return true;
    }
    // Stored before anything is tried, so that a text that cannot be inserted is never lost.
    services_.history().add(text, job.samples);
    job.text = text;
    if (!services_.inspect) {
        InsertionFocus focus{.passwordField = services_.inPasswordField()};
        if (!focus.passwordField) {
            focus.keyboardGrabbed = services_.keyboardGrabbed && services_.keyboardGrabbed();
            if (!focus.keyboardGrabbed) focus.target = services_.target();
        }
        focus.mayPaste = services_.mayPaste();
        focus.application = services_.frontmostApplication();
        if (services_.focusedWindow) focus.window = services_.focusedWindow();
        return insert(job, focus);
    }
    job.inserting = true;
    services_.inspect([this, alive = std::weak_ptr<int>(lifetime_), number = job.number](InsertionFocus focus) {
        if (!alive.expired()) inspected(number, focus);
    });
    return false;
}

void Dictation::inspected(std::uint64_t number, const InsertionFocus& focus) {
    if (jobs_.empty() || jobs_.front().number != number) return;
    Job& job = jobs_.front();
    job.inserting = false;
    if (insert(job, focus)) jobDone();
}

bool Dictation::insert(Job& job, const InsertionFocus& focus) {
    if (focus.passwordField) {
        tell(HUDModel::Problem{passwordFieldText}, passwordFieldTime);
        return true;
    }
    // The paste would reach the program that holds the keyboard, not the field.
    if (focus.keyboardGrabbed) {
        tell(HUDModel::Problem{keyboardGrabbedText}, keyboardGrabbedTime);
        return true;
    }
    const std::string text = job.text;
    const std::string application = focus.application && !focus.application->empty() ? *focus.application : "?";
    if (!focus.mayPaste) {
        services_.play("Basso", warningVolume);
        copyInstead(text, HUDModel::Problem{clipboardOnlyText}, clipboardOnlyTime,
                    joined({"Hjälpmedel saknas – texten lagd i urklipp (aktiv app: ", application, ")"}));
        return true;
    }
    // The window the user spoke for has closed, or another was raised meanwhile (or it could not
    // be told which had the focus as the recording ended): keys sent now would type into a window
    // nobody chose.
    if (services_.focusedWindow && (!job.focus || (focus.window && *focus.window != *job.focus))) {
        pasted(PasteOutcome::focusMoved, 0, application);
        return true;
    }
    if (focus.target == InsertionTarget::terminal) {
        copyInstead(text, HUDModel::Done{terminalText}, terminalTime,
                    joined({"Terminal – texten lagd i urklipp (aktiv app: ", application, ")"}), true);
        return true;
    }
    if (focus.target == InsertionTarget::unavailable)
        services_.log(
            joined({"Kan inte se fältet i ", application, " via hjälpmedel – lösenordsfält känns inte igen där"}));
    // The synthetic paste goes out whatever the focus was found to be; whether the text arrived
    // shows when the window's program fetches it, and the user's clipboard comes back either
    // way. The next text goes as soon as the keys are out.
    job.inserting = true;
    const auto alive = std::weak_ptr<int>(lifetime_);
    auto sent = std::make_shared<bool>(false);
    services_.paste(
        text, job.focus,
        [this, alive, sent] {
            if (alive.expired()) return;
            *sent = true;
            ++awaitingFetch_;
            jobDone();
        },
        [this, alive, sent, words = wordCount(text), application](PasteOutcome outcome) {
            if (alive.expired()) return;
            if (*sent) --awaitingFetch_;
            pasted(outcome, words, application);
            if (!*sent) jobDone();
        });
    return false;
}

void Dictation::pasted(PasteOutcome outcome, std::size_t words, const std::string& application) {
    switch (outcome) {
        case PasteOutcome::pasted:
            services_.log(joined({"Inklistrat i ", application}));
            tell(HUDModel::Done{pastedText(words)}, pastedTime);
            return;
        case PasteOutcome::focusMoved:
            // Sent nowhere: the user's clipboard stays theirs, the text is in the history.
            services_.play("Basso", warningVolume);
            services_.log(joined({"Fokus flyttat före inklistringen – inget inklistrat (aktiv app: ", application, ")"}));
            tell(HUDModel::Problem{focusMovedText}, focusMovedTime);
            return;
        case PasteOutcome::notFetched:
            services_.play("Basso", warningVolume);
            services_.log(joined({"Texten hämtades aldrig – urklippet återställt (aktiv app: ", application, ")"}));
            tell(HUDModel::Problem{notFetchedText}, failureTime);
            return;
        case PasteOutcome::targetClosed:
            services_.play("Basso", warningVolume);
            services_.log(
                joined({"Fönstret stängdes innan texten hämtades – urklippet återställt (aktiv app: ", application, ")"}));
            tell(HUDModel::Problem{targetClosedText}, failureTime);
            return;
        case PasteOutcome::clipboardBusy:
            // The user's clipboard stays as it was; the text is in the history.
            services_.play("Basso", warningVolume);
            services_.log(joined({"Urklippet kunde inte sparas undan – inget inklistrat (aktiv app: ", application, ")"}));
            tell(HUDModel::Problem{clipboardBusyText}, failureTime);
            return;
        case PasteOutcome::clipboardFailed:
            // Nothing was sent: the clipboard could not be taken.
            services_.play("Basso", warningVolume);
            tell(HUDModel::Problem{clipboardFailedText}, failureTime);
            return;
    }
}

void Dictation::copyInstead(const std::string& text, HUDModel::Phase shown, Seconds shownFor, std::string logLine,
                            bool forTerminal) {
    if (!(forTerminal ? services_.copyForTerminal(text) : services_.copy(text))) {
        tell(HUDModel::Problem{clipboardFailedText}, failureTime);
        return;
    }
    services_.log(logLine);
    tell(std::move(shown), shownFor);
}

void Dictation::retry(const History::Item& item) {
    if (state() != State::idle) return;
    auto samples = services_.history().samples(item);
    if (!samples) return;
    services_.hud->show(HUDModel::Writing{});
    Job job;
    job.samples = std::move(*samples);
    job.retryOf = item.id;
    transcribe(std::move(job));
}

void Dictation::writeRetry(const std::string& id, const std::string& text) {
    services_.history().update(id, text);
    if (!services_.copy(text)) {
        tell(HUDModel::Problem{clipboardFailedText}, failureTime);
        return;
    }
    tell(HUDModel::Done{retryDoneText}, retryDoneTime);
}

std::string Dictation::pastedText(std::size_t words) {
    // "ord" is neuter: one word "inklistrat", any other count "inklistrade".
    return joined({std::to_string(words), words == 1 ? " ord inklistrat" : " ord inklistrade"});
}

std::size_t Dictation::wordCount(std::string_view text) {
    std::size_t count = 0;
    bool inWord = false;
    for (const char c : text) {
        if (c == ' ') {
            inWord = false;
        } else if (!inWord) {
            inWord = true;
            ++count;
        }
    }
    return count;
}

}  // namespace tamberlo
