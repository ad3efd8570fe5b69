/*
 * Runs a store of recent recordings against a real temporary folder and a manual clock. Each added
 * item gets a .wav file and an entry in a JSON index, and items more than two hours old are pruned
 * along with their audio. Writes may still be pending when a call returns, so tests call
 * waitForWrites() before looking at the disk, and they open a second History on the same folder to
 * stand for a restart. The last group tests the index encoding and the file name rule without
 * touching the disk.
 */
#include "tamberlo/core/History.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "support/ManualClock.hpp"
#include "support/TemporaryDirectory.hpp"
#include "tamberlo/core/Uuid.hpp"

using tamberlo::History;
using testsupport::ManualClock;
using testsupport::TemporaryDirectory;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The mask drops the file type bits and keeps the nine permission bits, so results compare
// directly with octal values such as 0700.
unsigned permissions(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

// Marks a file as last written `age` before the clock's now.
void makeOld(const fs::path& path, const ManualClock& clock, std::chrono::seconds age) {
    // File times use file_clock, so the system time has to be converted. Age is measured from the
    // manual clock, because that is the clock the history is given.
    fs::last_write_time(path, std::chrono::file_clock::from_sys(clock.now() - age));
}

// Every History made by open() shares one folder and one clock, so advancing the clock ages the
// items of all of them.
class HistoryTest : public ::testing::Test {
protected:
    // The history folder below a support folder that does not exist yet.
    fs::path dir() const { return support / "Tamberlo" / "Senaste"; }
    History open() { return History(dir(), clock); }
    // Parses what is on disk, not what the history holds in memory, so call waitForWrites() first.
    // Text that is not valid JSON makes the parse throw and fails the test.
    nlohmann::json index() const { return nlohmann::json::parse(testsupport::readFile(dir() / "senaste.json")); }

    TemporaryDirectory support;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

}  // namespace

TEST_F(HistoryTest, CreatesAPrivateFolderWithAnEmptyIndex) {
    History history = open();
    history.waitForWrites();
    EXPECT_TRUE(history.items().empty());
    EXPECT_EQ(history.dir(), dir());
    EXPECT_EQ(permissions(dir()), 0700u);
    EXPECT_EQ(testsupport::readFile(dir() / "senaste.json"), "[]");
    EXPECT_EQ(permissions(dir() / "senaste.json"), 0600u);
}

TEST_F(HistoryTest, NarrowsAFolderThatOthersCouldRead) {
    fs::create_directories(dir());
    // Set explicitly because the mode that create_directories gives depends on the process umask.
    fs::permissions(dir(), fs::perms(0755));
    History history = open();
    EXPECT_EQ(permissions(dir()), 0700u);
}

TEST_F(HistoryTest, AddPutsTheItemFirstAndItsAudioReadsBackSampleExact) {
    History history = open();
    const std::vector<float> first = {0.25f, -1.0f, 1.0f};
    // Negative zero, the smallest denormal and fractions with many digits would not all survive a
    // conversion to integer samples, so they show that floats are stored as they are.
    std::vector<float> second = {0.0f, -0.0f, 1e-30f, std::numeric_limits<float>::denorm_min(), 0.123456789f, -0.987654321f};
    // Adds 16000 samples to the six above, 16006 in all, so a longer recording is covered too.
    for (int i = 0; i < 16000; ++i) second.push_back(std::sin(static_cast<float>(i) * 0.01f) * 0.3f);
    history.add("första", first);
    clock->advance(1s);
    const auto item = history.add("andra", second);

    EXPECT_TRUE(tamberlo::Uuid::isValid(item.id));
    // Upper-cases a copy of the id and compares it with the original, which passes only if the id
    // has no lower-case letters.
    EXPECT_EQ(item.id, [&] { std::string upper = item.id; for (auto& c : upper) c = static_cast<char>(std::toupper(c)); return upper; }());
    EXPECT_EQ(item.audioFile, item.id + ".wav");
    EXPECT_EQ(item.text, "andra");
    ASSERT_EQ(history.items().size(), 2u);
    EXPECT_EQ(history.items().front(), item);
    history.waitForWrites();
    EXPECT_EQ(index()[0]["id"], item.id);
    EXPECT_EQ(index()[1]["text"], "första");

    ASSERT_TRUE(fs::exists(dir() / item.audioFile));
    EXPECT_EQ(permissions(dir() / item.audioFile), 0600u);
    const auto readBack = history.samples(item);
    ASSERT_TRUE(readBack.has_value());
    ASSERT_EQ(readBack->size(), second.size());
    for (std::size_t i = 0; i < second.size(); ++i) {
        // Compares bit patterns because == treats 0.0 and -0.0 as equal and would miss a lost
        // sign.
        ASSERT_EQ(std::bit_cast<std::uint32_t>((*readBack)[i]), std::bit_cast<std::uint32_t>(second[i])) << "sample " << i;
    }
    EXPECT_EQ(history.samples(history.items()[1]), first);
}

TEST_F(HistoryTest, AnEmptyRecordingStillGetsAReadableFile) {
    History history = open();
    const auto item = history.add("tyst", {});
    // Expects a present but empty vector, which differs from the nullopt given for missing audio.
    // There is no waitForWrites() here, so samples() has to work straight after add().
    EXPECT_EQ(history.samples(item), std::vector<float>{});
}

TEST_F(HistoryTest, ReloadingGivesTheSameItemsWithTheSameDates) {
    clock->set(platform::Clock::TimePoint(std::chrono::nanoseconds(1'765'000'000'123'456'789)));
    {
        // The block destroys this history before the folder is opened again. Nothing waits
        // explicitly, so both items must have reached the disk by the time the destructor returns.
        History history = open();
        history.add("ett", std::vector<float>{0.5f});
        clock->advance(333'333'333ns);
        history.add("två \"citat\" och\nrad", std::vector<float>{0.25f});
    }
    // Both histories are loaded from disk, so comparing them shows that loading is repeatable. The
    // checks on text, date and samples below tie the result to what was added.
    History written = open();
    History reloaded = open();
    ASSERT_EQ(reloaded.items().size(), 2u);
    EXPECT_EQ(reloaded.items(), written.items());
    EXPECT_EQ(reloaded.items()[0].text, "två \"citat\" och\nrad");
    // A double holding this many seconds cannot keep single nanoseconds, so the expected value
    // goes through dateOf() to be rounded in the same way.
    EXPECT_EQ(reloaded.items()[1].date, History::dateOf(platform::Clock::TimePoint(std::chrono::nanoseconds(1'765'000'000'123'456'789))));
    EXPECT_EQ(reloaded.samples(reloaded.items()[0]), std::vector<float>{0.25f});
}

TEST_F(HistoryTest, AnItemExactlyTwoHoursOldStaysAndOneAMomentOlderGoesWithItsAudio) {
    History history = open();
    const auto older = history.add("äldre", std::vector<float>{0.1f});
    clock->advance(1ms);
    const auto newer = history.add("nyare", std::vector<float>{0.2f});

    clock->advance(7200s);  // `newer` is exactly two hours old, `older` a millisecond more
    history.prune();
    // The in-memory list could be checked at once, but the audio files and the index may still be
    // waiting to be written.
    history.waitForWrites();
    ASSERT_EQ(history.items().size(), 1u);
    EXPECT_EQ(history.items()[0].id, newer.id);
    EXPECT_FALSE(fs::exists(dir() / older.audioFile));
    EXPECT_TRUE(fs::exists(dir() / newer.audioFile));
    EXPECT_EQ(index().size(), 1u);
}

TEST_F(HistoryTest, TheTimerPrunesEveryFiveMinutesAndLoadingPrunesToo) {
    std::chrono::seconds interval{};
    std::function<void()> tick;
    // Stands in for a real timer: it stores the interval and the action, so the test decides when
    // a tick happens.
    History history(dir(), clock, [&](std::chrono::seconds every, std::function<void()> action) {
        interval = every;
        tick = std::move(action);
    });
    EXPECT_EQ(interval, 300s);
    ASSERT_TRUE(tick);
    history.add("snart borta", std::vector<float>{0.1f});
    history.waitForWrites();

    clock->advance(7201s);
    // This temporary history prunes as it loads. `history` still holds its own copy of the item in
    // memory until its tick runs below.
    EXPECT_EQ(History(dir(), clock).items().size(), 0u) << "a history loaded now prunes the old item";
    tick();
    EXPECT_TRUE(history.items().empty());
}

TEST_F(HistoryTest, UpdateReplacesOnlyTheText) {
    History history = open();
    const auto item = history.add("fel", std::vector<float>{0.3f});
    // Moves time on so that an update that also refreshed the date would be noticed.
    clock->advance(10s);
    history.update(item.id, "rätt");
    EXPECT_EQ(history.items()[0].text, "rätt");
    EXPECT_EQ(history.items()[0].date, item.date);
    history.waitForWrites();
    EXPECT_EQ(open().items()[0].text, "rätt");
}

TEST_F(HistoryTest, UpdatingAnUnknownIdChangesNothingAndWritesNothing) {
    History history = open();
    history.add("kvar", std::vector<float>{0.3f});
    history.waitForWrites();
    // With the index gone, any write caused by the update would bring the file back and be seen.
    fs::remove(dir() / "senaste.json");
    history.update(tamberlo::Uuid::random(), "annat");
    history.waitForWrites();
    EXPECT_EQ(history.items()[0].text, "kvar");
    EXPECT_FALSE(fs::exists(dir() / "senaste.json"));
}

TEST_F(HistoryTest, PruneRemovesOnlyOldStrayAudioAndCrashLeftovers) {
    History history = open();
    const auto item = history.add("behållen", std::vector<float>{0.1f});
    history.waitForWrites();
    makeOld(dir() / item.audioFile, *clock, 3h);  // an item's own file goes by the item's date
    const auto oldStray = support.writeFile(dir() / "STRAY.wav", "x");
    const auto upperCase = support.writeFile(dir() / "OTHER.WAV", "x");
    const auto otherKind = support.writeFile(dir() / "notes.txt", "x");
    const auto recentStray = support.writeFile(dir() / "RECENT.wav", "x");
    const auto leftover = support.writeFile(dir() / ".senaste.json.tmp-a1B2c3", "[");
    // A directory whose name has the audio ending must not be taken for a recording.
    fs::create_directories(dir() / "folder.wav");
    // `recentStray` and `leftover` are not aged. The first must therefore stay, while the second
    // has to go without having been made old.
    for (const auto& path : {oldStray, upperCase, otherKind}) makeOld(path, *clock, 3h);

    history.prune();
    EXPECT_FALSE(fs::exists(oldStray));
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_TRUE(fs::exists(dir() / item.audioFile));
    EXPECT_TRUE(fs::exists(upperCase));
    EXPECT_TRUE(fs::exists(otherKind));
    EXPECT_TRUE(fs::exists(recentStray)) << "audio younger than two hours is never swept";
    EXPECT_TRUE(fs::exists(dir() / "folder.wav"));
}

TEST_F(HistoryTest, ClearingRemovesEveryAudioFileAndLeavesAnEmptyIndex) {
    History history = open();
    history.add("ett", std::vector<float>{0.1f});
    history.add("två", std::vector<float>{0.2f});
    // No item refers to this file, so clear() has to go by what is in the folder and not just by
    // its list.
    support.writeFile(dir() / "STRAY.wav", "x");
    support.writeFile(dir() / "notes.txt", "x");

    history.clear();
    history.waitForWrites();
    EXPECT_TRUE(history.items().empty());
    for (const auto& entry : fs::directory_iterator(dir())) {
        EXPECT_NE(entry.path().extension(), ".wav") << entry.path();
    }
    EXPECT_TRUE(fs::exists(dir() / "notes.txt"));
    EXPECT_EQ(testsupport::readFile(dir() / "senaste.json"), "[]");
}

TEST_F(HistoryTest, MissingAudioGivesNoSamples) {
    History history = open();
    const auto item = history.add("borta", std::vector<float>{0.1f});
    history.waitForWrites();
    fs::remove(dir() / item.audioFile);
    EXPECT_EQ(history.samples(item), std::nullopt);
    EXPECT_EQ(history.samples({item.id, item.date, item.text, "../" + item.audioFile}), std::nullopt);
}

TEST_F(HistoryTest, AMalformedIndexGivesAnEmptyHistoryAndLeavesEveryFileAlone) {
    // A well-formed id, so that an entry built from it fails only for the reason its case names.
    const std::string id = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    // Builds an entry that is valid apart from the given file name. The name is inserted without
    // escaping, so it must not contain quotes or backslashes.
    auto entry = [&](const std::string& audioFile) {
        return R"({"id":")" + id + R"(","date":0,"text":"t","audioFile":")" + audioFile + R"("})";
    };
    struct Case {
        const char* name;
        std::string index;
    };
    // The last case pairs a valid entry with a bad one: a single bad entry must discard the whole
    // index, not just itself.
    const std::vector<Case> cases = {
        {"not JSON", "[{"},
        {"not an array", "{}"},
        {"an entry without audioFile", R"([{"id":")" + id + R"(","date":0,"text":"t"}])"},
        {"an id that is not a UUID", R"([{"id":"nej","date":0,"text":"t","audioFile":"a.wav"}])"},
        {"a date that is text", R"([{"id":")" + id + R"(","date":"0","text":"t","audioFile":"a.wav"}])"},
        {"a path out of the folder", "[" + entry("../victim.wav") + "]"},
        {"an absolute path", "[" + entry((support / "victim.wav").string()) + "]"},
        {"a sub-folder", "[" + entry("sub/victim.wav") + "]"},
        {"a name that is not audio", "[" + entry("victim.txt") + "]"},
        {"a good entry before a bad one", "[" + entry(id + ".wav") + "," + entry("../victim.wav") + "]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives each case a fresh folder. The files outside it are not removed here but written
        // again below.
        fs::remove_all(dir());
        support.writeFile(dir() / "senaste.json", c.index);
        // Belongs to the valid entry in the last case. If that entry were accepted, its expired
        // date would let pruning delete this file, so its survival shows that nothing was taken
        // from the index.
        const auto recording = support.writeFile(dir() / (id + ".wav"), "audio");
        const auto sub = support.writeFile(dir() / "sub/victim.wav", "keep");
        const auto outside = support.writeFile(dir().parent_path() / "victim.wav", "keep");
        const auto absolute = support.writeFile(support / "victim.wav", "keep");
        const auto notAudio = support.writeFile(dir() / "victim.txt", "keep");
        // Every entry's date (2001) is far past its two hours.
        History history = open();
        EXPECT_TRUE(history.items().empty());
        for (const auto& path : {recording, sub, outside, absolute, notAudio}) EXPECT_TRUE(fs::exists(path)) << path;
    }
}

TEST_F(HistoryTest, AnIndexThatCannotBeReadGivesAnEmptyHistory) {
    // Puts a directory where the index file should be, so the path exists but cannot be read as a
    // file.
    fs::create_directories(dir() / "senaste.json");
    EXPECT_TRUE(open().items().empty());
}

TEST(HistoryIndex, IsCompactJsonWithTheFourKeysInOrder) {
    const History::Item item{"E621E1F8-C36C-495A-93FC-0C247A3E6E5F", History::Date(787'000'000.25), "Hej å",
                             "E621E1F8-C36C-495A-93FC-0C247A3E6E5F.wav"};
    // The date ends in .25 because binary floating point holds that exactly, so both the printed
    // text and the decoded value match without rounding.
    EXPECT_EQ(History::encodeIndex({item}),
              R"([{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","date":787000000.25,"text":"Hej å",)"
              R"("audioFile":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F.wav"}])");
    EXPECT_EQ(History::decodeIndex(History::encodeIndex({item})), std::vector<History::Item>{item});
}

TEST(HistoryIndex, IgnoresOtherKeysAndTakesWholeNumberDates) {
    // The keys are in another order, the id is in lower case and the date is the integer 5, which
    // must still decode as 5.0.
    const auto items = History::decodeIndex(
        R"([{"extra":true,"audioFile":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f.wav","text":"","date":5,)"
        R"("id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f"}])");
    ASSERT_TRUE(items.has_value());
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ((*items)[0].date.count(), 5.0);
    // An empty array is a valid index and decodes to an empty list, not to nullopt.
    EXPECT_EQ(History::decodeIndex("[]"), std::vector<History::Item>{});
}

TEST(HistoryIndex, RepairsTextThatIsNotUtf8InsteadOfNotSaving) {
    // The byte 0xFF can never occur in UTF-8, and the JSON library's dump throws on such text by
    // default. The text is expected back with that byte replaced by U+FFFD, whose UTF-8 form is EF
    // BF BD.
    const History::Item item{"E621E1F8-C36C-495A-93FC-0C247A3E6E5F", History::Date(1), "a\xff", "x.wav"};
    const auto decoded = History::decodeIndex(History::encodeIndex({item}));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ((*decoded)[0].text, "a\xEF\xBF\xBD");
}

TEST(HistoryIndex, AcceptsOnlyPlainAudioFileNames) {
    // "..wav" passes because it is an ordinary name: one dot followed by the ending. It does not
    // refer to a parent folder.
    for (const char* good : {"A.wav", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F.wav", "..wav"}) {
        EXPECT_TRUE(History::isPlainAudioFileName(good)) << good;
    }
    // ".wav" fails because nothing comes before the ending, and "a.WAV" because the ending is
    // case-sensitive. Names with a slash fail even when they end in .wav.
    for (const char* bad : {"", ".wav", "a.WAV", "a.wav.txt", "../a.wav", "/tmp/a.wav", "sub/a.wav", "..", "."}) {
        EXPECT_FALSE(History::isPlainAudioFileName(bad)) << bad;
    }
}
