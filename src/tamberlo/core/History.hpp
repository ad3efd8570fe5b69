#pragma once
// The dictations of the last two hours, with their audio, kept across restarts.
//
//     History& history = History::shared(startRepeatingTimer);   // loads, prunes, starts its timer
//     auto item = history.add("Hej då", samples);
//     history.update(item.id, "Hej igen");
//     std::optional<std::vector<float>> audio = history.samples(item);
//
// Lives in the folder "Senaste" of the support folder: the index "senaste.json" (a JSON array,
// newest first) and one WAVE file per item (32-bit float, 16 kHz, mono) named after its id.
// Every file is replaced atomically and is the user's alone (folder 0700, files 0600). File
// operations are best effort: a failure leaves the list in memory as it is and reports nothing.
// The list changes at once; what add() and update() write goes to disk on a thread of the
// history's own, in order, so that a slow disk never holds up the caller (a dictation's key
// press comes meanwhile). Everything that reads or sweeps the folder waits for those writes
// first. Main thread only.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/Clock.hpp"

namespace tamberlo {

class History {
public:
    // A point in time as seconds since 2001-01-01 00:00:00 UTC, the unit of the index.
    using Date = std::chrono::duration<double>;

    struct Item {
        std::string id;         // upper-case UUID; set once
        Date date;              // when it was added; set once
        std::string text;       // as inserted; a retry may replace it
        std::string audioFile;  // id + ".wav", inside dir()
        bool operator==(const Item&) const = default;
    };

    // Starts a timer on the owner's main loop that calls `action` every `interval`, for as long
    // as the history lives.
    using RepeatingTimer = std::function<void(std::chrono::seconds interval, std::function<void()> action)>;

    static constexpr const char* folderName = "Senaste";
    static constexpr const char* indexName = "senaste.json";
    static constexpr std::chrono::seconds keepFor{7200};
    static constexpr std::chrono::seconds pruneInterval{300};

    // Creates `dir` (0700) if needed, loads its index (a malformed one gives an empty list),
    // prunes, and starts the prune timer through `startTimer` when one is given.
    History(std::filesystem::path dir, std::shared_ptr<const platform::Clock> clock,
            const RepeatingTimer& startTimer = {});
    // Finishes the writes asked for.
    ~History();
    // Fixed in place: the prune timer holds on to it.
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    // The program's history in the support folder, created on first use with the system clock
    // and `startTimer`; later calls return it and ignore their argument.
    static History& shared(const RepeatingTimer& startTimer = {});

    const std::vector<Item>& items() const { return items_; }
    const std::filesystem::path& dir() const { return dir_; }

    // Puts a new item first, and writes its audio and the index. Returns the item.
    Item add(std::string text, std::span<const float> samples);

    // Replaces the text of the item with `id` and saves; does nothing (and saves nothing) when
    // there is no such item.
    void update(std::string_view id, std::string text);

    // Drops items older than two hours with their audio, removes audio files older than two
    // hours that belong to no item (and temporary files a crash left), and saves the index.
    void prune();

    // Empties the list, removes every audio file in dir() and saves an empty index.
    void clear();

    // The item's audio as recorded; nullopt when its file is missing or unreadable.
    std::optional<std::vector<float>> samples(const Item& item) const;

    // Returns once everything add() and update() asked for is written.
    void waitForWrites() const;

    // The index format: encode never fails (text that is not UTF-8 is repaired); decode takes the
    // file as a whole and gives nullopt for anything but an array of complete, valid items.
    static std::string encodeIndex(const std::vector<Item>& items);
    static std::optional<std::vector<Item>> decodeIndex(std::string_view json);

    // True for a plain file name ending in ".wav": no folder part, not "." or "..".
    static bool isPlainAudioFileName(std::string_view name);

    static Date dateOf(platform::Clock::TimePoint time);

private:
    enum class Sweep { expiredStrays, everyAudioFile };
    void prune(Sweep sweep);
    void save();
    // Runs `write` on the writing thread, after those asked for before.
    void later(std::function<void()> write);
    void runWrites(std::stop_token stop);

    std::filesystem::path dir_;
    std::shared_ptr<const platform::Clock> clock_;
    std::vector<Item> items_;

    mutable std::mutex writesMutex_;
    mutable std::condition_variable_any writesChanged_;
    std::deque<std::function<void()>> writes_;
    bool writing_ = false;
    std::jthread writer_;  // last: started once the rest exists, joined before it goes
};

}  // namespace tamberlo
