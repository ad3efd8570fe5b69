/*
 * Finds and edits header fields by linear scan over a list that keeps insertion order, with one
 * name comparison shared by lookup and removal.
 */
#include "platform/HttpMessage.hpp"

#include <algorithm>

namespace platform {

bool HttpHeaders::namesEqual(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // Folds only ASCII letters, so the result does not depend on the locale.
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

std::optional<std::string> HttpHeaders::value(std::string_view name) const {
    for (const auto& [fieldName, fieldValue] : fields_) {
        if (namesEqual(fieldName, name)) return fieldValue;
    }
    return std::nullopt;
}

void HttpHeaders::set(std::string_view name, std::string_view value) {
    // Clearing first collapses duplicates into one field, which moves to the end of the list.
    remove(name);
    add(name, value);
}

void HttpHeaders::remove(std::string_view name) {
    std::erase_if(fields_, [&](const Field& field) { return namesEqual(field.first, name); });
}

}  // namespace platform
