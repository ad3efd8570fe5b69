/*
 * Writes a small text-to-speech model repository to disk and, separately, compresses text into a
 * raw stream. The models are program texts assembled from string pieces: one helper turns a list
 * of features and a program body into a compiled bundle, and it runs for the encoder, the decoder
 * and two vocoder sizes. Two plain text files then go beside the bundle folders.
 */
#include "support/TinyQuorTtsBundles.hpp"

#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "support/BundleWriter.hpp"

namespace testsupport {
namespace {

// The program texts spell these sizes out as 1024 and 100, so a change here needs the same change
// there.
constexpr std::int64_t canvas = 1'024;
constexpr std::int64_t dim = 100;

// The shape is stated twice: `shape` goes into the bundle's description and `mil` into the
// program's signature, so the two must agree. An output leaves `mil` empty, because the program's
// return list holds only names.
struct BundleWriterFeature {
    std::string name;
    std::string dataType;
    std::vector<std::int64_t> shape;
    std::string mil;  // the type in the program's signature
};

}  // namespace

void TinyQuorTtsBundles::writeRepository(const std::filesystem::path& repo, const std::string& tokens) {
    const auto write = [](const std::filesystem::path& folder, const std::string& name,
                          const std::vector<BundleWriterFeature>& inputs, const BundleWriterFeature& output,
                          const std::string& body) {
        BundleWriter writer;
        std::string signature;
        for (const auto& input : inputs) {
            writer.input(input.name, input.dataType, input.shape);
            if (!signature.empty()) signature += ", ";
            signature += input.mil + " " + input.name;
        }
        writer.output(output.name, output.dataType, output.shape);
        // The body must define a value called `output.name`, since the closing return list refers
        // to it.
        writer.program("program(1.0)\n{\n    func main<ios17>(" + signature + ") {\n" + body + "    } -> (" +
                       output.name + ");\n}\n");
        std::filesystem::create_directories(folder);
        writer.write(folder, name);
    };
    const BundleWriterFeature canvasFeature = {"", "Float32", {1, canvas, dim}, "tensor<fp32, [1, 1024, 100]>"};
    const auto named = [](BundleWriterFeature feature, std::string name) {
        feature.name = std::move(name);
        return feature;
    };
    write(repo / "gpu", "TextEncoder",
          {{"padding_mask", "Float32", {1, 256}, "tensor<fp32, [1, 256]>"},
           {"tokens", "Int32", {1, 256}, "tensor<int32, [1, 256]>"}},
          {"token_embeds", "Float32", {1, 256, dim}, ""},
          R"(        tensor<fp32, [1, 256]> ids = cast(dtype = string("fp32"), x = tokens)[name = string("ids")];
        tensor<fp32, [1, 256]> kept = sub(x = ids, y = padding_mask)[name = string("kept")];
        tensor<fp32, [1, 256, 1]> column = reshape(shape = tensor<int32, [3]>([1, 256, 1]), x = kept)[name = string("column")];
        tensor<fp32, [1, 256, 100]> rows = tile(reps = tensor<int32, [3]>([1, 1, 100]), x = column)[name = string("rows")];
        tensor<fp32, [1, 256, 100]> token_embeds = mul(x = rows, y = fp32(0.01))[name = string("token_embeds")];
)");
    // One step of 1 − t along v lands on the text condition: with x = 0, condition 2 and t = 0.5,
    // v is 4 and 0.5 × 4 gives 2. t must stay below 1, where the divisor reaches zero.
    write(repo / "gpu", "FmDecoder",
          {{"t", "Float32", {1}, "tensor<fp32, [1]>"}, named(canvasFeature, "x"),
           named(canvasFeature, "text_condition"), named(canvasFeature, "speech_condition"),
           {"guidance_scale", "Float32", {1}, "tensor<fp32, [1]>"},
           {"padding_mask", "Float32", {1, canvas}, "tensor<fp32, [1, 1024]>"}},
          named(canvasFeature, "v"),
          R"(        tensor<fp32, [1, 1024, 100]> gap = sub(x = text_condition, y = x)[name = string("gap")];
        tensor<fp32, [1]> left = sub(x = fp32(1), y = t)[name = string("left")];
        tensor<fp32, [1, 1024, 100]> v = real_div(x = gap, y = left)[name = string("v")];
)");
    for (const std::int64_t bucket : {282, 555}) {
        const std::string k = std::to_string(bucket);
        write(repo / "vocoder", "Vocoder" + k, {{"mel", "Float32", {1, dim, bucket}, "tensor<fp32, [1, 100, " + k + "]>"}},
              {"audio", "Float32", {1, 1, bucket * 512}, ""},
              "        tensor<fp32, [1, 1, " + k + R"(]> level = reduce_mean(axes = tensor<int32, [1]>([1]), keep_dims = bool(true), x = mel)[name = string("level")];
        tensor<fp32, [1, 1, )" + std::to_string(bucket * 512) + R"(]> long = tile(reps = tensor<int32, [3]>([1, 1, 512]), x = level)[name = string("long")];
        tensor<fp32, [1, 1, )" + std::to_string(bucket * 512) + R"(]> audio = mul(x = long, y = fp32(0.01))[name = string("audio")];
)");
    }
    // These streams create no folders; `repo` exists by now because the bundles above made its
    // subfolders. Binary mode keeps line ends as given.
    std::ofstream(repo / "tokens.txt", std::ios::binary) << tokens;
    std::ofstream(repo / "config.json", std::ios::binary) << "{}";
}

std::string TinyQuorTtsBundles::deflateRaw(const std::string& text) {
    z_stream stream{};
    // Negative window bits select raw DEFLATE with a 32 KiB window.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("cannot start the compressor");
    }
    // The bound covers the worst case, so a single call with Z_FINISH can complete the stream.
    std::string output(deflateBound(&stream, text.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(output.data());
    stream.avail_out = static_cast<uInt>(output.size());
    const int status = deflate(&stream, Z_FINISH);
    // `total_out` trims the buffer to the bytes produced. The compressor is released before the
    // status check, so the throwing path frees it too.
    output.resize(stream.total_out);
    deflateEnd(&stream);
    if (status != Z_STREAM_END) throw std::runtime_error("cannot compress");
    return output;
}

}  // namespace testsupport
