// Kept for the suites that include the engine tests' JSON helpers by this name; they are in
// engine/test_support.h.
#pragma once

#include "engine/test_support.h"
