#pragma once
// A model package compiled into a private temporary folder of its own, removed with the
// object. Load the bundle while the object lives: the runtime maps what it needs, so the
// loaded model stays usable once the folder is gone.
//
//     auto model = CompiledPackage::load(folder / "Scorer.mlpackage", configuration);
//
// The folder is a fresh UUID folder below the temporary folder, readable by this user only,
// so nothing another user of the machine prepared is ever read back, and nothing compiled is
// left behind for the system to clean. Move-only; any thread.

#include <filesystem>
#include <memory>

#include "coreml/MLModelConfiguration.hpp"

namespace coreml {
class MLModel;
}  // namespace coreml

namespace sonwright {

class CompiledPackage {
public:
    // Compiles `package` (an "X.mlpackage"). Throws what MLModel::compileModel throws
    // (MLModelError, filesystem errors) and std::system_error when the private folder cannot
    // be made; nothing is left on disk then.
    static CompiledPackage compile(const std::filesystem::path& package);
    // Compiles `package` and loads it with `configuration`; the compiled bundle is removed
    // before returning, whether loading succeeded or not. Throws the compiler's and loader's
    // errors unchanged.
    static std::shared_ptr<coreml::MLModel> load(const std::filesystem::path& package,
                                                 const coreml::MLModelConfiguration& configuration);

    CompiledPackage(CompiledPackage&& other) noexcept;
    CompiledPackage& operator=(CompiledPackage&& other) noexcept;
    CompiledPackage(const CompiledPackage&) = delete;
    CompiledPackage& operator=(const CompiledPackage&) = delete;
    ~CompiledPackage();

    // The compiled bundle ("X.mlmodelc") inside the private folder.
    const std::filesystem::path& bundle() const { return bundle_; }
    // The private folder that holds it.
    const std::filesystem::path& folder() const { return folder_; }

private:
    CompiledPackage(std::filesystem::path folder, std::filesystem::path bundle)
        : folder_(std::move(folder)), bundle_(std::move(bundle)) {}
    void remove() noexcept;

    std::filesystem::path folder_;
    std::filesystem::path bundle_;
};

}  // namespace sonwright
