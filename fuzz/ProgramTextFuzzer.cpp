// Feeds arbitrary bytes to the program text parser and decodes every inline literal it finds.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "coreml/mil/ConstantDecoder.hpp"
#include "coreml/mil/MilError.hpp"
#include "coreml/mil/ProgramParser.hpp"

namespace {

void decodeAll(const coreml::Block& block) {
    for (const coreml::Operation& op : block.operations) {
        for (const auto& [key, value] : op.attributes) {
            // Keep literal sizes small: decoding allocates the declared element count.
            std::int64_t count = 1;
            for (std::int64_t d : value.type.dims) count *= d < 0 ? 1 : std::min<std::int64_t>(d, 1 << 16);
            if (count > (1 << 16)) continue;
            try {
                coreml::decodeLiteral(value, nullptr, key);
            } catch (const coreml::MilError&) {
            }
        }
        for (const coreml::Block& nested : op.blocks) decodeAll(nested);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const coreml::Program program =
            coreml::parseProgram(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.mil");
        for (const coreml::Function& fn : program.functions) decodeAll(fn.body);
    } catch (const coreml::MilError&) {
    }
    return 0;
}
