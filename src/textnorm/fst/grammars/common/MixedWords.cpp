#include "textnorm/fst/grammars/common/MixedWords.hpp"

#include "textnorm/fst/grammars/common/Chunks.hpp"

namespace textnorm::grammars::mixed {

namespace kit = grammarkit;

Fst alternatingRuns(const Fst& letterRun, const Fst& digitRun, const Fst& join, const Fst& firstDigitRun) {
    // A run's tags are written once its first character is read, so that the engine does not
    // open a token of the other kind after every character of a run.
    const Fst letters = kit::optimize(chunks::writeAfterFirstChar(letterRun));
    const Fst digits = kit::optimize(chunks::writeAfterFirstChar(digitRun));
    const Fst fromLetters = letters + join + digits + kit::closure(join + letters + join + digits) + kit::optional(join + letters);
    const Fst first = firstDigitRun.stateCount() > 0 ? kit::optimize(chunks::writeAfterFirstChar(firstDigitRun)) : digits;
    const Fst fromDigits = first + join + letters + kit::closure(join + digits + join + letters) + kit::optional(join + digits);
    return fromLetters | fromDigits;
}

}  // namespace textnorm::grammars::mixed
