#pragma once
// One DEFLATE stream inflated whole, for the English front end's lexicon (raw) and the
// dictionary the build reads it from (gzip).

#include <optional>
#include <string>
#include <string_view>

namespace sonwright {

enum class DeflateWrapping { raw, gzip };

// The whole stream inflated, or nullopt when it is damaged or ends early; then `fault` holds
// zlib's description, or stays empty when the stream simply ends early.
std::optional<std::string> inflateWhole(std::string_view compressed, DeflateWrapping wrapping, std::string& fault);

}  // namespace sonwright
