// The public header must stay plain C11: the app and any C caller include it as it is.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "mv.h"
#include "test_support.h"

TEST(PublicHeader, CompilesAsStrictC11) {
  std::string cmd = "cc -std=c11 -Wall -Wextra -Werror -pedantic -fsyntax-only -x c " +
                    mv::test::shell_quoted(mv::test::source_path("engine/mv.h"));
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}
