#pragma once
// Which service endpoints the core talks to. The shipped program uses the built-in
// ones; the test-hooks build reads local endpoints from its environment.

namespace quorvane::core {

// True only in the test-hooks build.
bool test_hooks_enabled();

}  // namespace quorvane::core
