// The shipped library stays loaded while its workers run: unloading it
// after kq_init must not pull the code from under them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "../tools/qir/library.h"
#include "qir.h"

namespace {

using namespace qir::tool;

TEST(Unload, UnloadAfterInitKeepsTheProcessAlive) {
    std::string why;
    Library lib = open_library(QIR_SIM_LIBRARY, why);
    ASSERT_NE(lib, nullptr) << why;
    auto init = reinterpret_cast<decltype(&kq_init)>(library_symbol(lib, "kq_init"));
    auto getver = reinterpret_cast<decltype(&kq_getver)>(library_symbol(lib, "kq_getver"));
    ASSERT_NE(init, nullptr);
    ASSERT_NE(getver, nullptr);
    const std::int32_t h = init(100);
    ASSERT_GE(h, 0);
    ASSERT_TRUE(close_library(lib));
    // The workers go on reading in their 2000 ms slices; the code stays mapped.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    EXPECT_TRUE(library_loaded(QIR_SIM_LIBRARY)) << "still loaded";
    std::uint8_t version[QIR_MAX_DATA] = {};
    EXPECT_EQ(getver(h, version), QIR_OK);
}

}  // namespace
