#include "bin/core/core_main.h"

namespace quorvane::core {

int core_entry(int, char**) { return 0; }

}  // namespace quorvane::core
