#pragma once
// Spoken e-mail addresses, web addresses and domain names: «john dot smith at example dot
// com» becomes «john.smith@example.com», «h t t p s colon slash slash example dot com slash
// docs» «https://example.com/docs», «w w w dot example dot com» «www.example.com». Words
// keep the letter case they were typed in («Example dot Com» gives «Example.Com»); what
// follows the address (from a word such as "is" on) is kept after it. Pure functions over
// tables built once, safe on any thread.

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::electronic {

// The electronic-address class parser: the written address, or nothing.
std::optional<std::string> parse(std::string_view text);

// The written form of a spoken domain and any path after it, in the letter case of the
// input; whatever follows the address (from the first word that cannot belong to it) comes
// after one space, its words joined by single spaces. Never fails.
std::string parse_domain_part_with_case(std::string_view text);

// Whether one label ends a dictated domain or file name: a top-level domain or a file
// extension («com», «org», «io», «pdf», «txt»), in any ASCII letter case.
bool ends_an_address(std::string_view label);

}  // namespace textnorm::itn::electronic
