#pragma once
// The strict safetensors reader of the Chatterbox tables and voices (internal to the family):
//   bytes 0–7      N, the header length (signed 64-bit, little-endian)
//   bytes 8…8+N−1  a JSON object: tensor name → {"dtype", "shape", "data_offsets"}, and an
//                  optional "__metadata__" member, skipped whatever it holds
//   from 8 + N     the data region; "data_offsets" [begin, end] count from its start.
// The whole file is read into memory once; every tensor is checked when the file is opened
// (integer shapes ≥ 0, 0 ≤ begin ≤ end ≤ data size), its dtype only when it is read.
// Failures are ChatterboxError malformedAsset naming the file or tensor; a file that cannot
// be read fails with std::filesystem::filesystem_error and a header that is not JSON with
// nlohmann::json::parse_error, unwrapped. Immutable once opened.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "sonwright/tts/chatterbox/ChatterboxTables.hpp"
#include "sonwright/tts/shared/FileBytes.hpp"

namespace sonwright {

class SafetensorsFile {
public:
    struct Entry {
        std::string dtype;  // as written; not checked until read
        std::vector<std::int64_t> shape;
        std::int64_t begin = 0;  // byte range in the data region, begin ≤ end
        std::int64_t end = 0;
    };

    explicit SafetensorsFile(const std::filesystem::path& url);

    // Throws malformedAsset "missing tensor '<name>'" when the header has no such tensor.
    const Entry& entry(const std::string& name) const;
    // "F32" copied, "F16" widened exactly; any other dtype is refused.
    std::vector<float> floatValues(const std::string& name) const;
    // "I32" only.
    std::vector<std::int32_t> int32Values(const std::string& name) const;
    // cols = the last dimension (1 for a scalar), rows = the product of the others.
    ChatterboxTables::Table table(const std::string& name) const;

    std::int64_t dataStart() const { return dataStart_; }
    const std::map<std::string, Entry>& entries() const { return entries_; }

private:
    const std::byte* bytesOf(const Entry& entry) const { return file_.data.get() + dataStart_ + entry.begin; }

    FileBytes file_;
    std::map<std::string, Entry> entries_;
    std::int64_t dataStart_ = 8;
};

}  // namespace sonwright
