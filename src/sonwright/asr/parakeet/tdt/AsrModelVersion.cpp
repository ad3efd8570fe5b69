/*
 * Maps each model edition to the fixed numbers and names that the loading and decoding code
 * depends on. The switches have no default branch, so a value outside the enumerators falls
 * through to the v3 answer after them. The comparisons give a newly added edition the two-layer,
 * 1024-wide, separate-encoder answers without notice. A new edition therefore has to be checked
 * against every function here.
 */
#include "sonwright/asr/parakeet/tdt/AsrModelVersion.hpp"

namespace sonwright {

bool AsrModelVersions::isV3Family(AsrModelVersion version) {
    return version == AsrModelVersion::v3 || version == AsrModelVersion::vantor || version == AsrModelVersion::kelmar;
}

std::int64_t AsrModelVersions::decoderLayers(AsrModelVersion version) {
    return version == AsrModelVersion::tdtCtc110m ? 1 : 2;
}

std::int64_t AsrModelVersions::blankId(AsrModelVersion version) {
    switch (version) {
        case AsrModelVersion::v2:
        case AsrModelVersion::tdtCtc110m: return 1024;
        case AsrModelVersion::v3:
        case AsrModelVersion::vantor:
        case AsrModelVersion::kelmar: return 8192;
        case AsrModelVersion::tdtJa: return 3072;
    }
    return 8192;
}

std::int64_t AsrModelVersions::encoderHiddenSize(AsrModelVersion version) {
    return version == AsrModelVersion::tdtCtc110m ? 512 : 1024;
}

bool AsrModelVersions::hasFusedEncoder(AsrModelVersion version) { return version == AsrModelVersion::tdtCtc110m; }

std::string_view AsrModelVersions::caseName(AsrModelVersion version) {
    switch (version) {
        case AsrModelVersion::v2: return "v2";
        case AsrModelVersion::v3: return "v3";
        case AsrModelVersion::vantor: return "vantor";
        case AsrModelVersion::kelmar: return "kelmar";
        case AsrModelVersion::tdtCtc110m: return "tdtCtc110m";
        case AsrModelVersion::tdtJa: return "tdtJa";
    }
    return "v3";
}

}  // namespace sonwright
