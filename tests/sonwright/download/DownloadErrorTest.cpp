/*
 * Pins the texts and kinds of DownloadError and the default values of DownloadConfig. Each error
 * is built through its factory function, then compared by kind, description and what(); a few
 * accessors are read to show that the original values survive where the text shortens them.
 */
#include "sonwright/download/DownloadError.hpp"

#include <gtest/gtest.h>

#include "sonwright/download/DomainError.hpp"
#include "sonwright/download/DownloadConfig.hpp"

using sonwright::DownloadError;
using Kind = DownloadError::Kind;

TEST(DownloadError, DescriptionsReadAsPublished) {
    struct Case {
        DownloadError error;
        Kind kind;
        std::string text;
    };
    // Passed as the underlying cause: downloadFailed takes an exception pointer and appends the
    // description of the exception it holds.
    const auto http404 = std::make_exception_ptr(sonwright::DomainError("HTTP", 404));
    // Some rows hold edge cases. A window of 120.9 seconds is cut to 120s, not rounded up. An
    // empty list of missing models leaves the text ending after the colon, and a folder is
    // mentioned only if one is given. A size mismatch has no kind of its own and reports
    // invalidArtifact.
    const Case cases[] = {
        {DownloadError::rateLimited(429, "slow down"), Kind::rateLimited,
         "Hugging Face rate limit encountered: slow down"},
        {DownloadError::downloadFailed("a/b.bin", http404), Kind::downloadFailed,
         "Failed to download a/b.bin: The operation couldn\u2019t be completed. (HTTP error 404.)"},
        {DownloadError::modelNotFound("x.json"), Kind::modelNotFound, "Model file not found: x.json"},
        {DownloadError::htmlErrorResponse("dir", "<html>"), Kind::htmlErrorResponse,
         "HuggingFace returned HTML instead of JSON for dir (rate limit or server issue): <html>"},
        {DownloadError::invalidArtifact("m.bin", "empty file"), Kind::invalidArtifact,
         "Downloaded artifact for m.bin is invalid (empty file); refusing to cache it."},
        {DownloadError::stalled("m.bin", 120.9), Kind::stalled,
         "Download of m.bin stalled (no meaningful progress for 120s); cancelled for retry."},
        {DownloadError::networkDisabled("download(m.bin)"), Kind::networkDisabled,
         "Sonwright offline mode: download(m.bin) blocked"},
        {DownloadError::modelMissing("repo", {}), Kind::modelMissing,
         "Sonwright offline mode: required models missing for repo: "},
        {DownloadError::modelMissing("repo", {"a", "b"}), Kind::modelMissing,
         "Sonwright offline mode: required models missing for repo: a, b"},
        {DownloadError::modelMissing("silero-vad", {"a"}, "/m/silero-vad"), Kind::modelMissing,
         "Sonwright offline mode: required models missing for silero-vad: a (looked in /m/silero-vad)"},
        {DownloadError::invalidResponse(), Kind::invalidResponse, "Received an invalid response from Hugging Face."},
        {DownloadError::bodyTooLarge("https://hub/x.json", 67108864), Kind::bodyTooLarge,
         "Refusing the answer from https://hub/x.json: its body is larger than the in-memory limit of 67108864 bytes"},
        {DownloadError::cannotStore("sub/x.bin", "No space left on device"), Kind::cannotStore,
         "Cannot store \"sub/x.bin\" in the model cache: No space left on device"},
        {DownloadError::sizeMismatch("m.bin", 10, 16394), Kind::invalidArtifact,
         "Downloaded artifact for m.bin is invalid (size mismatch (expected 10 bytes, got 16394)); refusing to cache it."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.errorDescription(), c.text);
        // Callers that catch only std::exception get the same text through what().
        EXPECT_STREQ(c.error.what(), c.text.c_str());
    }
    EXPECT_EQ(DownloadError::rateLimited(429, "m").statusCode(), 429);
    EXPECT_EQ(DownloadError::modelMissing("silero-vad", {"a"}, "/m/silero-vad").folder(), "/m/silero-vad");
    // The accessor keeps the fraction that the message drops.
    EXPECT_DOUBLE_EQ(DownloadError::stalled("p", 120.9).window(), 120.9);
}

TEST(DownloadError, AnOverlongNameIsShortenedInTheTextButKeptWhole) {
    // The name has 4 + 115 = 119 single-byte characters and three of two bytes in UTF-8, 125 bytes
    // in all. The text keeps the first 119 and drops the split character whole, as half of it
    // would be invalid UTF-8.
    const std::string name = "sub/" + std::string(115, 'a') + "\u00e5\u00e5\u00e5";  // the cut falls inside "å"
    const auto error = DownloadError::cannotStore(name, "File name too long");
    // Code that needs the real name must take it from path(), since the message may hold only its
    // beginning.
    EXPECT_EQ(error.path(), name);
    EXPECT_EQ(error.errorDescription(), "Cannot store \"sub/" + std::string(115, 'a') +
                                            "\u2026\" in the model cache: File name too long");
}

TEST(DownloadConfig, DefaultHoldsThePublishedValues) {
    const auto& config = sonwright::DownloadConfig::defaultConfig;
    // Exact comparison of doubles works here because whole numbers of this size are represented
    // without rounding.
    EXPECT_EQ(config.timeout, 1800.0);
    EXPECT_EQ(config.minStallBytes, 1'048'576);
    EXPECT_EQ(config.stallWindow, 120.0);
    EXPECT_EQ(config.maxConcurrentFiles, 4);
    // 64 << 20 is 67108864 bytes, or 64 MiB, the same figure as in the bodyTooLarge text above.
    EXPECT_EQ(config.maxInMemoryBytes, 64 << 20);
}
