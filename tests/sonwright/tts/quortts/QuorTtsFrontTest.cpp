// The QuorTts errors, prompt mel front end and phoneme tokenizer.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <fstream>
#include <numbers>

#include "sonwright/tts/quortts/QuorTtsConstants.hpp"
#include "sonwright/tts/quortts/QuorTtsError.hpp"
#include "sonwright/tts/quortts/QuorTtsMelExtractor.hpp"
#include "sonwright/tts/quortts/QuorTtsSolver.hpp"
#include "sonwright/tts/quortts/QuorTtsTokenizer.hpp"
#include "support/LogCapture.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

TEST(QuorTtsErrorTest, DescriptionsJoinTheirPayloads) {
    // The arguments go features length first, token count second; both are small and distinct, so
    // swapping them in the factory would change the text compared here.
    EXPECT_STREQ(QuorTtsError::degenerateDuration(6, 20).what(),
                 "QuorTTS duration estimate is degenerate: features length 6 < token count 20 yields < 1 frame per "
                 "token, which would collapse every frame onto the pad slot (prompt too short or too many tokens)");
    EXPECT_STREQ(QuorTtsError::inferenceFailed("TextEncoder", "no token_embeds").what(),
                 "QuorTTS inference failed at TextEncoder: no token_embeds");
    // This error also keeps its two payloads readable on their own, so a caller can name the model
    // that failed without parsing what().
    const auto corrupted = QuorTtsError::corruptedModel("gpu/FmDecoder.mlmodelc", "bad weights");
    EXPECT_STREQ(corrupted.what(), "QuorTTS model gpu/FmDecoder.mlmodelc failed to load: bad weights");
    EXPECT_EQ(corrupted.subject(), "gpu/FmDecoder.mlmodelc");
    EXPECT_EQ(corrupted.underlying(), "bad weights");
    EXPECT_STREQ(QuorTtsError::notInitialized().what(), "QuorTTS is not initialized. Call initialize() first.");
    EXPECT_STREQ(QuorTtsError::inputTooLong("300 tokens").what(),
                 "QuorTTS input exceeds the fixed CoreML shape bucket: 300 tokens");
}

// ---- The prompt mel ----------------------------------------------------------------------------

// The frames computed naively in double precision: reflection padding, periodic Hann window,
// a direct DFT, magnitudes, the HTK filterbank, floor and log.
std::vector<std::vector<double>> naiveMel(const std::vector<float>& audio) {
    const auto n = static_cast<std::int64_t>(audio.size());
    // Half a window, 512 samples, is added on each side, so frame t is centred on sample t * 256.
    // The audio must hold at least one sample, because the clamps below need n - 1 to be a valid
    // index.
    std::vector<double> padded(static_cast<std::size_t>(n + 1024));
    for (std::int64_t i = 0; i < n + 1024; ++i) {
        std::int64_t source = i - 512;
        // Mirrors around the first sample without repeating it: source -1 reads sample 1. With 200
        // samples, source -512 would mirror to 512 and is clamped to 199.
        if (source < 0) source = std::min(n - 1, -source);
        // The same mirror around the last sample: source n reads n - 2. With 200 samples, source
        // 398 lands on 0 and everything beyond it stays at 0.
        if (source >= n) source = std::max<std::int64_t>(2 * (n - 1) - source, 0);
        padded[static_cast<std::size_t>(i)] = audio[static_cast<std::size_t>(source)];
    }
    const auto mel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
    // 100 triangular bands share 102 edges spaced evenly in mel from 0 to 12000 Hz; band m rises
    // from edge m, peaks at edge m + 1 and falls to zero at edge m + 2.
    std::vector<double> hz(102);
    for (int i = 0; i < 102; ++i) hz[i] = 700.0 * (std::pow(10.0, mel(12000.0) * i / 101.0 / 2595.0) - 1.0);
    std::vector<std::vector<double>> frames;
    // The division rounds the sample count to the nearest hop: 127 samples give no frame, 128 give
    // one. The last window ends at padded index n + 895 at most, inside the n + 1024 values.
    for (std::int64_t t = 0; t < (n + 128) / 256; ++t) {
        std::vector<double> magnitude(513);
        for (int k = 0; k < 513; ++k) {
            std::complex<double> sum = 0;
            for (int i = 0; i < 1024; ++i) {
                // The periodic window divides by 1024, not 1023, so it starts at zero but does not
                // end on zero. A symmetric window would shift every band slightly away from the
                // extractor's values.
                const double w = 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * i / 1024.0));
                sum += padded[static_cast<std::size_t>(t * 256 + i)] * w *
                       std::polar(1.0, -2.0 * std::numbers::pi * k * i / 1024.0);
            }
            // The magnitude is used as it is, not squared; a power spectrum would change the logs
            // far beyond the tolerance.
            magnitude[k] = std::abs(sum);
        }
        std::vector<double> out(100);
        for (int m = 0; m < 100; ++m) {
            double value = 0;
            for (int k = 0; k < 513; ++k) {
                const double f = 12000.0 * k / 512.0;
                // The smaller of the rising and the falling slope forms the triangle, and the
                // outer max cuts it to zero outside the band. Its peak is 1 for each band, with no
                // scaling by bandwidth. Bins are 12000 / 512 = 23.4375 Hz apart.
                value += std::max(0.0, std::min((f - hz[m]) / (hz[m + 1] - hz[m]), (hz[m + 2] - f) / (hz[m + 2] - hz[m + 1]))) *
                         magnitude[k];
            }
            // The floor is applied before the logarithm, so silence gives about -16.118 instead of
            // minus infinity.
            out[m] = std::log(std::max(value, 1e-7));
        }
        frames.push_back(std::move(out));
    }
    return frames;
}

// A sine sampled at 24 kHz, the rate that puts the top DFT bin at 12000 Hz.
std::vector<float> tone(double hz, std::size_t count, double amplitude = 0.5) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / 24000.0));
    }
    return samples;
}

TEST(QuorTtsMelExtractorTest, FrameCountsFollowTheHop) {
    QuorTtsMelExtractor extractor;
    for (const auto& [samples, frames] : std::vector<std::pair<std::size_t, std::size_t>>{
             {0, 0}, {127, 0}, {128, 1}, {256, 1}, {384, 2}, {1'024, 4}, {120'000, 469}}) {
        // Only the count matters here, so a constant signal will do. The cases sit on both sides
        // of the rounding: 384 + 128 = 512 gives exactly 2 frames, and 120,000 + 128 gives 469.25,
        // cut to 469.
        EXPECT_EQ(extractor.extract(std::vector<float>(samples, 0.01f)).size(), frames) << samples;
    }
    EXPECT_EQ(QuorTtsMelExtractor::frameCount(24'000), 94);
}

TEST(QuorTtsMelExtractorTest, SilenceSitsOnTheFloorAndATonePeaksInItsBand) {
    QuorTtsMelExtractor extractor;
    for (const auto& frame : extractor.extract(std::vector<float>(2'000, 0.0f))) {
        for (const float value : frame) EXPECT_FLOAT_EQ(value, std::log(1e-7f));
    }
    const auto frames = extractor.extract(tone(1'000.0, 4'800));
    // 4,800 samples give 19 frames. Frame 9 is centred on sample 2,304, so its window lies wholly
    // inside the tone and no reflected samples disturb the peak.
    const auto& middle = frames[frames.size() / 2];
    const auto peak = std::max_element(middle.begin(), middle.end()) - middle.begin();
    // 1 kHz is the centre of band 30 of the HTK scale up to 12 kHz (mel 1000 of 3270.8 over 101 steps).
    EXPECT_GE(peak, 29);
    EXPECT_LE(peak, 31);
}

TEST(QuorTtsMelExtractorTest, MatchesANaiveDoublePrecisionReference) {
    // Broadband noise (every band well above the floor, so single-precision transforms stay
    // within the tolerance), a tone and an edge that reflection must mirror; short enough for a
    // direct DFT.
    auto audio = tone(440.0, 1'300, 0.1);
    // A fixed seed and 32-bit wraparound make the same noise on every run, so a failure can be
    // reproduced.
    std::uint32_t state = 99;
    for (std::size_t i = 0; i < audio.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        // The shift leaves 24 bits, which a float holds exactly; dividing by 2^24 and centring
        // gives noise from -0.2 up to 0.2. The first 40 samples are raised by 0.1, so wrong
        // mirroring at the start shows up in the first frames.
        audio[i] += 0.4f * (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) + (i < 40 ? 0.1f : 0.0f);
    }
    QuorTtsMelExtractor extractor;
    const auto frames = extractor.extract(audio);
    const auto reference = naiveMel(audio);
    // Stops the test on a mismatch, since the loops below index both results with the same t.
    ASSERT_EQ(frames.size(), reference.size());
    for (std::size_t t = 0; t < frames.size(); ++t) {
        for (std::size_t m = 0; m < 100; ++m) {
            // The tolerance is relative for values above 1 in size and a flat 1e-4 below that,
            // where a relative one would become too strict near zero.
            EXPECT_NEAR(frames[t][m], reference[t][m], 1e-4 * std::max(1.0, std::abs(reference[t][m])))
                << t << "/" << m;
        }
    }
    // Short inputs clamp the reflected indices into the signal.
    const std::vector<float> shortInput(audio.begin(), audio.begin() + 200);
    const auto shortFrames = extractor.extract(shortInput);
    const auto shortReference = naiveMel(shortInput);
    // 200 + 128 samples make one frame, whose window reaches 512 samples to either side of the
    // start and so needs both clamps.
    ASSERT_EQ(shortFrames.size(), 1u);
    for (std::size_t m = 0; m < 100; ++m) {
        EXPECT_NEAR(shortFrames[0][m], shortReference[0][m], 1e-4 * std::max(1.0, std::abs(shortReference[0][m])));
    }
}

// ---- The tokenizer -------------------------------------------------------------------------------

class QuorTtsTokenizerTest : public testing::Test {
protected:
    fs::path write(const std::string& text) {
        // The counter gives every call its own file, so one test can write many tables without
        // overwriting an earlier one.
        const fs::path path = directory_.path() / ("tokens" + std::to_string(files_++) + ".txt");
        // Binary mode keeps carriage returns and invalid bytes as given. The temporary stream
        // closes at the end of the statement, so the text is on disk before the path is returned.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    testsupport::TemporaryDirectory directory_;
    // Tests clear it between lookups, so each expected list holds the warnings of one call.
    testsupport::LogCapture log_;
    int files_ = 0;
};

TEST_F(QuorTtsTokenizerTest, ReadsTheTableAndLooksUpScalarsAndWholeSymbols) {
    // The last line has no newline and must still count.
    const QuorTtsTokenizer three(write("_\t0\na\t1\nb\t2"));
    EXPECT_EQ(three.padId(), 0);
    EXPECT_EQ(three.vocabSize(), 3);

    // The blank line is skipped, a signed id is accepted, and the seven remaining lines each make
    // an entry.
    const QuorTtsTokenizer tokenizer(write("_\t0\n\na\t1\nb\t2\nc\t+3\n\t5\nzz\t-7\n\xC9\x99\t9\n"));
    EXPECT_EQ(tokenizer.vocabSize(), 7);
    EXPECT_EQ(tokenizer.tokenToId().at(""), 5);  // a line of a tab and 5: the empty symbol
    EXPECT_EQ(tokenizer.tokenToId().at("c"), 3);

    // Unknown scalars are dropped from the ids and reported in one warning, each named once
    // although x occurs twice.
    EXPECT_EQ(tokenizer.tokenIds(std::string_view("abxyx")), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(log_.warnings(), std::vector<std::string>{"Skipped OOV phoneme tokens: x y"});
    log_.clear();
    EXPECT_TRUE(tokenizer.tokenIds(std::string_view("")).empty());
    // Scalars, not characters: "ə" is found whole, a combining mark is looked up on its own.
    EXPECT_EQ(tokenizer.tokenIds(std::string_view("\xC9\x99" "a\xCC\x81")), (std::vector<std::int64_t>{9, 1}));
    EXPECT_EQ(log_.warnings(), std::vector<std::string>{"Skipped OOV phoneme tokens: \xCC\x81"});
    log_.clear();
    // The list overload matches each string whole, so "zz" finds its entry instead of being split
    // into two z's. The unknown "q" is left out without a warning, unlike in the text overload.
    EXPECT_EQ(tokenizer.tokenIds(std::vector<std::string>{"a", "zz", "b", "q"}), (std::vector<std::int64_t>{1, -7, 2}));
    EXPECT_TRUE(log_.warnings().empty());
}

TEST_F(QuorTtsTokenizerTest, RefusesBadFilesNamingTheProblem) {
    // Each pair holds a file's text and a part of the expected message. Ids are strict: a carriage
    // return, a trailing space or a second tab makes the line malformed, and a repeated token is
    // refused rather than overwritten.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"_\t0\r\na\t1\r\n", "malformed tokens.txt line: _\t0\r"},
        {"_\t0\na\t1\t2\n", "malformed tokens.txt line: a\t1\t2"},
        {"_\t0\na\n", "malformed tokens.txt line: a"},
        {"_\t0\na\t\n", "malformed tokens.txt line: a\t"},
        {"_\t0\na\t1 \n", "malformed tokens.txt line: a\t1 "},
        {"_\t0\na\tx1\n", "malformed tokens.txt line: a\tx1"},
        {"_\t0\na\t1\na\t2\n", "duplicate token: a"},
        {"a\t1\nb\t2\n", "tokens.txt has no pad token '_'"},
        {"_\t0\n\xFF\t1\n", "not UTF-8"},
    };
    for (const auto& [text, message] : cases) {
        EXPECT_THAT([&] { QuorTtsTokenizer tokenizer(write(text)); },
                    ThrowsKind<QuorTtsError>(QuorTtsError::Kind::tokenizerFailed, WhatIs(HasSubstr(message))))
            << text;
    }
    // A file that cannot be opened gives the same error kind as a malformed one, with the full
    // path in the message.
    EXPECT_THAT([&] { QuorTtsTokenizer tokenizer(directory_.path() / "absent.txt"); },
                ThrowsKind<QuorTtsError>(QuorTtsError::Kind::tokenizerFailed,
                                         WhatIs(HasSubstr("cannot read " + (directory_.path() / "absent.txt").string()))));
}

// ---- The solver formulas ---------------------------------------------------------------------------

TEST(QuorTtsSolverTest, TimeGridFrameMapAndBudget) {
    // Four steps need five points. They follow s * u / (1 + (s - 1) * u) for even u: with s = 0.5,
    // u = 0.25 gives 0.125 / 0.875 = 1/7. A shift below 1 makes the early steps shorter.
    const auto grid = QuorTtsSolver::timeSteps(4, 0.5);
    const std::vector<double> expected{0.0, 1.0 / 7.0, 1.0 / 3.0, 0.6, 1.0};
    ASSERT_EQ(grid.size(), expected.size());
    for (std::size_t j = 0; j < grid.size(); ++j) EXPECT_NEAR(grid[j], expected[j], 1e-15) << j;

    // Each token gets the whole quotient of frames and the remainder goes to the index one past
    // the last token, the pad slot: 9 / 4 gives 2 frames each and one frame on index 4.
    EXPECT_EQ(QuorTtsSolver::tokensIndex(4, 9), (std::vector<std::int64_t>{0, 0, 1, 1, 2, 2, 3, 3, 4}));
    EXPECT_EQ(QuorTtsSolver::tokensIndex(3, 10), (std::vector<std::int64_t>{0, 0, 0, 1, 1, 1, 2, 2, 2, 3}));
    EXPECT_EQ(QuorTtsSolver::tokensIndex(100, 500).back(), 99);  // 5 frames each, no pad frame
    // 6 / 20 is 0 frames per token, which would put every frame on the pad slot, so it is refused.
    EXPECT_THAT([] { QuorTtsSolver::tokensIndex(20, 6); },
                ThrowsKind<QuorTtsError>(QuorTtsError::Kind::degenerateDuration,
                                         testsupport::ErrorProperty(&QuorTtsError::featuresLength, 6),
                                         testsupport::ErrorProperty(&QuorTtsError::tokensCount, 20)));

    struct Budget {
        std::int64_t promptFrames, promptTokens, textTokens;
        double speed;
        std::int64_t features;
    };
    // The text gets frames at the prompt's rate divided by speed, added to the prompt and rounded
    // up: 200 + 200 / 40 * 60 / 2 = 350, and 10 + 10 / 3 * 1 = 13.33 becomes 14.
    for (const auto& b : std::vector<Budget>{{200, 40, 60, 1.0, 500}, {200, 40, 60, 2.0, 350}, {200, 40, 60, 0.5, 800},
                                             {3, 10, 10, 1.0, 6}, {10, 3, 1, 1.0, 14}}) {
        EXPECT_EQ(QuorTtsSolver::featuresLength(b.promptFrames, b.promptTokens, b.textTokens, b.speed), b.features);
    }
    // A tiny positive speed pushes 300 / speed past the range of a double. The result stays
    // floating point, so a caller can detect infinity before converting to an integer.
    EXPECT_TRUE(std::isinf(QuorTtsSolver::generatedFrames(200, 40, 60, 1e-320)));
}

TEST(QuorTtsSolverTest, AnchorStepsEndOnThePredictedPoint) {
    // With v = (c − x) / (1 − t), every step moves onto the straight line to c and the last
    // lands on it exactly.
    const std::vector<double> target{0.5, -2.0, 3.25};
    std::vector<double> state{1.0, 1.0, -1.0};
    const auto grid = QuorTtsSolver::timeSteps(4, 0.5);
    for (std::size_t k = 1; k < grid.size(); ++k) {
        std::vector<double> velocity(state.size());
        // The divisor uses the step's starting time, which is below 1 even on the last step, so it
        // is never zero.
        for (std::size_t i = 0; i < state.size(); ++i) velocity[i] = (target[i] - state[i]) / (1.0 - grid[k - 1]);
        // The last flag is true only for the step that ends at time 1. In the first step the first
        // component goes from 1 to 6/7 * 1 + 1/7 * 0.5, about 0.929.
        state = QuorTtsSolver::anchorEulerUpdate(state, velocity, grid[k - 1], grid[k], k + 1 == grid.size());
    }
    for (std::size_t i = 0; i < state.size(); ++i) EXPECT_NEAR(state[i], target[i], 1e-12);
    // One middle step by hand: x1 = 1 + 0.5·2 = 2, x0 = 1 − 0.5·2 = 0, (1 − 0.6)·0 + 0.6·2.
    EXPECT_DOUBLE_EQ(QuorTtsSolver::anchorEulerUpdate(std::vector<double>{1.0}, std::vector<double>{2.0}, 0.5, 0.6,
                                                      false)[0],
                     1.2);
}

}  // namespace
}  // namespace sonwright
