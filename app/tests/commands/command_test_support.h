// What the command layer's tests on the fake engine share: the harness with the fake engine's
// script and call log started afresh.
#pragma once

#include "command_harness.h"
#include "fake_engine/fake_engine.h"

namespace mv::test {

class FakeCommandHarness : public CommandHarness {
 public:
  FakeCommandHarness() { fake_engine::reset(); }
};

class CommandTest : public ::testing::Test, public FakeCommandHarness {};

}  // namespace mv::test
