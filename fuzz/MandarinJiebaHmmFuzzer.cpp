// Feeds arbitrary bytes to the Mandarin segmentation-table reader: the first two bytes give the
// sizes of the start and transition images (so that the right sizes are reached), the rest is
// cut into the three images. Accepted tables are encoded again and segment a short text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "sonwright/tts/kokoro/g2p/mandarin/MandarinJiebaHmm.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const auto bytes = std::as_bytes(std::span(data + 2, size - 2));
    const std::size_t startSize = std::min<std::size_t>(data[0] % 32, bytes.size());
    const std::size_t transSize = std::min<std::size_t>(data[1] % 128, bytes.size() - startSize);
    try {
        sonwright::MandarinJiebaHmmTables tables(bytes.subspan(0, startSize), bytes.subspan(startSize, transSize),
                                                 bytes.subspan(startSize + transSize));
        const auto images = tables.encoded();
        const sonwright::MandarinJiebaHmm hmm(std::move(tables));
        volatile std::size_t sink = images.emit.size() + hmm.segment("今天天气很好e\xCC\x81x").size();
        (void)sink;
    } catch (const sonwright::MandarinJiebaHmmTables::LoadError&) {
    }
    return 0;
}
