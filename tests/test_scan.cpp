#include <gtest/gtest.h>

#include "mesh/mesh.h"

TEST(Scan, ParseIndexIsOneBased) {
    EXPECT_EQ(parseIndex("1"), 0);
    EXPECT_EQ(parseIndex("10"), 9);
    EXPECT_EQ(parseIndex("007"), 6);
}
