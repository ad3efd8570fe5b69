#pragma once
// A feature provider over a map of named values, fixed at construction. Immutable, so it may
// be read from any number of threads.

#include <initializer_list>
#include <map>
#include <string>

#include "coreml/MLFeatureProvider.hpp"

namespace coreml {

class MLDictionaryFeatureProvider : public MLFeatureProvider {
public:
    using Dictionary = std::map<std::string, MLFeatureValue, std::less<>>;

    MLDictionaryFeatureProvider() = default;
    explicit MLDictionaryFeatureProvider(Dictionary dictionary) : dictionary_(std::move(dictionary)) {}
    MLDictionaryFeatureProvider(std::initializer_list<Dictionary::value_type> values) : dictionary_(values) {}

    std::set<std::string> featureNames() const override;
    std::optional<MLFeatureValue> featureValue(const std::string& name) const override;

    const Dictionary& dictionary() const { return dictionary_; }

private:
    Dictionary dictionary_;
};

}  // namespace coreml
