#pragma once
// Random identifiers in the 36-character text form 8-4-4-4-12 of hexadecimal digits.
// Stateless; any thread.

#include <string>
#include <string_view>

namespace tamberlo {

class Uuid {
public:
    // A fresh random (version 4) UUID in upper case, e.g. "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
    static std::string random();
    // True for the 36-character form with hyphens in their places and hexadecimal digits of
    // either case elsewhere.
    static bool isValid(std::string_view text);
};

}  // namespace tamberlo
