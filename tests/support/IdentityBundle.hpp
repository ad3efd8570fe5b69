#pragma once
// A compiled bundle that stands in for any model where only loading matters: an
// identity over Float32 [1, 4], written in the real format and run by the real runtime.

#include <filesystem>
#include <string>
#include <string_view>

#include "support/BundleWriter.hpp"

namespace testsupport {

// Writes `folder`/`bundleName` ("X.mlmodelc").
inline void writeIdentityBundle(const std::filesystem::path& folder, std::string_view bundleName) {
    BundleWriter writer;
    writer.input({.name = "x", .dataType = "Float32", .shape = {1, 4}}).output("y", "Float32", {1, 4});
    writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, 4]> x) {
            tensor<fp32, [1, 4]> y = identity(x = x)[name = string("y")];
        } -> (y);
}
)");
    std::string name(bundleName);
    name.resize(name.size() - std::string_view(".mlmodelc").size());
    std::filesystem::create_directories(folder);
    writer.write(folder, name);
}

}  // namespace testsupport
