#pragma once
// The processors this process may run on: the CPUs of the calling thread's
// affinity mask (taskset, cgroup cpusets), not every CPU of the machine, which
// std::thread::hardware_concurrency() counts. Any thread; never fails.

#include <cstddef>

namespace quorvane::util {

// At least 1. Falls back to the machine's count when the mask cannot be read.
std::size_t usable_processors();

}  // namespace quorvane::util
