#include <gtest/gtest.h>
#include "mesh/mesh.h"
TEST(Scan, Placeholder) { EXPECT_EQ(parseIndex("10"), 9); }
