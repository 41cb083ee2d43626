#include "fixture.h"

namespace qir::test {

TEST_F(SimReaderTest, VersionThroughTheWholeStack) {
    std::uint8_t version[QIR_MAX_DATA] = {};
    ASSERT_EQ(kq_getver(handle, version), QIR_OK);
    EXPECT_STREQ(reinterpret_cast<const char*>(version), "QIR-SIM V1.0");
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0], (Bytes{0x31, 0x11}));
}

}  // namespace qir::test
