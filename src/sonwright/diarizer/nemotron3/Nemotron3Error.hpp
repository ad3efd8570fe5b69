#pragma once
// The error of the Nemotron 3 diarizer: a kind, its message, and what() as a fixed prefix
// of the kind followed by the message.

#include <string>

#include "sonwright/shared/KindedError.hpp"

namespace sonwright {

enum class Nemotron3ErrorKind { modelLoadFailed, inferenceFailed, invalidState };

class Nemotron3Error : public KindedError<Nemotron3ErrorKind> {
public:
    static Nemotron3Error modelLoadFailed(std::string message) { return {Kind::modelLoadFailed, std::move(message)}; }
    static Nemotron3Error inferenceFailed(std::string message) { return {Kind::inferenceFailed, std::move(message)}; }
    static Nemotron3Error invalidState(std::string message) { return {Kind::invalidState, std::move(message)}; }

    const std::string& message() const noexcept { return detail(); }

private:
    Nemotron3Error(Kind kind, std::string message);
};

}  // namespace sonwright
