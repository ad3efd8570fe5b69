#include "sonwright/diarizer/clustering/SpeakerIds.hpp"

#include <algorithm>
#include <charconv>

namespace sonwright {

std::optional<std::int64_t> SpeakerIds::numericValue(std::string_view id) {
    // One optional sign, then digits only. from_chars takes a minus sign but not a plus sign.
    const bool plus = !id.empty() && id.front() == '+';
    if (plus) id.remove_prefix(1);
    const std::string_view digits = !plus && !id.empty() && id.front() == '-' ? id.substr(1) : id;
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), value);
    if (error != std::errc() || end != id.data() + id.size()) return std::nullopt;
    return value;
}

}  // namespace sonwright
