// Feeds arbitrary bytes to the weight blob reader: the header, every record reachable by
// walking the file, and decoding each record's data.

#include <cstddef>
#include <cstdint>
#include <span>

#include "coreml/mil/ConstantDecoder.hpp"
#include "coreml/mil/MilError.hpp"
#include "coreml/mil/WeightBlobFile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto file = coreml::WeightBlobFile::fromBytes(std::as_bytes(std::span(data, size)), "fuzz.bin");
        std::vector<std::uint64_t> offsets;
        try {
            offsets = file->recordOffsets();
        } catch (const coreml::MilError&) {
        }
        offsets.push_back(64);
        for (std::uint64_t offset : offsets) {
            try {
                const coreml::BlobRecord record = file->record(offset);
                coreml::TypeSpec type;
                type.elementType = record.type;
                type.dims = {static_cast<std::int64_t>(record.elementCount)};
                coreml::decodeBlob(record, type, "fuzz");
            } catch (const coreml::MilError&) {
            }
        }
    } catch (const coreml::MilError&) {
    }
    return 0;
}
