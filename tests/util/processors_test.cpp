#include "util/processors.h"

#include <pthread.h>
#include <sched.h>

#include <thread>

#include <gtest/gtest.h>

namespace quorvane::util {
namespace {

// A thread held to one CPU counts one, however many the machine has.
TEST(UsableProcessors, CountsTheAffinityMaskNotTheMachine) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int first = 0;
    while (!CPU_ISSET(first, &allowed)) ++first;

    std::size_t counted = 0;
    std::thread pinned([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (::pthread_setaffinity_np(::pthread_self(), sizeof one, &one) == 0) counted = usable_processors();
    });
    pinned.join();
    EXPECT_EQ(counted, 1u);
}

}  // namespace
}  // namespace quorvane::util
