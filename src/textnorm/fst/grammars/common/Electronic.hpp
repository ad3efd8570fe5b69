#pragma once
// E-mail and web addresses, the same in every language but for the words said for their
// marks: «info@beispiel.de» and «https://www.example.com/a_b».
//
// classify writes electronic { username: "info" domain: "beispiel.de" } or
// electronic { protocol: "https" domain: "www.example.com" path: "/a_b" }; verbalize reads a
// name between the marks as a word, a run of digits digit by digit, the protocol and «www»
// letter by letter, and each mark as the language's word for it.

#include <array>
#include <string>

#include "textnorm/fst/kit/GrammarKit.hpp"

namespace textnorm::grammars::electronic {

using grammarkit::Fst;

struct SpokenMarks {
    std::string at;          // @
    std::string dot;         // .
    std::string slash;       // /
    std::string colon;       // :
    std::string hyphen;      // -
    std::string underscore;  // _
    std::array<std::string, 10> digits;
};

// The address as written into its fields (without the token frame and group).
Fst addressFields();
// Those fields read aloud.
Fst readAddressFields(const SpokenMarks& marks);

}  // namespace textnorm::grammars::electronic
