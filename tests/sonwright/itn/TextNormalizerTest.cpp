/*
 * Exercises the rewriting of dictated text into written form and back, above all how
 * normalizeSentence protects ordinary words. It asks a tagger about symbol words such as "period",
 * swaps those tagged as nouns for private-use characters, runs the engine and puts the words back.
 * Fake taggers log the questions, and rules keyed on the placeholders reveal what the engine was
 * given. Plain normalize rewrites a text only when the whole of it is one expression, while its
 * overload for recognition results treats the text as a sentence. The later tables and the thread
 * test use the shared instance with its default tagger.
 */
#include "sonwright/itn/TextNormalizer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sonwright/asr/parakeet/ASRResult.hpp"
#include "sonwright/itn/LexicalTagger.hpp"
#include "support/EverydayDictation.hpp"

using sonwright::ASRResult;
using sonwright::LexicalTagger;
using sonwright::TextNormalizer;

namespace {

// Tags the words it is given as nouns and everything else as other; records what it is asked.
class FakeTagger final : public LexicalTagger {
public:
    explicit FakeTagger(std::set<std::string> nouns) : nouns_(std::move(nouns)) {}

    // Reads from position to the next space, so a mark typed against the word would count as part
    // of it and "period," would not match "period".
    LexicalClass lexicalClass(std::string_view text, std::size_t position) const override {
        // For the last word find returns npos, the largest size_t, and min turns that into the end
        // of the text.
        const std::size_t end = std::min(text.find(' ', position), text.size());
        const std::string word(text.substr(position, end - position));
        const std::lock_guard lock(mutex_);
        asked_.push_back(word);
        return nouns_.contains(word) ? LexicalClass::noun : LexicalClass::other;
    }

    // Returns a copy made under the lock, so the caller never reads the list while another call
    // extends it.
    std::vector<std::string> asked() const {
        const std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    std::set<std::string> nouns_;
    // The overridden method is const but has to log its calls, so both the list and its lock are
    // mutable.
    mutable std::mutex mutex_;
    mutable std::vector<std::string> asked_;
};

// The engine's rules are process-wide: each test starts and ends with none.
class TextNormalizerTest : public ::testing::Test {
protected:
    // Clearing through shared() also empties what the fixture's own normalizer sees, because the
    // rules are not kept per instance.
    void SetUp() override { TextNormalizer::shared().clearRules(); }
    void TearDown() override { TextNormalizer::shared().clearRules(); }

    // Must be declared before normalizer, which is initialised from it. The test keeps its own
    // pointer to read the log afterwards. The set compares exactly, so "Dash" needs an entry
    // beside "dash".
    std::shared_ptr<FakeTagger> tagger = std::make_shared<FakeTagger>(std::set<std::string>{"period", "dash", "Dash"});
    TextNormalizer normalizer{tagger};
};

// Fills in more than the text, so that comparing whole results also notices a lost timing, term
// list or metric. The timings stay the same whatever text is passed and need not match it.
ASRResult recognised(std::string text) {
    ASRResult result;
    result.text = std::move(text);
    result.confidence = 0.9F;
    result.duration = 2.5;
    result.processingTime = 0.1;
    result.tokenTimings = std::vector<sonwright::TokenTiming>{{" twenty", 7, 0.0, 0.4, 0.9F}, {" five", 8, 0.4, 0.8, 0.8F}};
    result.performanceMetrics = sonwright::ASRPerformanceMetrics{.totalProcessingTime = 0.1, .rtfx = 25.0F};
    result.ctcDetectedTerms = std::vector<std::string>{"five"};
    result.ctcAppliedTerms = std::vector<std::string>{};
    return result;
}

}  // namespace

TEST_F(TextNormalizerTest, OrdinaryWordsAreHiddenFromTheEngine) {
    EXPECT_EQ(normalizer.normalizeSentence("the trial period ended"), "the trial period ended");
    EXPECT_EQ(normalizer.normalizeSentence("period"), ".");  // one word: never hidden
    // This tagger calls every "period" a noun, so even a closing one stays a word. The default
    // tagger would give "it ended."
    EXPECT_EQ(normalizer.normalizeSentence("it ended period"), "it ended period");
    EXPECT_EQ(normalizer.normalizeSentence("five percent"), "5 %");  // "percent" is no noun here
    // Four sentences but three questions: the lone "period" skipped the tagger. Words such as
    // "trial" or "five" are not asked about, as they name no symbol.
    EXPECT_EQ(tagger->asked(), (std::vector<std::string>{"period", "period", "percent"}));
    // Without a tagged word the engine sees the text as typed, with one as single-spaced words.
    EXPECT_EQ(normalizer.normalizeSentence("twenty  five"), "25");
    // The double space collapses because a word was hidden, and the capital survives because the
    // original word is put back rather than a lower-case form.
    EXPECT_EQ(normalizer.normalizeSentence("Dash  it"), "Dash it");
}

TEST_F(TextNormalizerTest, EachHiddenWordHasItsOwnPlaceholder) {
    // Rules on the placeholders show what the engine was given.
    normalizer.addRule("\uE000", "<first>");
    // Placeholders are handed out in order of appearance: "dash" gets U+E000 and "period" U+E001.
    // Since the rules replace them inside the engine, nothing is left to swap back and the markers
    // show in the result.
    normalizer.addRule("\uE001", "<second>");
    EXPECT_EQ(normalizer.normalizeSentence("the dash and the period"), "the <first> and the <second>");
    normalizer.clearRules();
    // Without the rules the placeholders pass through the engine intact, and each returns as its
    // own word.
    EXPECT_EQ(normalizer.normalizeSentence("the dash and the period"), "the dash and the period");
}

// Tags as nouns the words that start at the given byte positions; records what it is asked.
class PositionTagger final : public LexicalTagger {
public:
    explicit PositionTagger(std::set<std::size_t> nouns) : nouns_(std::move(nouns)) {}

    // Deciding by byte offset lets the same word be a noun in one place and a mark in another,
    // which FakeTagger cannot express.
    LexicalClass lexicalClass(std::string_view, std::size_t position) const override {
        const std::lock_guard lock(mutex_);
        asked_.push_back(position);
        return nouns_.contains(position) ? LexicalClass::noun : LexicalClass::other;
    }

    std::vector<std::size_t> asked() const {
        const std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    std::set<std::size_t> nouns_;
    mutable std::mutex mutex_;
    mutable std::vector<std::size_t> asked_;
};

TEST_F(TextNormalizerTest, EachOccurrenceIsAskedAboutAndItsMarksStayVisible) {
    // «the trial period, sadly period»: the first "period" (byte 10) is a noun, the last the mark.
    const auto positions = std::make_shared<PositionTagger>(std::set<std::size_t>{10});
    // Hides the fixture's normalizer, whose tagger would call both occurrences nouns.
    const TextNormalizer normalizer(positions);
    EXPECT_EQ(normalizer.normalizeSentence("the trial period, sadly period"), "the trial period, sadly.");
    // "the " and "trial " take 10 bytes; "period, " and "sadly " take 14 more, which puts the
    // second "period" at 24. The comma typed against the first one does not keep it from being
    // recognised.
    EXPECT_EQ(positions->asked(), (std::vector<std::size_t>{10, 24}));
    // A quote typed against the word: only the word is hidden.
    const auto quoted = std::make_shared<PositionTagger>(std::set<std::size_t>{9});
    EXPECT_EQ(TextNormalizer(quoted).normalizeSentence("a polka \"dot\" dress"), "a polka \"dot\" dress");
    // Byte 8 is the opening quote, so the question points at the "d" behind it.
    EXPECT_EQ(quoted->asked(), (std::vector<std::size_t>{9}));
}

TEST_F(TextNormalizerTest, PlaceholdersAvoidCharactersTheTextHolds) {
    // Using U+E000 for "period" here would make the typed character indistinguishable from the
    // placeholder, and restoring would turn both into "period".
    EXPECT_EQ(normalizer.normalizeSentence("\uE000 the period \uE002"), "\uE000 the period \uE002");
    // The rule shows which character was picked: U+E000 is taken by the text, so the next free
    // one, U+E001, stands for the word.
    normalizer.addRule("\uE001", "<hidden>");
    EXPECT_EQ(normalizer.normalizeSentence("\uE000 the period \uE002"), "\uE000 the <hidden> \uE002");
}

TEST_F(TextNormalizerTest, OtherOperationsNeverMask) {
    // The text as a whole is no spoken expression, so normalize leaves it alone without needing to
    // hide anything.
    EXPECT_EQ(normalizer.normalize("the period"), "the period");
    EXPECT_EQ(normalizer.tnNormalize(" the period "), "the period");
    EXPECT_EQ(normalizer.tnNormalizeSentence(" the period "), "the period");
    EXPECT_EQ(normalizer.tnNormalize("$5"), "five dollars");
    // The sentence form finds the amount inside the text; the plain form above is given the amount
    // alone.
    EXPECT_EQ(normalizer.tnNormalizeSentence("the $5 period"), "the five dollars period");
    // The log covers all the calls above, so an empty one proves that none of them consulted the
    // tagger.
    EXPECT_TRUE(tagger->asked().empty());
    EXPECT_EQ(normalizer.normalize("b twelve"), "b12");
}

TEST_F(TextNormalizerTest, TheSpanLimitReachesTheEngine) {
    // With spans of one word "twenty" and "five" cannot be read together, which gives 20 and 5
    // instead of 25.
    EXPECT_EQ(normalizer.normalizeSentence("twenty five", 1), "20 5");
    // Zero does not forbid spans: it gives the same result as leaving the limit out.
    EXPECT_EQ(normalizer.normalizeSentence("twenty five", 0), "25");
    EXPECT_EQ(normalizer.normalizeSentence("twenty five"), "25");
}

TEST_F(TextNormalizerTest, RecognitionResultsChangeOnlyWhenTheirTextDoes) {
    const ASRResult unchanged = recognised("hello there");
    // Since the text stays the same, the performance metrics are kept too; a changed text loses
    // them, as checked below.
    EXPECT_EQ(normalizer.normalize(unchanged), unchanged);

    const ASRResult original = recognised("twenty five dash thirty");
    const ASRResult normalized = normalizer.normalize(original);
    // The numbers are rewritten, but "dash" is a noun to this tagger and survives, which shows
    // that recognition results go through the hiding step as well.
    EXPECT_EQ(normalized.text, "25 dash 30");
    EXPECT_FALSE(normalized.performanceMetrics.has_value());
    // Starts from the original and applies just the two permitted differences, so any other change
    // breaks the equality.
    ASRResult expected = original;
    expected.text = normalized.text;
    expected.performanceMetrics.reset();
    EXPECT_EQ(normalized, expected);  // token timings and everything else copied
}

TEST_F(TextNormalizerTest, TextTheEngineRefusesComesBackUnchanged) {
    // The byte 0xC0 cannot occur in valid UTF-8. Refusal covers the whole text: "twenty" is not
    // turned into 20, although it stands before the bad bytes, and no placeholder is left behind
    // for "period".
    const std::string invalid = "twenty \xC0\xAF period";
    EXPECT_EQ(normalizer.normalize(invalid), invalid);
    EXPECT_EQ(normalizer.normalizeSentence(invalid), invalid);
    EXPECT_EQ(normalizer.normalizeSentence(invalid, 4), invalid);
    EXPECT_EQ(normalizer.tnNormalize(invalid), invalid);
    EXPECT_EQ(normalizer.tnNormalizeSentence(invalid), invalid);
    const ASRResult result = recognised(invalid);
    EXPECT_EQ(normalizer.normalize(result), result);
    // An invalid string on either side of a rule means that the rule is not stored. No error is
    // raised; the count of 0 below is the evidence.
    normalizer.addRule(invalid, "x");
    normalizer.addRule("x", invalid);
    EXPECT_FALSE(normalizer.removeRule(invalid));
    EXPECT_EQ(normalizer.ruleCount(), 0U);
    // The engine reads a text up to a NUL character.
    EXPECT_EQ(normalizer.normalizeSentence(std::string("twenty\0five", 11)), "20");
}

TEST_F(TextNormalizerTest, RulesVersionAndAvailability) {
    TextNormalizer& shared = TextNormalizer::shared();
    EXPECT_EQ(&shared, &TextNormalizer::shared());
    EXPECT_TRUE(shared.isNativeAvailable);
    EXPECT_TRUE(shared.isTnAvailable());
    // An exact match, so a new version string fails here until the literal is changed.
    EXPECT_EQ(shared.version(), "0.3.0");
    shared.addRule("gonna", "going to");
    EXPECT_EQ(normalizer.ruleCount(), 1U);  // one store for every instance
    // Rules match regardless of case and insert the replacement as it was given. Removal ignores
    // case too, as "Gonna" shows below.
    EXPECT_EQ(normalizer.normalizeSentence("I'm GONNA go"), "I'm going to go");
    // The return value tells whether a rule was there to remove.
    EXPECT_FALSE(shared.removeRule("wanna"));
    EXPECT_TRUE(shared.removeRule("Gonna"));
    shared.addRule("a", "b");
    shared.clearRules();
    EXPECT_EQ(shared.ruleCount(), 0U);
}

TEST_F(TextNormalizerTest, DictatedSentencesKeepWhatWasSaid) {
    struct Case { std::string spoken, written; };
    // The words around a number decide its reading: "five ten" is 5 10 as a score but 05:10 after
    // "meet me at", and "twenty twenty" before "units" stays two numbers while "in twenty twenty
    // one" is a year. After "plus forty four" the digits form a phone number in groups of 3, 3 and
    // 4, whereas "forty four two dogs" remains 44 and 2.
    const Case cases[] = {
        {"we sold twenty twenty units", "we sold 20 20 units"},
        {"ninety nine ninety nine bottles", "99 99 bottles"},
        {"i have forty four two dogs", "i have 44 2 dogs"},
        {"born in nineteen eighty four, in twenty twenty one we moved", "born in 1984, in 2021 we moved"},
        {"it costs twenty five dollars and fifty cents", "it costs $25.50"},
        {"my number is plus forty four two zero seven nine four six zero nine five eight",
         "my number is +44 207-946-0958"},
        {"call me at five five five one two three four five six seven", "call me at 555-123-4567"},
        {"call one eight hundred five five five one two one two", "call 1 800-555-1212"},
        {"i counted one two three four five", "i counted 12345"},
        {"the score was five ten", "the score was 5 10"},
        {"meet me at five ten", "meet me at 05:10"},
        {"i will be back in a second", "i will be back in a second"},
        {"wait a second please", "wait a second please"},
        {"hello comma world period how are you question mark", "hello, world. how are you?"},
        {"it ended period", "it ended."},
        {"the trial period ended", "the trial period ended"},
        {"\"yes\" comma she said", "\"yes\", she said"},
    };
    // Hides the fixture's normalizer, whose tagger calls every "period" a noun and would fail the
    // rows that end in a spoken full stop.
    const TextNormalizer& normalizer = TextNormalizer::shared();
    for (const auto& c : cases) EXPECT_EQ(normalizer.normalizeSentence(c.spoken), c.written) << c.spoken;
    EXPECT_EQ(normalizer.normalize(recognised("wait a second comma twenty twenty")).text, "wait a second, 20 20");
}

// Each class of dictated sentence through every spoken-to-written operation of the wrapper,
// with the default tagger: whole texts, sentences, sentences with a wider window and
// recognition results.
TEST_F(TextNormalizerTest, DictationOfEachClassThroughEveryOperation) {
    struct Case { std::string spoken, written; };
    // Similar wording is paired on purpose. "ten to five" is 04:50 after "it's", ten minutes
    // before five, but 10 to 5 after "won", and "five to ten minutes" is a range. "polka dot"
    // keeps its word while "gmail dot com" does not.
    const Case cases[] = {
        {"\"we sold twenty twenty units\" comma the well-known dealer said period",
         "\"we sold 20 20 units\", the well-known dealer said."},
        {"the hand-written score was thirty forty question mark", "the hand-written score was 30 40?"},
        {"she'll be there at about five fifteen comma give or take period", "she'll be there at about 05:15, give or take."},
        {"the talk runs \"between five thirty and six thirty\" period", "the talk runs \"between 05:30 and 06:30\"."},
        {"\"it's five thirty\" comma the night-shift nurse said period", "\"it's 05:30\", the night-shift nurse said."},
        {"the call's at eleven fifteen comma so be on-time period", "the call's at 11:15, so be on-time."},
        {"it takes five to ten minutes comma door-to-door period", "it takes 5 to 10 minutes, door-to-door."},
        {"the home-side \"won ten to five\" period", "the home-side \"won 10 to 5\"."},
        {"it's ten to five comma let's go period", "it's 04:50, let's go."},
        {"I saved it at the last second comma a close-run thing period", "I saved it at the last second, a close-run thing."},
        {"\"every second counts\" comma said the co-pilot period", "\"every second counts\", said the co-pilot."},
        {"we need \"one hundred two hundred\" chairs comma maybe more question mark", "we need \"100 200\" chairs, maybe more?"},
        {"five thousand five thousand comma a two-step jump period", "5000 5000, a two-step jump."},
        {"dial plus one two one two five five five zero one nine nine comma the New-York office period",
         "dial +1 212-555-0199, the New-York office."},
        {"the London line is \"zero two zero seven thousand\" comma old-style period", "the London line is \"020 7000\", old-style."},
        // Dictated addresses and lists, and the same words as ordinary words.
        {"my email is john dot smith at gmail dot com comma thanks period", "my email is john.smith@gmail.com, thanks."},
        {"check out example dot com slash pricing period", "check out example.com/pricing."},
        {"the so-called agenda colon budget comma hiring and travel period", "the so-called agenda: budget, hiring and travel."},
        {"she wore a \"polka dot\" dress comma a one-off period", "she wore a \"polka dot\" dress, a one-off."},
        {"the trial period ended last week comma sadly period", "the trial period ended last week, sadly."},
        {"add a dash of salt comma then stir period", "add a dash of salt, then stir."},
        // The classes of everyday dictation.
        {"\"i live at one twenty three main street\" comma she wrote period", "\"i live at 123 main street\", she wrote."},
        {"from twenty twenty to twenty twenty two comma we lived in a so-called \"tiny house\" period",
         "from 2020 to 2022, we lived in a so-called \"tiny house\"."},
        {"how about four thirty question mark", "how about 04:30?"},
        {"in the final second of the game comma a last-minute goal period", "in the final second of the game, a last-minute goal."},
        {"it's between five dollars and ten dollars comma give or take period", "it's between $5 and $10, give or take."},
        {"\"that's the one i wanted\" comma she said period", "\"that's the one i wanted\", she said."},
    };
    for (const auto& c : cases) {
        // The fixture's normalizer can serve here although its tagger is a fake, because this
        // operation does not ask the tagger.
        EXPECT_EQ(normalizer.normalize(c.spoken), c.spoken) << c.spoken;  // no class is the whole text
        const TextNormalizer& shared = TextNormalizer::shared();
        EXPECT_EQ(shared.normalizeSentence(c.spoken), c.written) << c.spoken;
        // A wider window must not join neighbours: "one hundred two hundred" has to remain 100 and
        // 200 when more words fit into one span.
        EXPECT_EQ(shared.normalizeSentence(c.spoken, 32), c.written) << c.spoken;
        EXPECT_EQ(shared.normalize(recognised(c.spoken)).text, c.written) << c.spoken;
    }
    // The same kind of number on both sides of the limit: as the whole text it is rewritten, but
    // inside a sentence, as two lines below, normalize leaves it spelled out.
    EXPECT_EQ(normalizer.normalize("plus one two one two five five five zero one nine nine"), "+1 212-555-0199");
    EXPECT_EQ(normalizer.normalize("we sold twenty twenty units"), "we sold twenty twenty units");
    EXPECT_EQ(normalizer.normalize("call me at five five five one two three four"), "call me at five five five one two three four");
}

// Every sentence of the everyday table, with the default tagger, as a sentence and as the
// text of a recognition result: all of them as a careful writer writes them, symbol words used
// as words («the trial period», «a polka dot dress») included.
TEST_F(TextNormalizerTest, EverydayDictationIsWrittenAsACarefulWriterWritesIt) {
    const TextNormalizer& shared = TextNormalizer::shared();
    std::size_t sentencesRight = 0;
    std::size_t resultsRight = 0;
    const auto sentences = testsupport::everydayDictation();
    for (const auto& sentence : sentences) {
        const std::string spoken(sentence.spoken);
        const std::string written = shared.normalizeSentence(spoken);
        if (testsupport::isWrittenForm(written, sentence.written)) {
            ++sentencesRight;
        } else {
            // Not fatal, so the loop goes on, names each sentence that fails and still arrives at
            // a full tally.
            ADD_FAILURE() << spoken << " / " << written;
        }
        // This path only counts. A shortfall shows up in the comparison after the loop, without
        // naming the sentence.
        if (testsupport::isWrittenForm(shared.normalize(recognised(spoken)).text, sentence.written)) ++resultsRight;
    }
    EXPECT_EQ(resultsRight, sentences.size());
    // Reports both tallies on the console and as test properties, also when some sentences failed.
    for (const auto& [operation, right] : {std::pair{"TextNormalizer::normalizeSentence", sentencesRight},
                                          std::pair{"TextNormalizer::normalize(ASRResult)", resultsRight}}) {
        std::cout << "everyday dictation, " << operation << ": " << right << " of " << sentences.size() << " right\n";
        RecordProperty(operation, std::to_string(right) + "/" + std::to_string(sentences.size()));
    }
}

// Several threads normalize with the default tagger while another changes the rules; run
// under ThreadSanitizer by the "tsan" preset.
TEST(TextNormalizerConcurrency, SentencesAndRulesFromManyThreads) {
    // This test has no fixture, so it clears the process-wide rules itself, here and at the end.
    const TextNormalizer& normalizer = TextNormalizer::shared();
    normalizer.clearRules();
    // Counts the normalizing threads still at work. The rule writer runs until it reaches 0, so
    // rules keep changing under them unless its cap of 100,000 rounds comes first.
    std::atomic<int> running{4};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int k = 0; running.load() > 0 && k < 100'000; ++k) {
            // Adding the same spoken form again replaces its written form, so the rule flips
            // between two values.
            normalizer.addRule("gonna", k % 2 == 0 ? "going to" : "gon' na");
        }
    });
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                const std::string written = normalizer.normalizeSentence("the trial period is gonna end at twenty five");
                // Three texts are right: the engine may run before the first rule exists, or under
                // either of the two values. A mixture of them, a lost "period" or an unread
                // "twenty five" counts as wrong.
                if (written != "the trial period is going to end at 25" && written != "the trial period is gon' na end at 25" &&
                    written != "the trial period is gonna end at 25") {
                    ++wrong;
                }
            }
            --running;
        });
    }
    // Joining comes before the count is read and before the locals that the threads hold by
    // reference go away; destroying a joinable std::thread would end the process.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    normalizer.clearRules();
}
