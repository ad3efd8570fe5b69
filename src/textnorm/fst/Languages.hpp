#pragma once
// Finite-state written-to-spoken normalization in seven languages. Each `normalize` reads its
// grammars (building them on first use) in the order classify, verbalize, post-process, then
// runs driver::normalize with them and its separator between spoken tokens: one space, or
// nothing for ja and zh. It always gives a text: the input unchanged when the classify
// grammar reads nothing. Safe from any thread.

#include <string>
#include <string_view>

#include "textnorm/fst/GrammarStore.hpp"

namespace textnorm::fst {

namespace de {
extern const LazyGrammar CLASSIFY;
extern const LazyGrammar VERBALIZE;
std::string normalize(std::string_view text);
}  // namespace de

namespace en {
extern const LazyGrammar CLASSIFY;
extern const LazyGrammar VERBALIZE;
extern const LazyGrammar POST;
std::string normalize(std::string_view text);
}  // namespace en

namespace es {
extern const LazyGrammar CLASSIFY;
extern const LazyGrammar VERBALIZE;
std::string normalize(std::string_view text);
}  // namespace es

namespace fr {
extern const LazyGrammar CLASSIFY;
extern const LazyGrammar VERBALIZE;
std::string normalize(std::string_view text);
}  // namespace fr

namespace hi {
extern const LazyGrammar CLASSIFY;
extern const LazyGrammar VERBALIZE;
extern const LazyGrammar POST;
std::string normalize(std::string_view text);
}  // namespace hi

namespace ja {
extern const LazyGrammar CLASSIFY;
extern const LazyGrammar VERBALIZE;
std::string normalize(std::string_view text);
}  // namespace ja

namespace zh {
extern const LazyGrammar CLASSIFY;
extern const LazyGrammar VERBALIZE;
std::string normalize(std::string_view text);
}  // namespace zh

}  // namespace textnorm::fst
