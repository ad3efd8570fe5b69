/*
 * Builds the errors through named factories that pass a fixed or composed Swedish text, a file
 * name and an optional status to one private constructor.
 */
#include "tamberlo/core/TamberloError.hpp"

namespace tamberlo {

TamberloError::TamberloError(Kind kind, std::string description, std::string name, std::optional<int> status)
    : KindedError(kind, std::move(description), std::move(name)), status_(status) {}

TamberloError TamberloError::checksum(std::string name) {
    // The text is composed before the name is moved into the error: inside the constructor call
    // the arguments have no fixed order of evaluation.
    std::string text = "Filen " + name + " stämde inte med kontrollsumman. Försök igen.";
    return TamberloError(Kind::checksum, std::move(text), std::move(name), std::nullopt);
}

TamberloError TamberloError::http(std::string name, int status) {
    // std::to_string of an integer is locale-independent.
    std::string text = "Kunde inte hämta " + name + " (HTTP " + std::to_string(status) + ").";
    return TamberloError(Kind::http, std::move(text), std::move(name), status);
}

TamberloError TamberloError::notInstalled() {
    return TamberloError(Kind::notInstalled, "Brusks modell är inte hämtad än.", {}, std::nullopt);
}

TamberloError TamberloError::noMicrophone() {
    return TamberloError(Kind::noMicrophone, "Hittar ingen fungerande mikrofon.", {}, std::nullopt);
}

}  // namespace tamberlo
