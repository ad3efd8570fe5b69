/*
 * Keeps recent dictations in memory, newest first, and mirrors them to a folder of WAV files with
 * one JSON index. The list changes on the caller's thread, while add(), update() and prune() queue
 * their file writes through later(); runWrites() performs these one at a time, in order, on the
 * writer thread. A queued write carries its own copy of the data, so the writer never reads
 * items_. Deleting and reading audio bypass the queue, which is why prune() and samples() wait for
 * it to empty first.
 */
#include "tamberlo/core/History.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <set>

#include "tamberlo/core/AtomicFile.hpp"
#include "tamberlo/core/Recorder.hpp"
#include "tamberlo/core/SupportFolders.hpp"
#include "tamberlo/core/Uuid.hpp"
#include "tamberlo/core/WavFile.hpp"

namespace tamberlo {
namespace fs = std::filesystem;
namespace {

// 2001-01-01 00:00:00 UTC.
constexpr std::chrono::sys_seconds referenceDate{std::chrono::seconds(978'307'200)};

std::optional<std::string> readWholeFile(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    char block[16384];
    for (;;) {
        const ssize_t count = ::read(fd, block, sizeof block);
        // A signal interrupted the read before any data arrived; nothing is lost by asking again.
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            ::close(fd);
            return std::nullopt;  // also a folder in the index's place
        }
        if (count == 0) break;
        bytes.append(block, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return bytes;
}

// Strict on purpose of the caller: a missing field, a wrong type or an unacceptable name gives
// nullopt, and decodeIndex() then rejects the whole index.
std::optional<History::Item> decodeItem(const nlohmann::json& object) {
    if (!object.is_object()) return std::nullopt;
    const auto id = object.find("id");
    const auto date = object.find("date");
    const auto text = object.find("text");
    const auto audioFile = object.find("audioFile");
    if (id == object.end() || date == object.end() || text == object.end() || audioFile == object.end()) {
        return std::nullopt;
    }
    if (!id->is_string() || !date->is_number() || !text->is_string() || !audioFile->is_string()) return std::nullopt;
    History::Item item{id->get<std::string>(), History::Date(date->get<double>()), text->get<std::string>(),
                       audioFile->get<std::string>()};
    // A name that could reach outside the folder would let pruning delete any file.
    if (!Uuid::isValid(item.id) || !History::isPlainAudioFileName(item.audioFile)) return std::nullopt;
    return item;
}

}  // namespace

History::History(fs::path dir, std::shared_ptr<const platform::Clock> clock, const RepeatingTimer& startTimer)
    : dir_(std::move(dir)), clock_(std::move(clock)), writer_([this](std::stop_token stop) { runWrites(stop); }) {
    std::error_code ignored;
    fs::create_directories(dir_.parent_path(), ignored);
    ::mkdir(dir_.c_str(), S_IRWXU);
    ::chmod(dir_.c_str(), S_IRWXU);  // also narrows a folder an earlier version left open
    // A missing or undecodable index leaves the list empty. The prune() below then queues a new
    // index, but spares stray audio that is younger than the cut-off.
    if (auto bytes = readWholeFile(dir_ / indexName)) {
        if (auto decoded = decodeIndex(*bytes)) items_ = std::move(*decoded);
    }
    prune();
    if (startTimer) startTimer(pruneInterval, [this] { prune(); });
}

History::~History() {
    // Lets the queued audio and index writes run before the writer is told to stop.
    waitForWrites();
    writer_.request_stop();
    writesChanged_.notify_all();
}

void History::later(std::function<void()> write) {
    {
        std::lock_guard lock(writesMutex_);
        writes_.push_back(std::move(write));
    }
    writesChanged_.notify_all();
}

void History::runWrites(std::stop_token stop) {
    for (;;) {
        std::function<void()> write;
        {
            std::unique_lock lock(writesMutex_);
            // The previous write has finished by now. Clearing the flag under the lock and
            // notifying is what releases waitForWrites() once the queue is empty too.
            writing_ = false;
            writesChanged_.notify_all();
            // False only when a stop was requested and the queue is empty, so work still queued is
            // done before the thread ends.
            if (!writesChanged_.wait(lock, stop, [&] { return !writes_.empty(); })) return;
            write = std::move(writes_.front());
            writes_.pop_front();
            // Set under the same lock as the pop; otherwise waitForWrites() could see an empty
            // queue and no write under way while this one had yet to start.
            writing_ = true;
        }
        // Runs without the lock, so later() can queue more work during a slow disk write.
        write();
    }
}

void History::waitForWrites() const {
    std::unique_lock lock(writesMutex_);
    writesChanged_.wait(lock, [&] { return writes_.empty() && !writing_; });
}

History& History::shared(const RepeatingTimer& startTimer) {
    static History history(SupportFolders::appSupport() / folderName, std::make_shared<platform::SystemClock>(),
                           startTimer);
    return history;
}

History::Item History::add(std::string text, std::span<const float> samples) {
    std::string id = Uuid::random();
    std::string audioFile = id + ".wav";
    // The audio before the index that names it.
    later([path = dir_ / audioFile, audio = std::vector<float>(samples.begin(), samples.end())] {
        AtomicFile::write(path, [&](int fd) {
            return WavFile::writeMono(fd, audio, static_cast<int>(Recorder::format().sampleRate()));
        });
    });
    Item item{std::move(id), dateOf(clock_->now()), std::move(text), std::move(audioFile)};
    items_.insert(items_.begin(), item);
    save();
    return item;
}

void History::update(std::string_view id, std::string text) {
    auto found = std::find_if(items_.begin(), items_.end(), [&](const Item& item) { return item.id == id; });
    // An unknown id is ignored, for instance when the item was pruned while its audio was being
    // transcribed again.
    if (found == items_.end()) return;
    found->text = std::move(text);
    save();
}

void History::prune() { prune(Sweep::expiredStrays); }

void History::clear() {
    items_.clear();
    prune(Sweep::everyAudioFile);
}

void History::prune(Sweep sweep) {
    // Temporary files of writes under way are no strays.
    waitForWrites();
    const auto cutOffTime = clock_->now() - keepFor;
    const Date cutOff = dateOf(cutOffTime);
    std::error_code ignored;
    // Items dated exactly at the cut-off stay. The partition keeps the newest-first order and
    // gathers the expired items at the tail, where their file names remain readable until the
    // erase below.
    const auto expired = std::stable_partition(items_.begin(), items_.end(),
                                               [&](const Item& item) { return item.date >= cutOff; });
    std::set<std::string> kept;
    for (auto item = items_.begin(); item != expired; ++item) kept.insert(item->audioFile);
    for (auto item = expired; item != items_.end(); ++item) {
        // Should two items name the same file, it stays as long as one of them is kept.
        if (!kept.contains(item->audioFile)) fs::remove(dir_ / item->audioFile, ignored);
    }
    items_.erase(expired, items_.end());

    // Audio that belongs to no item is removed once it is two hours old, so that a damaged index
    // never costs the user a recent recording and no recording outlives its two hours.
    const auto fileCutOff = std::chrono::file_clock::from_sys(cutOffTime);
    std::error_code listing;
    for (fs::directory_iterator entry(dir_, listing), end; !listing && entry != end; entry.increment(listing)) {
        const std::string name = entry->path().filename().string();
        std::error_code error;
        if (entry->is_directory(error)) continue;
        if (AtomicFile::isTemporaryName(name)) {
            fs::remove(entry->path(), ignored);  // left by a crash: nothing writes while we prune
            continue;
        }
        if (!name.ends_with(".wav") || kept.contains(name)) continue;
        // clear() skips this age test, so recent audio without an item goes too. In the ordinary
        // sweep, a file whose time cannot be read is left alone.
        if (sweep == Sweep::expiredStrays) {
            const auto modified = fs::last_write_time(entry->path(), error);
            if (error || modified >= fileCutOff) continue;
        }
        fs::remove(entry->path(), ignored);
    }
    save();
}

std::optional<std::vector<float>> History::samples(const Item& item) const {
    if (!isPlainAudioFileName(item.audioFile)) return std::nullopt;
    // The audio of an item just added may still be queued; without the wait its file might not
    // exist yet.
    waitForWrites();
    return WavFile::readFirstChannel(dir_ / item.audioFile);
}

void History::save() {
    // The index is encoded here, on the calling thread, so the writer gets a finished snapshot and
    // later changes to items_ cannot mix into it.
    later([path = dir_ / indexName, index = encodeIndex(items_)] { AtomicFile::write(path, index); });
}

std::string History::encodeIndex(const std::vector<Item>& items) {
    auto array = nlohmann::ordered_json::array();
    for (const auto& item : items) {
        array.push_back({{"id", item.id}, {"date", item.date.count()}, {"text", item.text}, {"audioFile", item.audioFile}});
    }
    // Repairing a broken character beats never saving the index again.
    return array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<std::vector<History::Item>> History::decodeIndex(std::string_view json) {
    // The last argument turns exceptions off: malformed JSON comes back as a discarded value. An
    // empty array is valid and gives an empty list.
    const auto parsed = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
    std::vector<Item> items;
    items.reserve(parsed.size());
    for (const auto& object : parsed) {
        auto item = decodeItem(object);
        if (!item) return std::nullopt;
        items.push_back(std::move(*item));
    }
    return items;
}

bool History::isPlainAudioFileName(std::string_view name) {
    // A bare ".wav" is refused by the length test. A slash could lead to another folder, and a NUL
    // would cut the name short when it is passed to the system as a C string.
    return name.size() > 4 && name.ends_with(".wav") && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// Counts from referenceDate rather than 1970: a clock time of 978,307,290 s since 1970 becomes a
// Date of 90 s. Earlier times come out negative.
History::Date History::dateOf(platform::Clock::TimePoint time) {
    // Subtract in whole clock ticks first, so that equal times give equal dates.
    return std::chrono::duration_cast<Date>(time - referenceDate);
}

}  // namespace tamberlo
