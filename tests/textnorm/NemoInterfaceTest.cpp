#include "textnorm/nemo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

struct FreeString {
    void operator()(char* text) const { nemo_free_string(text); }
};
using LibraryString = std::unique_ptr<char, FreeString>;

std::optional<std::string> take(char* result) {
    const LibraryString owned(result);
    if (!owned) return std::nullopt;
    return std::string(owned.get());
}

class NemoInterface : public ::testing::Test {
protected:
    void SetUp() override { nemo_clear_rules(); }
    void TearDown() override { nemo_clear_rules(); }
};

const char* const badInputs[] = {
    nullptr,
    "a\x80z",          // lone continuation byte
    "\xC0\xAF",        // overlong "/"
    "\xED\xA0\x80",    // encoded surrogate
    "\xF4\x90\x80\x80",  // above U+10FFFF
    "twenty \xE2\x80",   // cut short
};

}  // namespace

TEST_F(NemoInterface, BadInputGivesNullAndLeavesTheRulesAlone) {
    nemo_add_rule("keep", "kept");
    for (const char* input : badInputs) {
        const std::string name = input == nullptr ? "NULL" : input;
        EXPECT_EQ(take(nemo_normalize(input)), std::nullopt) << name;
        EXPECT_EQ(take(nemo_normalize_sentence(input)), std::nullopt) << name;
        EXPECT_EQ(take(nemo_normalize_sentence_with_options(input, 1, 4, 1)), std::nullopt) << name;
        EXPECT_EQ(take(nemo_tn_normalize(input)), std::nullopt) << name;
        EXPECT_EQ(take(nemo_tn_normalize_sentence(input)), std::nullopt) << name;
        EXPECT_EQ(take(nemo_tn_fst(input, "en")), std::nullopt) << name;
        nemo_add_rule(input, "x");
        nemo_add_rule("x", input);
        EXPECT_FALSE(nemo_remove_rule(input)) << name;
    }
    EXPECT_EQ(nemo_rule_count(), 1U);
    EXPECT_EQ(take(nemo_normalize("keep")), "kept");
}

TEST_F(NemoInterface, EmptyAndWhitespaceInputGiveEmptyStrings) {
    for (const char* input : {"", "  \t\n", "\u3000"}) {
        EXPECT_EQ(take(nemo_normalize(input)), "") << input;
        EXPECT_EQ(take(nemo_normalize_sentence(input)), "") << input;
        EXPECT_EQ(take(nemo_normalize_sentence_with_options(input, 0, 0, 0)), "") << input;
        EXPECT_EQ(take(nemo_tn_normalize_sentence(input)), "") << input;
    }
}

TEST_F(NemoInterface, SentenceOptionsPassThrough) {
    const char* text = "twenty twenty then second";
    EXPECT_EQ(take(nemo_normalize_sentence(text)), "40 then 2nd");
    EXPECT_EQ(take(nemo_normalize_sentence_with_options(text, 0, 0, 0)), "40 then 2nd");
    EXPECT_EQ(take(nemo_normalize_sentence_with_options(text, -7, 0, 0)), "2020 then 2nd");
    EXPECT_EQ(take(nemo_normalize_sentence_with_options(text, 0, 1, 0)), "20 20 then 2nd");
    EXPECT_EQ(take(nemo_normalize_sentence_with_options(text, 0, 0, 3)), "40 then second");
    EXPECT_EQ(take(nemo_normalize_sentence_with_options(text, 0, UINT32_MAX, 0)), "40 then 2nd");
    EXPECT_EQ(take(nemo_normalize("b twelve")), "b12");
    EXPECT_EQ(take(nemo_normalize("zero")), "zero");
}

TEST_F(NemoInterface, WrittenToSpokenPassesTextThroughForNow) {
    EXPECT_EQ(take(nemo_tn_normalize("  Dr. Smith paid $5  ")), "Dr. Smith paid $5");
    EXPECT_EQ(take(nemo_tn_normalize_sentence("  Dr. Smith paid $5  ")), "Dr. Smith paid $5");
    for (const char* language : {"en", "zh", "ja", "fr", "es", "de", "hi"}) {
        EXPECT_EQ(take(nemo_tn_fst(" 5 ", language)), " 5 ") << language;
    }
    for (const char* language : {"EN", "En", "en-US", "en_US", "eng", "e", "", "xx", "sv"}) {
        EXPECT_EQ(take(nemo_tn_fst("5", language)), std::nullopt) << language;
    }
    EXPECT_EQ(take(nemo_tn_fst("5", nullptr)), std::nullopt);
}

TEST_F(NemoInterface, ResultsAreFreshStringsAndTheVersionIsStatic) {
    char* first = nemo_normalize_sentence("twenty");
    char* second = nemo_normalize_sentence("twenty");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_STREQ(first, "20");
    nemo_free_string(first);
    nemo_free_string(second);
    nemo_free_string(nullptr);
    EXPECT_STREQ(nemo_version(), "0.3.0");
    EXPECT_EQ(nemo_version(), nemo_version());
}

// Eight threads normalize while two others replace one rule and add and remove another. Each
// span must see one whole version of the rules: the old or the new written form, or the
// rule absent, never anything else. Run under ThreadSanitizer by the "tsan" preset.
TEST_F(NemoInterface, SentencesRunWhileOtherThreadsChangeTheRules) {
    constexpr int readers = 8;
    constexpr int sentencesPerReader = 400;
    nemo_add_rule("alpha", "OLD");

    std::atomic<int> readersLeft{readers};
    std::atomic<int> wrongSpans{0};
    std::atomic<int> wrongRemovals{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int k = 0; readersLeft.load() > 0 && k < 1'000'000; ++k) nemo_add_rule("ALPHA", k % 2 == 0 ? "NEW" : "OLD");
    });
    threads.emplace_back([&] {
        for (int k = 0; readersLeft.load() > 0 && k < 1'000'000; ++k) {
            nemo_add_rule("beta", "BETA");
            if (!nemo_remove_rule("Beta")) ++wrongRemovals;
        }
    });
    for (int r = 0; r < readers; ++r) {
        threads.emplace_back([&] {
            for (int s = 0; s < sentencesPerReader; ++s) {
                const auto written = take(nemo_normalize_sentence("x alpha y beta z alpha"));
                bool valid = false;
                for (const char* first : {"OLD", "NEW"}) {
                    for (const char* middle : {"beta", "BETA"}) {
                        for (const char* last : {"OLD", "NEW"}) {
                            valid = valid || written == "x " + std::string(first) + " y " + middle + " z " + last;
                        }
                    }
                }
                if (!valid) ++wrongSpans;
            }
            --readersLeft;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrongSpans.load(), 0);
    EXPECT_EQ(wrongRemovals.load(), 0);
    EXPECT_EQ(nemo_rule_count(), 1U);
}
