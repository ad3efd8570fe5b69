/*
 * Checks the error type through its factories. One table pairs each factory's result with the
 * kind, Swedish message, name and status it must carry, and a single loop reads them back. A
 * second test throws an error and catches it through the library's base class, which is how a
 * caller that knows nothing of this type gets the message.
 */
#include "tamberlo/core/TamberloError.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using tamberlo::TamberloError;
using Kind = TamberloError::Kind;
using testing::ThrowsMessage;

TEST(TamberloError, EveryCaseGivesItsSwedishDescriptionAndPayload) {
    struct Case {
        TamberloError error;
        Kind kind;
        std::string description;
        std::string name;
        std::optional<int> status;
    };
    // Only the HTTP row has a status. The others expect std::nullopt, which differs from a status
    // of 0, and the rows without a file expect an empty name.
    const Case cases[] = {
        {TamberloError::checksum("parakeet_vocab.json"), Kind::checksum,
         "Filen parakeet_vocab.json stämde inte med kontrollsumman. Försök igen.", "parakeet_vocab.json", std::nullopt},
        {TamberloError::http("Decoder.mlpackage/Manifest.json", 404), Kind::http,
         "Kunde inte hämta Decoder.mlpackage/Manifest.json (HTTP 404).", "Decoder.mlpackage/Manifest.json", 404},
        {TamberloError::notInstalled(), Kind::notInstalled, "Brusks modell är inte hämtad än.", "", std::nullopt},
        {TamberloError::noMicrophone(), Kind::noMicrophone, "Hittar ingen fungerande mikrofon.", "", std::nullopt},
    };
    for (const auto& c : cases) {
        // The rows share the same five checks, so the trace tells which row failed.
        SCOPED_TRACE(c.description);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(std::string(c.error.what()), c.description);
        EXPECT_EQ(c.error.errorDescription(), c.description);
        EXPECT_EQ(c.error.name(), c.name);
        EXPECT_EQ(c.error.status(), c.status);
    }
}

TEST(TamberloError, IsCaughtAsALibraryError) {
    // ThrowsMessage tests two things: the thrown object converts to the base class, and what()
    // called through it still gives the full text.
    EXPECT_THAT([&] { throw TamberloError::http("LICENSE-and-attribution.txt", 503); },
                ThrowsMessage<sonwright::Error>("Kunde inte hämta LICENSE-and-attribution.txt (HTTP 503)."));
}
