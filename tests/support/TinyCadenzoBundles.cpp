/*
 * Writes miniature Cadenzo encoder and synthesizer bundles whose outputs follow from the masks and
 * the latent by plain arithmetic. Tensor shapes are fixed when the program text is built, so each
 * frame count needs its own synthesizer. The encoder and the synthesizers must be written with the
 * same channel count for a latent of one to fit the other.
 */
#include "support/TinyCadenzoBundles.hpp"

#include <string>

#include "support/BundleWriter.hpp"

namespace testsupport {

namespace fs = std::filesystem;

void TinyCadenzoBundles::writeEncoder(const fs::path& folder, std::int64_t channels) {
    const auto c = std::to_string(channels);
    const std::string latent = "tensor<fp32, [1, " + c + ", 512]>";
    BundleWriter writer;
    writer.input("tokens", "Int32", {1, 512})
        .input("x_mask", "Float32", {1, 1, 512})
        .output("m_p", "Float32", {1, channels, 512})
        .output("logs_p", "Float32", {1, channels, 512})
        .output("logw", "Float32", {1, 1, 512});
    // The token ids are not read; durations come from the mask alone. e^0.6931 is about 1.9999,
    // just under 2, so rounding up gives 2 frames while truncating would give 1. Multiplying by 0
    // before adding -2 makes logs_p independent of the mask.
    writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<int32, [1, 512]> tokens, tensor<fp32, [1, 1, 512]> x_mask) {
            )" + latent + R"( spread = tile(reps = tensor<int32, [3]>([1, )" + c + R"(, 1]), x = x_mask)[name = string("spread")];
            )" + latent + R"( m_p = mul(x = spread, y = fp32(0.1))[name = string("m_p")];
            )" + latent + R"( none = mul(x = spread, y = fp32(0))[name = string("none")];
            )" + latent + R"( logs_p = add(x = none, y = fp32(-2))[name = string("logs_p")];
            tensor<fp32, [1, 1, 512]> logw = mul(x = x_mask, y = fp32(0.6931))[name = string("logw")];
    } -> (m_p, logs_p, logw);
}
)");
    fs::create_directories(folder);
    writer.write(folder, "encoder");
}

void TinyCadenzoBundles::writeSynthesizer(const fs::path& folder, std::int64_t channels, std::int64_t frames) {
    const auto c = std::to_string(channels);
    const auto b = std::to_string(frames);
    BundleWriter writer;
    writer.input("z_p", "Float32", {1, channels, frames})
        .input("y_mask", "Float32", {1, 1, frames})
        .output("audio", "Float32", {1, frames * 256});
    // The transpose puts a frame's 256 copies next to each other before flattening; without it the
    // whole frame sequence would repeat 256 times. Frame 3 therefore fills samples 768 to 1,023.
    writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, )" + c + ", " + b + R"(]> z_p, tensor<fp32, [1, 1, )" + b + R"(]> y_mask) {
            tensor<fp32, [1, 1, )" + b + R"(]> level = reduce_mean(axes = tensor<int32, [1]>([1]), keep_dims = bool(true), x = z_p)[name = string("level")];
            tensor<fp32, [1, 1, )" + b + R"(]> voiced = mul(x = level, y = y_mask)[name = string("voiced")];
            tensor<fp32, [1, 256, )" + b + R"(]> spread = tile(reps = tensor<int32, [3]>([1, 256, 1]), x = voiced)[name = string("spread")];
            tensor<fp32, [1, )" + b + R"(, 256]> ordered = transpose(perm = tensor<int32, [3]>([0, 2, 1]), x = spread)[name = string("ordered")];
            tensor<fp32, [1, )" + std::to_string(frames * 256) + R"(]> audio = reshape(shape = tensor<int32, [2]>([1, -1]), x = ordered)[name = string("audio")];
    } -> (audio);
}
)");
    fs::create_directories(folder);
    // The frame count is part of the name, so the sizes can share a folder.
    writer.write(folder, "synthesizer_f" + b);
}

void TinyCadenzoBundles::writeRepository(const fs::path& folder, std::int64_t channels) {
    writeEncoder(folder, channels);
    for (const int frames : {256, 384, 512, 640, 768, 896, 1024, 2048}) writeSynthesizer(folder, channels, frames);
}

}  // namespace testsupport
