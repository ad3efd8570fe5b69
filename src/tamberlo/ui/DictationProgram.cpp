// The program's dictation controller and what it works with: the pill on screen, the
// session's keys and clipboard, the default microphone, the shared speech engine, history and
// word list, the log file and the sounds; and the controller's wiring to the key listener. Kept
// beside the windows because the pill's window is one of them and the keys are X11's; the
// controller itself knows none of these.

#include "tamberlo/core/Dictation.hpp"

#include "tamberlo/core/HUDPanel.hpp"
#include "tamberlo/core/LentavoModel.hpp"
#include "tamberlo/core/Log.hpp"
#include "tamberlo/core/PulseAudioInput.hpp"
#include "tamberlo/core/Sound.hpp"
#include "tamberlo/core/SpeechEngine.hpp"
#include "tamberlo/core/Vocabulary.hpp"
#include "tamberlo/ui/HUDWindow.hpp"
#include "tamberlo/x11/Inserter.hpp"
#include "tamberlo/x11/KeyListener.hpp"
#include "tamberlo/x11/X11Session.hpp"

namespace tamberlo {

Dictation& Dictation::shared() {
    static Dictation* const instance = [] {
        auto loop = QtMainLoop::shared();
        auto clock = std::make_shared<platform::SystemClock>();
        auto post = [loop](std::function<void()> work) { loop->post(std::move(work)); };
        Services services{
            .loop = loop,
            .clock = clock,
            .hud = std::make_shared<HUDPanel>(loop, clock, HUDWindow::factory(clock)),
            .audioInput = std::make_shared<PulseAudioInput>(),
            // A Linux desktop asks no permission for the microphone; a missing one shows when
            // the recorder cannot start.
            .isSetUp = [] { return LentavoModel::isInstalled(); },
            .load = [post](LoadDone done) { SpeechEngine::shared().loadAsync(post, std::move(done)); },
            .transcribe =
                [post](std::vector<float> samples, TranscriptionDone done) {
                    SpeechEngine::shared().transcribeAsync(std::move(samples), post, std::move(done));
                },
            .applyWordList = [](std::string_view text) { return Vocabulary::apply(text); },
            .history = []() -> History& { return History::shared(); },
            .inspect = [](InspectDone done) { Inserter::shared().inspect(std::move(done)); },
            .paste =
                [](const std::string& text, std::optional<std::uint64_t> window, PasteSent sent, PasteDone done) {
                    Inserter::shared().paste(text, window, std::move(sent), std::move(done));
                },
            .copy = [](const std::string& text) { return Inserter::shared().copy(text); },
            .copyForTerminal = [](const std::string& text) { return Inserter::shared().copyForTerminal(text); },
            .mayPaste = [] { return X11Session::isReady(); },
            .frontmostApplication = [] { return X11Session::activeApplicationName(); },
            // At a key: where the focus was when the key moved, however late that is handled.
            .focusedWindow = []() -> std::optional<std::uint64_t> {
                if (KeyListener::shared().deliveringKey()) return KeyListener::shared().focusAtKey();
                if (auto window = X11Session::focusedWindow()) return window->topLevel;
                return std::nullopt;
            },
            .log = [](std::string_view message) { Log::write(message); },
            .play = [](std::string_view name, float volume) { Sound::play(name, volume); },
            .holdEscape = {},
        };
        // Lives for the whole run, like the key listener it is wired to.
        auto* dictation = new Dictation(std::move(services));
        dictation->listen(KeyListener::shared());
        return dictation;
    }();
    return *instance;
}

void Dictation::listen(KeyListener& keys) {
    std::weak_ptr<int> alive = lifetime_;
    keys.onPress = [this, alive](KeyListener::Key key) {
        if (!alive.expired()) press(key == KeyListener::Key::altGr);
    };
    keys.onRelease = [this, alive] {
        if (!alive.expired()) released();
    };
    keys.onChord = [this, alive] {
        if (!alive.expired()) chord();
    };
    keys.onEscape = [this, alive] { return !alive.expired() && escape(); };
    if (!services_.holdEscape) services_.holdEscape = [&keys](bool held) { keys.setEscapeHeld(held); };
}

}  // namespace tamberlo
