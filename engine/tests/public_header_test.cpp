// The public header must stay plain C11: the app and any C caller include it as it is.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "mv.h"

TEST(PublicHeader, CompilesAsStrictC11) {
  const char* src = std::getenv("MV_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  std::string cmd = std::string("cc -std=c11 -Wall -Wextra -Werror -pedantic -fsyntax-only -x c '") +
                    src + "/engine/mv.h'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}
