/*
 * Ties a compiled model bundle to the lifetime of the temporary folder around it. Compiling
 * creates the folder and hands it to an object whose destructor deletes it; moving passes that
 * duty on. An empty folder path marks an object that owns nothing.
 */
#include "sonwright/shared/CompiledPackage.hpp"

#include <system_error>

#include "coreml/MLModel.hpp"
#include "platform/TemporaryFile.hpp"

namespace sonwright {

CompiledPackage CompiledPackage::compile(const std::filesystem::path& package) {
    auto folder = platform::TemporaryFile::createPrivateDirectory();
    // Until the object is constructed no destructor covers the folder, so a failure has to delete
    // it here.
    try {
        auto bundle = coreml::MLModel::compileModel(package, folder);
        return CompiledPackage(std::move(folder), std::move(bundle));
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        throw;
    }
}

std::shared_ptr<coreml::MLModel> CompiledPackage::load(const std::filesystem::path& package,
                                                       const coreml::MLModelConfiguration& configuration) {
    const auto compiled = compile(package);
    return coreml::MLModel::load(compiled.bundle(), configuration);
}

CompiledPackage::CompiledPackage(CompiledPackage&& other) noexcept
    : folder_(std::move(other.folder_)), bundle_(std::move(other.bundle_)) {
    // A moved-from path has an unspecified value; clearing it keeps the other destructor from
    // deleting the folder now owned here.
    other.folder_.clear();
    other.bundle_.clear();
}

CompiledPackage& CompiledPackage::operator=(CompiledPackage&& other) noexcept {
    if (this != &other) {
        // The folder held so far must go before its path is overwritten.
        remove();
        folder_ = std::move(other.folder_);
        bundle_ = std::move(other.bundle_);
        other.folder_.clear();
        other.bundle_.clear();
    }
    return *this;
}

CompiledPackage::~CompiledPackage() { remove(); }

void CompiledPackage::remove() noexcept {
    if (folder_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    folder_.clear();
}

}  // namespace sonwright
