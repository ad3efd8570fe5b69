#pragma once
// Matchers for the errors the code under test throws, asserted by their kind.
//
//     EXPECT_THAT([&] { manager.transcribe(tooShort); }, ThrowsKind<ASRError>(ASRError::Kind::invalidAudioData));
//
// Further matchers after the kind check the thrown error itself; WhatIs() matches its
// description, ErrorProperty() one of its payload accessors:
//
//     EXPECT_THAT([&] { install(); },
//                 ThrowsKind<TamberloError>(TamberloError::Kind::http, ErrorProperty(&TamberloError::status, 404),
//                                           WhatIs(HasSubstr("HTTP 404"))));
//
// A failure says what was thrown instead: another kind (as its number, with the error's
// description), another exception (with its what()) or nothing at all.

#include <gmock/gmock.h>

#include <exception>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>

namespace testsupport {

namespace detail {

template <typename ErrorType>
class ThrowsKindMatcher {
public:
    using Kind = typename ErrorType::Kind;

    // `error` is nullopt when only the kind is asked for.
    ThrowsKindMatcher(Kind kind, std::optional<testing::Matcher<const ErrorType&>> error)
        : kind_(kind), error_(std::move(error)) {}

    template <typename Callable>
    bool MatchAndExplain(const Callable& callable, testing::MatchResultListener* listener) const {
        try {
            std::invoke(callable);
        } catch (const ErrorType& error) {
            if (error.kind() != kind_) {
                *listener << "threw " << typeName() << " of kind " << static_cast<int>(error.kind()) << ": "
                          << error.what();
                return false;
            }
            testing::StringMatchResultListener inner;
            if (!error_ || error_->MatchAndExplain(error, &inner)) return true;
            std::ostringstream mismatch;  // the listener's own stream is null when no one reads it
            error_->DescribeNegationTo(&mismatch);
            *listener << "threw " << typeName() << " of that kind (" << error.what() << "), but " << mismatch.str();
            if (!inner.str().empty()) *listener << ", " << inner.str();
            return false;
        } catch (const std::exception& other) {
            *listener << "threw another exception: " << other.what();
            return false;
        } catch (...) {
            *listener << "threw something that is not a std::exception";
            return false;
        }
        *listener << "threw nothing";
        return false;
    }

    void DescribeTo(std::ostream* os) const {
        *os << "throws " << typeName() << " of kind " << static_cast<int>(kind_);
        describeError(os);
    }

    void DescribeNegationTo(std::ostream* os) const {
        *os << "does not throw " << typeName() << " of kind " << static_cast<int>(kind_);
        describeError(os);
    }

private:
    static std::string typeName() { return testing::internal::GetTypeName<ErrorType>(); }

    void describeError(std::ostream* os) const {
        if (!error_) return;
        *os << " ";
        error_->DescribeTo(os);
    }

    Kind kind_;
    std::optional<testing::Matcher<const ErrorType&>> error_;
};

}  // namespace detail

// Matches a callable that throws ErrorType (or a type derived from it) of `kind`, whose
// thrown object also matches every one of `errorMatchers`.
template <typename ErrorType, typename... ErrorMatchers>
testing::PolymorphicMatcher<detail::ThrowsKindMatcher<ErrorType>> ThrowsKind(typename ErrorType::Kind kind,
                                                                             ErrorMatchers&&... errorMatchers) {
    std::optional<testing::Matcher<const ErrorType&>> error;
    if constexpr (sizeof...(ErrorMatchers) == 1) {
        error = testing::SafeMatcherCast<const ErrorType&>(std::forward<ErrorMatchers>(errorMatchers)...);
    } else if constexpr (sizeof...(ErrorMatchers) > 1) {
        error = testing::AllOf(std::forward<ErrorMatchers>(errorMatchers)...);
    }
    return testing::MakePolymorphicMatcher(detail::ThrowsKindMatcher<ErrorType>(kind, std::move(error)));
}

// Matches an exception whose what() matches `matcher` (a string matcher).
template <typename StringMatcher>
auto WhatIs(StringMatcher matcher) {
    return testing::ResultOf(
        "what()", [](const std::exception& error) { return std::string(error.what()); }, std::move(matcher));
}

// Matches an error whose accessor returns a value `matcher` matches. Unlike
// testing::Property it takes the noexcept accessors of the error types.
template <typename Accessor, typename ValueMatcher>
auto ErrorProperty(Accessor accessor, ValueMatcher matcher) {
    return testing::ResultOf(
        "payload", [accessor](const auto& error) { return std::invoke(accessor, error); }, std::move(matcher));
}

}  // namespace testsupport
