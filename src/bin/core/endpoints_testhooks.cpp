// Linked only into Quorvane-core-testhooks: local endpoints for end-to-end tests.
#include "bin/core/endpoints.h"

namespace quorvane::core {

bool test_hooks_enabled() { return true; }

}  // namespace quorvane::core
