#include "textnorm/fst/grammars/common/MixedWords.hpp"

namespace textnorm::grammars::mixed {

namespace kit = grammarkit;

Fst alternatingRuns(const Fst& letters, const Fst& digits, const Fst& join) {
    const Fst fromLetters = letters + join + digits + kit::closure(join + letters + join + digits) + kit::optional(join + letters);
    const Fst fromDigits = digits + join + letters + kit::closure(join + digits + join + letters) + kit::optional(join + digits);
    return fromLetters | fromDigits;
}

}  // namespace textnorm::grammars::mixed
