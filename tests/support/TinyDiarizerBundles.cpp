#include "support/TinyDiarizerBundles.hpp"

#include <cstdint>
#include <vector>

#include "support/BundleWriter.hpp"

namespace testsupport {

namespace {

std::vector<double> ramp(int count) {
    std::vector<double> values(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) values[static_cast<std::size_t>(i)] = i;
    return values;
}

}  // namespace

std::filesystem::path TinyDiarizerBundles::writeSegmentation(const std::filesystem::path& folder,
                                                             const std::string& name) {
    BundleWriter writer;
    writer.addWeight("classes", "fp32", {1, 1, 7}, ramp(7));
    writer.input("audio", "Float32", {1, 1, 160000}).output("segments", "Float32", {1, 589, 7});
    writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, 1, 160000]> audio) {
            tensor<fp32, [1, 1, 159030]> head = slice_by_index(begin = tensor<int32, [3]>([0, 0, 0]), end = tensor<int32, [3]>([1, 1, 159030]), x = audio)[name = string("head")];
            tensor<fp32, [1, 589, 270]> blocks = reshape(shape = tensor<int32, [3]>([1, 589, 270]), x = head)[name = string("blocks")];
            tensor<fp32, [1, 589, 270]> magnitude = abs(x = blocks)[name = string("magnitude")];
            tensor<fp32, [1, 589, 1]> level = reduce_mean(axes = tensor<int32, [1]>([2]), keep_dims = bool(true), x = magnitude)[name = string("level")];
            tensor<fp32, [1, 589, 1]> band = mul(x = level, y = fp32(5))[name = string("band")];
            tensor<fp32, [1, 1, 7]> classes = const()[name = string("classes"), val = ${classes}];
            tensor<fp32, [1, 589, 7]> offset = sub(x = band, y = classes)[name = string("offset")];
            tensor<fp32, [1, 589, 7]> distance = abs(x = offset)[name = string("distance")];
            tensor<fp32, [1, 589, 7]> segments = mul(x = distance, y = fp32(-1))[name = string("segments")];
    } -> (segments);
}
)");
    std::filesystem::create_directories(folder);
    return writer.write(folder, name);
}

std::filesystem::path TinyDiarizerBundles::writeEmbedding(const std::filesystem::path& folder, const std::string& name) {
    BundleWriter writer;
    writer.addWeight("positions", "fp32", {1, 256}, ramp(256));
    writer.input("waveform", "Float32", {3, 160000})
        .input("mask", "Float32", {3, 589})
        .output("embedding", "Float32", {3, 256});
    writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [3, 160000]> waveform, tensor<fp32, [3, 589]> mask) {
            tensor<fp32, [3, 159030]> head = slice_by_index(begin = tensor<int32, [2]>([0, 0]), end = tensor<int32, [2]>([3, 159030]), x = waveform)[name = string("head")];
            tensor<fp32, [3, 589, 270]> blocks = reshape(shape = tensor<int32, [3]>([3, 589, 270]), x = head)[name = string("blocks")];
            tensor<fp32, [3, 589, 270]> magnitude = abs(x = blocks)[name = string("magnitude")];
            tensor<fp32, [3, 589]> level = reduce_mean(axes = tensor<int32, [1]>([2]), keep_dims = bool(false), x = magnitude)[name = string("level")];
            tensor<fp32, [3, 589]> weighted = mul(x = level, y = mask)[name = string("weighted")];
            tensor<fp32, [3, 1]> total = reduce_sum(axes = tensor<int32, [1]>([1]), keep_dims = bool(true), x = weighted)[name = string("total")];
            tensor<fp32, [3, 1]> count = reduce_sum(axes = tensor<int32, [1]>([1]), keep_dims = bool(true), x = mask)[name = string("count")];
            tensor<fp32, [3, 1]> divisor = maximum(x = count, y = fp32(1))[name = string("divisor")];
            tensor<fp32, [3, 1]> mean = real_div(x = total, y = divisor)[name = string("mean")];
            tensor<fp32, [3, 1]> scaled = mul(x = mean, y = fp32(5))[name = string("scaled")];
            tensor<fp32, [3, 1]> band = round(x = scaled)[name = string("band")];
            tensor<fp32, [1, 256]> positions = const()[name = string("positions"), val = ${positions}];
            tensor<fp32, [3, 256]> offset = sub(x = positions, y = band)[name = string("offset")];
            tensor<fp32, [3, 256]> distance = abs(x = offset)[name = string("distance")];
            tensor<fp32, [3, 256]> closeness = sub(x = fp32(1), y = distance)[name = string("closeness")];
            tensor<fp32, [3, 256]> tent = relu(x = closeness)[name = string("tent")];
            tensor<fp32, [3, 256]> embedding = mul(x = tent, y = fp32(10))[name = string("embedding")];
    } -> (embedding);
}
)");
    std::filesystem::create_directories(folder);
    return writer.write(folder, name);
}

}  // namespace testsupport
