#pragma once
// ASCII-only case mapping for identifiers that are ASCII by definition (language codes, model
// variant names); other bytes stay as they are, whatever the process locale.

#include <string>

namespace sonwright {

inline std::string asciiLowercased(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

inline std::string asciiUppercased(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

}  // namespace sonwright
