#pragma once
// Fuses runs of element-wise operations into single steps, once at load.
//
// A run is a sequence of top-level steps (arithmetic, activations, sine and the like) whose
// results all have one static shape of 16k elements or more, each reading values of the run, constants, or tensors
// computed before that broadcast to the shape (a per-channel scale [1, C, 1], a row [1, 1, T]).
// Steps in between that read nothing of the run move before it. The fused step computes the
// whole run in one pass: rows of the result in chunks that stay in the first-level cache,
// every operation applied to a chunk before the next chunk is read, so that a chain like
// instance norm's affine and a snake activation (x + sin²(αx)/α) costs one read of its input
// and one write of its result instead of one of each per operation. Values of the run that
// something else reads are written out too. Results are those of the operations' own kernels,
// bit for bit.

#include "coreml/mil/Plan.hpp"

namespace coreml {

// Returns how many steps were fused away.
int fuseElementwise(ProgramModel::Plan& plan);

}  // namespace coreml
