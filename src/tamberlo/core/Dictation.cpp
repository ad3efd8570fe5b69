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
constexpr MainLoop::Seconds pastedKeptTime{5.0};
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

void Dictation::press(bool typesCharacters) {
    switch (state_) {
        case State::idle:
            if (typesCharacters)
                startQuietly();
            else
                startRecording(false);
            break;
        case State::recording:
            if (handsfree_) {
                finish();
            } else {
                // The second press of a double tap, or of a tap followed by a hold.
                pressedAt_ = now();
            }
            break;
        case State::writing:
            break;
    }
}

void Dictation::released() {
    quietStart_.cancel();
    if (state_ != State::recording || handsfree_) return;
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
    if (firstTapAt_ && state_ == State::recording && !handsfree_) cancel();
}

void Dictation::chord() {
    quietStart_.cancel();
    if (state_ == State::recording && !handsfree_ && Seconds(now() - pressedAt_) < chordWindow) cancel();
}

bool Dictation::escape() {
    if (state_ != State::recording) return false;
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
    switch (state_) {
        case State::idle:
            startRecording(true);
            break;
        case State::recording:
            finish();
            break;
        case State::writing:
            break;
    }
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
    state_ = State::recording;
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
    if (state_ == State::recording && quiet_) {
        announce(HUDModel::Listening{false});
    } else if (state_ == State::idle) {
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
    std::vector<float> samples = recorder_->stop();
    focusAtEnd_ = services_.focusedWindow ? services_.focusedWindow() : std::nullopt;
    setRecording(false);
    handsfree_ = false;
    firstTapAt_.reset();
    services_.play("Pop", feedbackVolume);
    if (samples.size() < minimumSamples) {
        state_ = State::idle;
        services_.hud->hide();
        return;
    }
    state_ = State::writing;
    services_.hud->show(HUDModel::Writing{});
    transcribe(std::move(samples));
}

void Dictation::cancel() {
    tapCheck_.cancel();
    quietStart_.cancel();
    // A quiet start showed nothing, so it leaves the pill alone (an earlier outcome stays up).
    const bool shown = !quiet_;
    quiet_ = false;
    recorder_->stop();
    setRecording(false);
    state_ = State::idle;
    handsfree_ = false;
    firstTapAt_.reset();
    if (shown) services_.hud->hide();
}

void Dictation::transcribe(std::vector<float> samples) {
    auto audio = std::make_shared<std::vector<float>>(samples);
    services_.transcribe(std::move(samples), [this, alive = std::weak_ptr<int>(lifetime_), audio](
                                                  std::string result, std::exception_ptr error) {
        if (alive.expired()) return;
        if (error) {
            services_.play("Basso", warningVolume);
            services_.hud->show(HUDModel::Problem{describe(error)}, failureTime);
        } else {
            transcribed(result, std::move(*audio));
        }
        state_ = State::idle;
    });
}

void Dictation::transcribed(const std::string& result, std::vector<float> samples) {
    const std::string text = services_.applyWordList(result);
    if (text.empty()) {
        services_.hud->show(HUDModel::Problem{noSpeechText}, noSpeechTime);
        return;
    }
    // Stored before anything is tried, so that a text that cannot be inserted is never lost.
    services_.history().add(text, samples);
    if (services_.inPasswordField()) {
        services_.hud->show(HUDModel::Problem{passwordFieldText}, passwordFieldTime);
        return;
    }
    // The paste would reach the program that holds the keyboard, not the field.
    if (services_.keyboardGrabbed && services_.keyboardGrabbed()) {
        services_.hud->show(HUDModel::Problem{keyboardGrabbedText}, keyboardGrabbedTime);
        return;
    }
    insert(text);
}

void Dictation::insert(const std::string& text) {
    const std::optional<std::string> frontmost = services_.frontmostApplication();
    const std::string application = frontmost && !frontmost->empty() ? *frontmost : std::string("?");
    const std::size_t words = wordCount(text);
    if (!services_.mayPaste()) {
        services_.play("Basso", warningVolume);
        copyInstead(text, HUDModel::Problem{clipboardOnlyText}, clipboardOnlyTime,
                    joined({"Hjälpmedel saknas – texten lagd i urklipp (aktiv app: ", application, ")"}));
        return;
    }
    // The window the user spoke for has closed, or another was raised meanwhile: keys sent now
    // would type into a window nobody chose.
    if (focusAtEnd_ && services_.focusedWindow) {
        const std::optional<std::uint64_t> focus = services_.focusedWindow();
        if (focus && *focus != *focusAtEnd_) {
            services_.play("Basso", warningVolume);
            copyInstead(
                text, HUDModel::Problem{focusMovedText}, focusMovedTime,
                joined({"Fokus flyttat före inklistringen – texten lagd i urklipp (aktiv app: ", application, ")"}));
            return;
        }
    }
    const InsertionTarget target = services_.target();
    if (target == InsertionTarget::terminal) {
        copyInstead(text, HUDModel::Done{terminalText}, terminalTime,
                    joined({"Terminal – texten lagd i urklipp (aktiv app: ", application, ")"}), true);
        return;
    }
    if (target == InsertionTarget::unavailable)
        services_.log(
            joined({"Kan inte se fältet i ", application, " via hjälpmedel – lösenordsfält känns inte igen där"}));
    const bool editable = target == InsertionTarget::editable;
    // The synthetic paste goes out either way; where the focus may not take text the text also
    // stays on the clipboard.
    if (!services_.paste(text, !editable)) {
        // Nothing was sent: the clipboard could not be taken.
        services_.play("Basso", warningVolume);
        services_.hud->show(HUDModel::Problem{clipboardFailedText}, failureTime);
        return;
    }
    if (editable) {
        services_.log(joined({"Inklistrat i ", application}));
        services_.hud->show(HUDModel::Done{pastedText(words, false)}, pastedTime);
    } else {
        services_.log(joined({"Inklistrat i ", application, ", texten ligger även i urklipp"}));
        services_.hud->show(HUDModel::Done{pastedText(words, true)}, pastedKeptTime);
    }
}

void Dictation::copyInstead(const std::string& text, HUDModel::Phase shown, Seconds shownFor, std::string logLine,
                            bool forTerminal) {
    if (!(forTerminal ? services_.copyForTerminal(text) : services_.copy(text))) {
        services_.hud->show(HUDModel::Problem{clipboardFailedText}, failureTime);
        return;
    }
    services_.log(logLine);
    services_.hud->show(std::move(shown), shownFor);
}

void Dictation::retry(const History::Item& item) {
    if (state_ != State::idle) return;
    auto samples = services_.history().samples(item);
    if (!samples) return;
    state_ = State::writing;
    services_.hud->show(HUDModel::Writing{});
    services_.transcribe(std::move(*samples), [this, alive = std::weak_ptr<int>(lifetime_), id = item.id](
                                                  std::string result, std::exception_ptr error) {
        if (alive.expired()) return;
        state_ = State::idle;
        if (error) {
            services_.hud->show(HUDModel::Problem{describe(error)}, failureTime);
            return;
        }
        const std::string text = services_.applyWordList(result);
        // A retry that hears nothing keeps the text the item had.
        if (text.empty()) {
            services_.hud->show(HUDModel::Problem{noSpeechText}, noSpeechTime);
            return;
        }
        services_.history().update(id, text);
        if (!services_.copy(text)) {
            services_.hud->show(HUDModel::Problem{clipboardFailedText}, failureTime);
            return;
        }
        services_.hud->show(HUDModel::Done{retryDoneText}, retryDoneTime);
    });
}

std::string Dictation::pastedText(std::size_t words, bool keptInClipboard) {
    // "ord" is neuter: one word "inklistrat", any other count "inklistrade".
    return joined({std::to_string(words), words == 1 ? " ord inklistrat" : " ord inklistrade",
                   keptInClipboard ? " · finns även i urklipp, tryck Ctrl+V" : ""});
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
