#pragma once
// The name other parts use for the diarizer's audio checks. It holds no checks yet: the
// diarizer that will validate its audio is not part of the library yet.

namespace sonwright {

struct AudioValidation {};

}  // namespace sonwright
