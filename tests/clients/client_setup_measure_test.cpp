// What building clients costs: time and resident memory for many
// StreamElements clients (two per relay), feed-session TLS configurations (one
// per connect) and rule-action configurations. Printed, never asserted; run by
// hand in an optimised build:
//   qv_clients_tests --gtest_also_run_disabled_tests --gtest_filter='ClientSetup*'
#include "clients/streamelements.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "clients/tipply_email.h"
#include "net/pins.h"
#include "net/tls.h"

namespace {

using namespace quorvane;
using namespace std::chrono_literals;

// VmRSS of this process in KiB.
long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// Bytes of the heap in use (freed memory that malloc keeps does not count).
double heap_kib() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd) / 1024.0;
}

// Runs `build` `count` times (keeping whatever it returns alive in `keep`) and
// prints the time and resident memory per call.
template <class T>
void measure(const char* label, int count, const std::function<T()>& build) {
    std::vector<T> keep;
    keep.reserve(static_cast<std::size_t>(count));
    const long before = resident_kib();
    const double heap_before = heap_kib();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) keep.push_back(build());
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const long after = resident_kib();
    const double heap = heap_kib() - heap_before;
    std::printf("  %-44s %4d x: %8.1f ms total, %7.3f ms each; heap +%8.0f KiB (%6.1f KiB each); RSS +%6ld KiB\n",
                label, count, ms, ms / count, heap, heap / count, after - before);
}

TEST(ClientSetup, DISABLED_MeasureHundredClients) {
    constexpr int kCount = 100;
    std::printf("process RSS at start: %ld KiB\n", resident_kib());
    const std::function<clients::StreamElementsClient()> streamelements = [] {
        return clients::new_streamelements_client("channel", "token", "alerts@example.com", 10s, 3);
    };
    const std::function<clients::TipplyEmailClient()> lookup = [] {
        return clients::new_tipply_email_client(true, "cf", "auth");
    };
    const std::string feed_host = "x." + net::tipply_pin_host();
    const std::function<net::TlsConfig()> feed = [&] { return net::pinned_client_config(feed_host); };
    const std::function<net::TlsConfig()> rule = [] { return net::standard_client_config(); };
    // The first call of a kind may prepare what later ones share.
    measure("new_streamelements_client, first", 1, streamelements);
    measure("new_streamelements_client (built-in pins)", kCount, streamelements);
    measure("new_tipply_email_client, first", 1, lookup);
    measure("new_tipply_email_client", kCount, lookup);
    measure("pinned_client_config(feed host), first", 1, feed);
    measure("pinned_client_config(feed host) per connect", kCount, feed);
    measure("standard_client_config (rule action), first", 1, rule);
    measure("standard_client_config (rule action)", kCount, rule);
    std::printf("process RSS at end: %ld KiB\n", resident_kib());
}

}  // namespace
