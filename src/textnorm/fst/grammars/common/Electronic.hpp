#pragma once
// E-mail and web addresses, the same in every language but for the words said for their
// marks: «info@beispiel.de», «https://www.example.com/a_b» and «http://localhost:8080/».
//
// classify writes the user of an e-mail address, or a web address up to its path, first, as the
// field name, so that the address shares its path through the classify grammar with a plain
// word until the two part: name: "info" electronic { domain: "beispiel.de" } or
// name: "https://www.example.com" electronic { web: "true" path: "/a_b" }; verbalize reads a
// name between the marks as a word, a run of digits (a port too) digit by digit, the protocol
// and «www» letter by letter, and each mark as the language's word for it.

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

// The address as written into its fields (without the token frame).
Fst addressFields();
// Those fields read aloud.
Fst readAddressFields(const SpokenMarks& marks);

}  // namespace textnorm::grammars::electronic
