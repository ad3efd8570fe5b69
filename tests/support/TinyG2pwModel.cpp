/*
 * Builds a small polyphone model in two forms that answer alike: a bundle written to disk for the
 * runtime, and an in-process model backed by a C++ function. Both look up the input id at the
 * target position and return that id's row of the caller's score table as the logits. The
 * attention mask and token types are declared as inputs but do not affect the result. The width of
 * the output comes from the first row of the table, so the rows need equal lengths.
 */
#include "support/TinyG2pwModel.hpp"

#include "support/BundleWriter.hpp"
#include "support/FunctionModel.hpp"

namespace testsupport {
namespace {

std::string n(std::size_t value) { return std::to_string(value); }

// The default length is 1, while the range lets the second dimension run from 1 to 512. The
// program text in writeBundle declares the same dimension as "?", so the two have to change
// together.
BundleWriter::Feature sequence(const std::string& name) {
    return {.name = name, .dataType = "Int32", .shape = {1, 1}, .shapeRange = {{1, 1}, {1, 512}}};
}

}  // namespace

std::filesystem::path TinyG2pwModel::writeBundle(const std::filesystem::path& dir,
                                                 const std::vector<std::vector<float>>& scoresById, Logits logits) {
    // The rows are laid end to end, so 3 rows of 2 scores become 6 values and the row of id 2 sits
    // at indices 4 and 5. A row of another length would shift the rows after it and break the
    // declared rows × labels shape.
    const auto rows = scoresById.size();
    const auto labels = rows ? scoresById.front().size() : 0;
    std::vector<double> table;
    for (const auto& row : scoresById) table.insert(table.end(), row.begin(), row.end());

    BundleWriter writer;
    writer.addWeight("table", "fp32", {static_cast<std::int64_t>(rows), static_cast<std::int64_t>(labels)}, table);
    writer.input(sequence("input_ids")).input(sequence("attention_mask")).input(sequence("token_type_ids"));
    writer.input("target_position", "Int32", {1});
    // The half-precision branch below spells "logits" out, which agrees with this name because
    // only Logits::missing changes it.
    const std::string name = logits == Logits::missing ? "scores" : "logits";
    const bool half = logits == Logits::float16;
    writer.output(name, half ? "Float16" : "Float32", {1, static_cast<std::int64_t>(labels)});
    const std::string scoresType = "tensor<fp32, [1, " + n(labels) + "]>";
    // Gathering along axis 1 of the [1, n] ids with a one-element position gives a [1, 1] tensor.
    // It is flattened to [1] so that the later gather along axis 0 of the table yields [1, labels]
    // rather than a tensor of higher rank. With ids 0, 2, 1 and position 1, the id is 2 and the
    // output is row 2.
    std::string body = R"(
            tensor<fp32, [)" + n(rows) + ", " + n(labels) + R"(]> table = const()[name = string("table"), val = ${table}];
            tensor<int32, [1, 1]> target_id = gather(axis = int32(1), indices = target_position, x = input_ids)[name = string("target_id")];
            tensor<int32, [1]> flat_id = reshape(shape = tensor<int32, [1]>([1]), x = target_id)[name = string("flat_id")];
)";
    // The table is stored as fp32 in each variant, so half precision needs an intermediate row and
    // a cast. Otherwise the gather writes straight to the output name.
    if (half) {
        body += "            " + scoresType + R"( row = gather(axis = int32(0), indices = flat_id, x = table)[name = string("row")];
            tensor<fp16, [1, )" + n(labels) + R"(]> logits = cast(dtype = string("fp16"), x = row)[name = string("logits")];
)";
    } else {
        body += "            " + scoresType + " " + name + R"( = gather(axis = int32(0), indices = flat_id, x = table)[name = string(")" + name + R"(")];
)";
    }
    writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<int32, [1, ?]> input_ids, tensor<int32, [1, ?]> attention_mask, tensor<int32, [1, ?]> token_type_ids, tensor<int32, [1]> target_position) {)" +
                   body + "    } -> (" + name + ");\n}\n");
    std::filesystem::create_directories(dir);
    return writer.write(dir, "g2pw");
}

std::shared_ptr<coreml::MLModel> TinyG2pwModel::inProcess(std::vector<std::vector<float>> scoresById,
                                                          std::atomic<int>& calls,
                                                          coreml::MLMultiArrayDataType dataType) {
    coreml::MLMultiArrayShapeConstraint ranged;
    ranged.type = coreml::MLMultiArrayShapeConstraint::Type::range;
    ranged.sizeRangeForDimension = {{1, 1}, {1, 512}};
    coreml::MLModelDescription description;
    description.inputs = {arrayFeature("input_ids", {1, 1}, coreml::MLMultiArrayDataType::int32, ranged),
                          arrayFeature("attention_mask", {1, 1}, coreml::MLMultiArrayDataType::int32, ranged),
                          arrayFeature("token_type_ids", {1, 1}, coreml::MLMultiArrayDataType::int32, ranged),
                          arrayFeature("target_position", {1}, coreml::MLMultiArrayDataType::int32)};
    // The width has to be read before the table is moved into the lambda below.
    const auto labels = scoresById.empty() ? 0 : scoresById.front().size();
    description.outputs = {arrayFeature("logits", {1, static_cast<std::int64_t>(labels)}, dataType)};
    // The model owns its scores but holds the counter by reference, so `calls` must outlive the
    // model.
    return makeFunctionModel(description, [scoresById = std::move(scoresById), &calls, dataType](
                                              const coreml::MLFeatureProvider& inputs, coreml::MLState*) {
        // Counted ahead of the lookup, so a prediction that then throws is included.
        ++calls;
        const auto ids = inputs.multiArray("input_ids");
        const auto position = inputs.multiArray("target_position")->value(0).int64Value();
        const auto id = static_cast<std::size_t>(ids->value(position).int64Value());
        // An id past the table throws std::out_of_range here instead of reading beyond it.
        const auto& row = scoresById.at(id);
        return coreml::MLDictionaryFeatureProvider::Dictionary{
            {"logits", coreml::MLFeatureValue(arrayOf({1, static_cast<std::int64_t>(row.size())},
                                                      std::vector<double>(row.begin(), row.end()), dataType))}};
    });
}

}  // namespace testsupport
