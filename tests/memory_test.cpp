// The scan when memory runs out while a description is read. This program
// replaces operator new, so that a test can make large allocations fail.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>

#include "daemon/scan.hpp"
#include "experiment/reader.hpp"
#include "fixture.hpp"

namespace {

// While not zero, allocations of more than this many bytes fail.
std::atomic<std::size_t> fail_above{0};

}  // namespace

// Out of line: inlined into a delete expression, free would be taken for a
// mismatched release.
[[gnu::noinline]] void* operator new(std::size_t size) {
    const std::size_t limit = fail_above.load(std::memory_order_relaxed);
    if (limit != 0 && size > limit) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace expdeployd;
namespace fs = std::filesystem;

std::string description(int id, const std::string& name, const char* date = "2000-01-01T00:00") {
    return "exp_id: " + std::to_string(id) + "\nname: " + name + "\ndate: " + date +
           "\ntime: 00:01\narch: x86\ndir: d\nnodes: [l@h1]\n";
}

struct scan_output {
    std::string out;
    std::string err;
};

scan_output scan(daemon_state& memory, const testing_support::fake_bed& bed, std::size_t limit) {
    const deploy_settings settings = bed.settings();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    fail_above = limit;
    check_files(memory, settings);
    fail_above = 0;
    scan_output output{testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
    testing_support::await_background(memory);
    return output;
}

TEST(OutOfMemory, RefusesTheDescriptionBeingReadAndGoesOn) {
    testing_support::fake_bed bed;
    // A record released before is kept for the next one; without it the
    // record itself, far above the limit, could not be had for any description.
    read_description("exp_id: 1\n");
    const std::string long_name(1000, 'n');
    bed.drop("huge", description(1, long_name));
    // Read but not due: a deployment allocates more than the limit allows.
    bed.drop("later", description(2, "later", "2999-01-01T00:00"));
    daemon_state memory(bed.settings());

    const scan_output starved = scan(memory, bed, 512);
    EXPECT_EQ(starved.err,
              "expdeployd: ./toflash/huge: refused, not deployed: the daemon ran out of memory while reading it\n");
    EXPECT_EQ(starved.out, "");
    EXPECT_TRUE(fs::exists(bed.root() / "toflash/huge"));

    const scan_output unchanged = scan(memory, bed, 0);
    EXPECT_EQ(unchanged.out + unchanged.err, "") << "not read again while it is unchanged";

    bed.drop("huge", description(1, long_name) + "\n");
    EXPECT_EQ(scan(memory, bed, 0).out, "Starting deployment of \"[1] " + long_name + "\" ...\n");
}

}  // namespace
