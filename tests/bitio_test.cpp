#include <gtest/gtest.h>

#include "common/bitio.h"

TEST(Shift, Basic) { EXPECT_EQ(kipp::ShiftToMSB(5, 3), 0xA000); }
