#pragma once
// The log capture moved to the shared test fixtures; this keeps older includes building.
#include "support/LogCapture.hpp"
