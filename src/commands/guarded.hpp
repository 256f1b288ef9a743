// The desktop's guarded values are the core library's.
#pragma once
#include "util/guarded.hpp"

namespace tw::app {
using tw::Guarded;
using tw::kPoisonedLock;
}  // namespace tw::app
