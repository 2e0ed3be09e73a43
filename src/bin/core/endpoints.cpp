#include "bin/core/endpoints.h"

namespace quorvane::core {

bool test_hooks_enabled() { return false; }

}  // namespace quorvane::core
