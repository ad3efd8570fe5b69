/*
 * Exercises the KindedError base through a small sample error, then the ThrowsKind matcher that
 * other tests use on such errors. The matcher is checked both when it accepts a call and, through
 * explain, by the wording it gives when it refuses one.
 */
#include "platform/KindedError.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "support/ThrowsKind.hpp"

using testing::HasSubstr;
using testsupport::ErrorProperty;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

namespace {

// The order matters: truncated has the value 1, which a test below expects as "kind 1" in the
// matcher's text.
enum class SampleErrorKind { unreadable, truncated };

class SampleError : public platform::KindedError<SampleErrorKind> {
public:
    // Builds the full message first and passes field and file along as well, so that what(),
    // detail() and location() all describe the same failure.
    SampleError(Kind kind, const std::string& field, const std::filesystem::path& file)
        : KindedError(kind, "Cannot read " + field + " of " + file.string(), field, file) {}
    using KindedError::detail;
    using KindedError::location;
};

// Why `matcher` refuses `call`; also checks the plain refusal, whose listener has no stream.
std::string explain(const testing::Matcher<std::function<void()>>& matcher, const std::function<void()>& call) {
    EXPECT_FALSE(matcher.Matches(call));
    testing::StringMatchResultListener listener;
    EXPECT_FALSE(matcher.MatchAndExplain(call, &listener));
    return listener.str();
}

TEST(KindedError, CarriesKindDetailLocationAndItsDescription) {
    const SampleError error(SampleErrorKind::truncated, "header", "/m/model.bin");
    EXPECT_EQ(error.kind(), SampleError::Kind::truncated);
    EXPECT_EQ(error.detail(), "header");
    EXPECT_EQ(error.location(), "/m/model.bin");
    EXPECT_STREQ(error.what(), "Cannot read header of /m/model.bin");
    // Catching by std::runtime_error must lose nothing of the message.
    const std::runtime_error& base = error;  // still caught as the layer's base
    EXPECT_STREQ(base.what(), "Cannot read header of /m/model.bin");
}

TEST(ThrowsKind, MatchesTheKindAndTheFurtherMatchers) {
    // The lambda itself is the matched value; the matcher calls it and inspects what it throws.
    const auto truncated = [] { throw SampleError(SampleErrorKind::truncated, "header", "/m/model.bin"); };
    EXPECT_THAT(truncated, ThrowsKind<SampleError>(SampleErrorKind::truncated));
    // Matchers after the kind are further conditions on the same error, and all must hold.
    EXPECT_THAT(truncated,
                ThrowsKind<SampleError>(SampleErrorKind::truncated, ErrorProperty(&SampleError::detail, "header"),
                                        WhatIs(HasSubstr("model.bin"))));
}

TEST(ThrowsKind, SaysWhatWasThrownInstead) {
    // The refusals differ by cause: the right type with another kind, an unrelated exception, and
    // no exception at all.
    const auto matcher = ThrowsKind<SampleError>(SampleErrorKind::unreadable);
    EXPECT_THAT(explain(matcher, [] { throw SampleError(SampleErrorKind::truncated, "header", "x"); }),
                HasSubstr("SampleError of kind 1: Cannot read header of x"));
    EXPECT_EQ(explain(matcher, [] { throw std::logic_error("broken"); }), "threw another exception: broken");
    EXPECT_EQ(explain(matcher, [] {}), "threw nothing");
    // Here the kind is right and only the detail differs, "header" against "footer", so the
    // explanation moves on to the payload.
    EXPECT_THAT(
        explain(ThrowsKind<SampleError>(SampleErrorKind::unreadable, ErrorProperty(&SampleError::detail, "footer")),
                [] { throw SampleError(SampleErrorKind::unreadable, "header", "x"); }),
        HasSubstr("of that kind (Cannot read header of x), but whose payload isn't equal to \"footer\""));
}

}  // namespace
