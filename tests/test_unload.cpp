// The shipped library stays loaded while its workers run: unloading it
// after kq_init must not pull the code from under them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "qir.h"

namespace {

TEST(Unload, DlcloseAfterInitKeepsTheProcessAlive) {
    void* lib = dlopen(QIR_SIM_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto init = reinterpret_cast<decltype(&kq_init)>(dlsym(lib, "kq_init"));
    auto getver = reinterpret_cast<decltype(&kq_getver)>(dlsym(lib, "kq_getver"));
    ASSERT_NE(init, nullptr);
    ASSERT_NE(getver, nullptr);
    const std::int32_t h = init(100);
    ASSERT_GE(h, 0);
    ASSERT_EQ(dlclose(lib), 0);
    // The workers go on reading in their 2000 ms slices; the code stays mapped.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    EXPECT_NE(dlopen(QIR_SIM_LIBRARY, RTLD_NOW | RTLD_NOLOAD), nullptr) << "still loaded";
    std::uint8_t version[QIR_MAX_DATA] = {};
    EXPECT_EQ(getver(h, version), QIR_OK);
}

}  // namespace
