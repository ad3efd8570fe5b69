#pragma once
// Pieces of program text for the tiny models that tests write (BundleWriter, PackageWriter):
//
//     line(tensor("fp32", {1, 4}), "y", "add", "x = x, y = fp32(1)")
//     → "            tensor<fp32, [1, 4]> y = add(x = x, y = fp32(1))[name = string("y")];\n"

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport::miltext {

inline std::string n(std::int64_t value) { return std::to_string(value); }

// "[1, 2, 3]"
inline std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + n(shape[i]);
    return text + "]";
}

// "tensor<fp32, [1, 2]>"
inline std::string tensor(const std::string& type, const std::vector<std::int64_t>& shape) {
    return "tensor<" + type + ", " + shapeText(shape) + ">";
}

// An int32 vector literal: "tensor<int32, [2]>([1, 2])".
inline std::string ints(const std::vector<std::int64_t>& values) {
    return "tensor<int32, [" + n(static_cast<std::int64_t>(values.size())) + "]>(" + shapeText(values) + ")";
}

// "<type> <name> = <op>(<arguments>)[name = string("<name>")];"
inline std::string line(const std::string& type, const std::string& name, const std::string& op,
                        const std::string& arguments) {
    return "            " + type + " " + name + " = " + op + "(" + arguments + ")[name = string(\"" + name + "\")];\n";
}

}  // namespace testsupport::miltext
