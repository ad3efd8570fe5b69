/*
 * Exercises the clipboard of one X display from both sides: what the object under test offers to
 * others, and what it reads from them. Helper owners on the same display play the other programs,
 * with pieces, delays or silence set per test. The object under test answers requests while the
 * event loop spins, so a look from outside runs on a second thread. Results keep three things
 * apart: content, empty content, and no value for a read that gave nothing usable. The last test
 * runs the same calls against a display that does not exist.
 */
#include "tamberlo/x11/X11Clipboard.hpp"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "support/QtEventLoop.hpp"
#include "support/X11Clipboard.hpp"
#include "support/XvfbServer.hpp"
#include "tamberlo/x11/X11TestDisplay.hpp"

namespace tamberlo {
namespace {

// Reads the clipboard as another program would. The read blocks until the owner answers, and the
// owner may be this very thread's clipboard, so the read goes to a thread of its own while this
// one keeps the event loop turning.
std::optional<testsupport::ClipboardTargets> seenFromOutside() {
    std::promise<std::optional<testsupport::ClipboardTargets>> promise;
    auto reading = promise.get_future();
    std::thread reader([&promise] {
        promise.set_value(testsupport::readClipboard(testsupport::testDisplayName()));
        // The wake comes after the value is set, so the waiting loop looks again and finds the
        // future ready.
        testsupport::wakeEventLoop();
    });
    testsupport::spinUntil([&] { return reading.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    // The thread refers to the local promise, so it must have ended before this function returns.
    reader.join();
    return reading.get();
}

bool hasTarget(const X11Clipboard::Content& content, const std::string& target) {
    return std::any_of(content.begin(), content.end(), [&](const auto& format) { return format.target == target; });
}

class X11ClipboardTest : public testing::Test {
protected:
    // Starts each test from an emptied clipboard, whatever the display held before.
    void SetUp() override { clipboard.clear(); }
    X11Clipboard clipboard{testsupport::testDisplayName()};
};

TEST_F(X11ClipboardTest, LatinOneTargetOnlyForPlainAscii) {
    EXPECT_TRUE(hasTarget(X11Clipboard::textContent("abc"), "STRING"));
    // These letters exist in Latin-1 too, yet STRING is left out: the text comes in as UTF-8,
    // whose bytes match Latin-1 only for ASCII.
    EXPECT_FALSE(hasTarget(X11Clipboard::textContent("åäö"), "STRING"));
    EXPECT_TRUE(hasTarget(X11Clipboard::textContent("åäö"), "UTF8_STRING"));
}

TEST_F(X11ClipboardTest, EmptyClipboardReadsAsEmptyContent) {
    // Empty content is a successful read that found no formats; a failed read gives no value
    // instead.
    EXPECT_EQ(clipboard.read(), X11Clipboard::Content{});
}

TEST_F(X11ClipboardTest, AnotherProgramReadsWhatWeOwn) {
    // A successful call returns a nonzero number for this ownership; 0 means it was not obtained.
    ASSERT_NE(clipboard.own(X11Clipboard::textContent("ägd")), 0u);
    auto seen = seenFromOutside();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->at("UTF8_STRING"), "ägd");
    EXPECT_EQ(seen->at("text/plain;charset=utf-8"), "ägd");
    EXPECT_EQ(clipboard.read(), X11Clipboard::textContent("ägd"));  // answered without asking ourselves
}

TEST_F(X11ClipboardTest, OwnershipEndsWhenAnotherTakesItOrWeReplaceIt) {
    auto first = clipboard.own(X11Clipboard::textContent("ett"));
    auto second = clipboard.own(X11Clipboard::textContent("två"));
    // The number stands for one call of own, not for the object: the first ends although the same
    // clipboard still owns the selection.
    EXPECT_FALSE(clipboard.isOwner(first));
    EXPECT_TRUE(clipboard.isOwner(second));
    testsupport::ClipboardOwner other(testsupport::testDisplayName(), {{"UTF8_STRING", "tre"}});
    EXPECT_FALSE(clipboard.isOwner(second));
    auto read = clipboard.read();
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ(read->front(), (X11Clipboard::Format{"UTF8_STRING", "UTF8_STRING", 8, "tre"}));
}

TEST_F(X11ClipboardTest, LargeDataArrivesInPieces) {
    std::string image(300'000, '\0');
    // The pattern repeats every 251 bytes, which does not divide the piece size: 65536 leaves 25
    // over. A piece that is lost or swapped therefore shifts the pattern and the comparison fails.
    // It also holds zero bytes, so the length cannot come from a terminator.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 % 251);
    testsupport::ClipboardOwner other(testsupport::testDisplayName(), {{"image/png", image}, {"UTF8_STRING", "bild"}},
                                      64 * 1024);
    auto read = clipboard.read();  // returns once all pieces are in
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 2u);
    // The text comes first in the result although the picture was handed to the owner first.
    EXPECT_EQ(read->at(0).target, "UTF8_STRING");
    EXPECT_EQ(read->at(1), (X11Clipboard::Format{"image/png", "image/png", 8, image}));
}

TEST_F(X11ClipboardTest, PiecesArriveWhateverThePaceOfTheOwner) {
    // Every event of a transfer arrives at its own moment against the reader's waiting: none may
    // be left waiting in a queue while the reader sleeps on the connection.
    std::string image(40'000, '\0');
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 13 % 241);
    testsupport::ClipboardOwner other(testsupport::testDisplayName(), {{"image/png", image}},
                                      {.incrementalChunk = 4096, .maximumAnswerDelay = std::chrono::microseconds(300)});
    // At 4096 bytes a piece, 40000 bytes make ten pieces, so the rounds together give some 1500
    // chances for an event to arrive at an awkward moment.
    for (int transfer = 0; transfer < 150; ++transfer) {
        auto read = clipboard.read();
        ASSERT_TRUE(read) << "transfer " << transfer;
        ASSERT_EQ(read->size(), 1u);
        ASSERT_EQ(read->front().data, image) << "transfer " << transfer;
    }
}

TEST_F(X11ClipboardTest, AnOwnerIsWaitedForAsLongAsItKeepsAnswering) {
    std::string image(300'000, '\0');
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 11 % 239);
    using std::chrono::milliseconds;
    // Every answer comes 80 ms late: the whole read takes longer than any one answer may.
    testsupport::ClipboardOwner slow(testsupport::testDisplayName(), {{"image/png", image}, {"UTF8_STRING", "bild"}},
                                     {.incrementalChunk = 100'000, .answerDelay = milliseconds(80)});
    // The picture alone is three pieces, 240 ms of delay, and the list of targets, the text and
    // the end of the transfer add more. The sum passes 400 ms, so the read succeeds only if the
    // answer limit starts afresh with each answer.
    auto read = clipboard.read({.answerTimeout = milliseconds(400), .total = milliseconds(20000)});
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 2u);
    EXPECT_EQ(read->at(1).data, image);
    // However steadily it answers, the read has an end.
    EXPECT_EQ(clipboard.read({.answerTimeout = milliseconds(400), .total = milliseconds(200)}), std::nullopt);
    // Giving up a read leaves the ownership with the other program.
    EXPECT_FALSE(slow.lost());

    // The same from another thread, on a connection of its own.
    auto elsewhere = std::async(std::launch::async, [] {
        return X11Clipboard::readFrom(testsupport::testDisplayName(), "CLIPBOARD");
    });
    // The event loop runs on while the other thread reads. If this fails and the test returns, the
    // future from std::async still waits for its thread when it is destroyed.
    ASSERT_TRUE(testsupport::spinUntil(
        [&] { return elsewhere.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    const auto reading = elsewhere.get();
    ASSERT_TRUE(reading);
    EXPECT_NE(reading->owner, 0u);
    EXPECT_EQ(reading->owner, clipboard.currentOwner());
    // Both ways of reading must give the same formats in the same order.
    EXPECT_EQ(reading->content, *read);
}

TEST_F(X11ClipboardTest, AnOwnerThatDoesNotAnswerIsGivenUp) {
    testsupport::ClipboardOwner hung(testsupport::testDisplayName(), {{"UTF8_STRING", "hänger"}}, {.silent = true});
    // Only the wait for one answer is shortened; the limit on the whole read keeps its default.
    const X11Clipboard::ReadLimits limits{.answerTimeout = std::chrono::milliseconds(100)};
    EXPECT_EQ(clipboard.read(limits), std::nullopt);
    EXPECT_EQ(X11Clipboard::readFrom(testsupport::testDisplayName(), "CLIPBOARD", limits), std::nullopt);
    EXPECT_EQ(clipboard.localReading(), std::nullopt) << "another program owns it";
    // A read that is stopped ends before its time.
    std::stop_source stop;
    // The stop is requested before the read begins, and the owner stays silent, so no content can
    // come from it.
    stop.request_stop();
    EXPECT_EQ(X11Clipboard::readFrom(testsupport::testDisplayName(), "CLIPBOARD", {}, stop.get_token()), std::nullopt);
    EXPECT_FALSE(hung.lost());
}

TEST_F(X11ClipboardTest, ClearEmptiesAnotherProgramsClipboard) {
    testsupport::ClipboardOwner other(testsupport::testDisplayName(), {{"UTF8_STRING", "annan"}});
    clipboard.clear();
    // Our own read reports an empty clipboard as content without formats, while the outside reader
    // below reports it as no value.
    EXPECT_EQ(clipboard.read(), X11Clipboard::Content{});
    EXPECT_EQ(seenFromOutside(), std::nullopt);
}

// Another program asks for a large target, takes the first piece and stops (hung, or busy).
// Returns once it has the first piece; its connection stays open until the object ends.
class StalledReader {
public:
    // Runs the requesting side on its own thread, since it blocks in XNextEvent while the
    // clipboard has to answer from the event loop here.
    explicit StalledReader(const std::string& target) {
        std::thread reader([this, target] {
            display_ = XOpenDisplay(testsupport::testDisplayName().c_str());
            const Window window = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
            // Must be selected before the request: the pieces are announced through property
            // changes, and one that came earlier would be missed. SelectionNotify needs no mask.
            XSelectInput(display_, window, PropertyChangeMask);
            const Atom property = XInternAtom(display_, "STALLED", False);
            XConvertSelection(display_, XInternAtom(display_, "CLIPBOARD", False), XInternAtom(display_, target.c_str(), False),
                              property, window, CurrentTime);
            XEvent event;
            // Skips the property change caused by the owner's first write, which can come ahead of
            // SelectionNotify. XNextEvent also sends the buffered requests before it waits.
            do XNextEvent(display_, &event);
            while (event.type != SelectionNotify);
            XDeleteProperty(display_, window, property);  // asks for the first piece
            // The deletion reports a property change of its own, with state PropertyDelete; only a
            // new value means that a piece has come.
            do XNextEvent(display_, &event);
            while (event.type != PropertyNotify || event.xproperty.state != PropertyNewValue);
            announced_ = event.xproperty.atom == property;
            // Set last, so that whoever sees it true also sees the display and the result written
            // before it.
            ready_ = true;
            testsupport::wakeEventLoop();
        });
        testsupport::spinUntil([&] { return ready_.load(); }, std::chrono::seconds(10));
        reader.join();
    }
    ~StalledReader() {
        if (display_) XCloseDisplay(display_);
    }
    bool gotFirstPiece() const { return announced_; }

private:
    Display* display_ = nullptr;
    std::atomic<bool> ready_ = false;
    bool announced_ = false;
};

// A 3 MB picture is sent in pieces, each when the reader has taken the one before: a reader
// that stops halfway holds up neither the program nor another reader, who gets it whole.
TEST_F(X11ClipboardTest, ALargeTargetGoesInPiecesAndAStalledReaderHoldsNobodyUp) {
    std::string picture(3 << 20, '\0');
    for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>(i * 13 % 251);
    ASSERT_NE(clipboard.own({{"image/png", "image/png", 8, picture}, {"UTF8_STRING", "UTF8_STRING", 8, "bild"}}), 0u);
    StalledReader stalled("image/png");
    EXPECT_TRUE(stalled.gotFirstPiece());
    EXPECT_EQ(clipboard.transfersUnderWay(), 1u);
    auto seen = seenFromOutside();
    ASSERT_TRUE(seen);
    // Compared inside EXPECT_TRUE so that a failure does not print two 3 MB strings.
    EXPECT_TRUE(seen->at("image/png") == picture);
    EXPECT_EQ(seen->at("UTF8_STRING"), "bild");
    EXPECT_EQ(clipboard.transfersUnderWay(), 1u) << "only the stalled one is left";
}

// What answers a request may be a content held before, chosen by its time and requestor.
TEST_F(X11ClipboardTest, TheOwnerChoosesWhatAnswersEachRequest) {
    auto earlier = std::make_shared<const X11Clipboard::Content>(X11Clipboard::textContent("tidigare"));
    std::vector<X11Clipboard::Request> requests;
    // No value falls back to the content given to own, so the list of targets comes from "nu" and
    // the data from "tidigare". Both are plain text and offer the same targets.
    clipboard.choose = [&](const X11Clipboard::Request& request) -> std::optional<X11Clipboard::Answer> {
        requests.push_back(request);
        if (request.target == "TARGETS") return std::nullopt;  // as without a chooser
        // The 7 is handed back through onServed once this answer is served, which ties a delivery
        // to the choice behind it.
        return X11Clipboard::Answer{earlier, 7};
    };
    std::vector<std::uint64_t> tags;
    clipboard.onServed = [&](std::uint64_t tag, unsigned long, const std::string&) { tags.push_back(tag); };
    ASSERT_NE(clipboard.own(X11Clipboard::textContent("nu")), 0u);
    auto seen = seenFromOutside();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->at("UTF8_STRING"), "tidigare");
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().target, "TARGETS");
    EXPECT_EQ(requests.front().time, 0u) << "the test's reader stamps nothing";
    // Needed beside the next check, since all_of is true for an empty list.
    EXPECT_FALSE(tags.empty());
    EXPECT_TRUE(std::all_of(tags.begin(), tags.end(), [](std::uint64_t tag) { return tag == 7; }));
    // Both callbacks refer to locals of this test, while the clipboard belongs to the fixture and
    // outlives them.
    clipboard.choose = nullptr;
    clipboard.onServed = nullptr;
}

TEST(X11ClipboardRenderings, OnlyConversionsOfAnOfferedPngAreRenderings) {
    const std::vector<std::string> qtImage = {"application/x-qt-image", "image/png", "image/bmp", "image/xpm",
                                              "image/jpeg", "image/x-portable-pixmap", "PIXMAP"};
    const std::vector<std::string> inkscape = {"image/x-inkscape-svg", "image/svg+xml", "image/png", "text/plain"};
    const std::vector<std::string> noPng = {"image/jpeg", "image/bmp", "UTF8_STRING"};
    struct Case {
        const std::vector<std::string>* offered;
        const char* target;
        bool rendering;
    };
    // With a PNG on offer, the other bitmap formats and Qt's own image type count as renderings,
    // but the PNG itself, SVG and text do not. Without one nothing does: image/bmp is a rendering
    // in the first list and not in the third.
    const Case cases[] = {
        {&qtImage, "image/png", false},          {&qtImage, "image/bmp", true},
        {&qtImage, "image/xpm", true},           {&qtImage, "image/jpeg", true},
        {&qtImage, "image/x-portable-pixmap", true}, {&qtImage, "application/x-qt-image", true},
        {&qtImage, "PIXMAP", true},              {&inkscape, "image/svg+xml", false},
        {&inkscape, "image/x-inkscape-svg", false}, {&inkscape, "text/plain", false},
        {&noPng, "image/jpeg", false},           {&noPng, "image/bmp", false},
        {&noPng, "UTF8_STRING", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(X11Clipboard::isRendering(c.target, *c.offered), c.rendering) << c.target;
}

// A second copy by the window that already owns the clipboard changes nothing that a look at the
// owner shows; the count of owners tells it.
TEST_F(X11ClipboardTest, EveryCopyCountsAlsoByTheSameWindow) {
    testsupport::ClipboardOwner owner(testsupport::testDisplayName(), {{"UTF8_STRING", "ett"}});
    const auto window = clipboard.currentOwner();
    const auto before = clipboard.changeCount();
    owner.copyAgain({{"UTF8_STRING", "två"}});
    EXPECT_EQ(clipboard.currentOwner(), window);
    // Only growth is required, not a step of exactly one.
    EXPECT_GT(clipboard.changeCount(), before);
    const auto after = clipboard.changeCount();
    // Asking must not itself move the count.
    EXPECT_EQ(clipboard.changeCount(), after) << "nothing happened since";
}

TEST(X11ClipboardWithoutDisplay, EverythingFailsSoftly) {
    X11Clipboard clipboard(testsupport::XvfbServer::absentDisplayName());
    // No value rather than empty content: without a display nothing is known about the clipboard.
    EXPECT_EQ(clipboard.read(), std::nullopt);
    EXPECT_EQ(clipboard.own(X11Clipboard::textContent("x")), 0u);
    EXPECT_FALSE(clipboard.isOwner(1));
    // These two have no result to check; they only have to return without a connection.
    clipboard.clear();
    clipboard.processPendingEvents();
}

}  // namespace
}  // namespace tamberlo
