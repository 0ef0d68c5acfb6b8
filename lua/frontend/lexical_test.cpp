#include "lua/frontend/lexical.h"
#include <gtest/gtest.h>
namespace lua { namespace { TEST(ScanTest, Empty) { EXPECT_TRUE(Scan("").has_value()); } } }
