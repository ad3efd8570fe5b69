#pragma once
// Looking inside a multilingual recogniser in its tests.

#include <vector>

#include "coreml/MLMultiArray.hpp"
#include "sonwright/asr/nemotron/NemotronMultilingualManagerFields.hpp"

namespace sonwright::testing_inspection {

inline StreamingNemotronMultilingualAsrManager::Fields& fieldsOf(StreamingNemotronMultilingualAsrManager& manager) {
    return NemotronMultilingualManagerAccess::fields(manager);
}

// The elements of a float32 array in index order.
inline std::vector<float> floats(const coreml::MLMultiArray& array) {
    std::vector<float> values;
    for (std::int64_t i = 0; i < array.count(); ++i) values.push_back(array.dataAs<float>()[array.storageOffset(i)]);
    return values;
}

}  // namespace sonwright::testing_inspection
