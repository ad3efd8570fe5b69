#pragma once
// Checks of audio handed to the diarizer. Stateless; the checks themselves live with the
// diarizer that uses them.

namespace sonwright {

struct AudioValidation {};

}  // namespace sonwright
