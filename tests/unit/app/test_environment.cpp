// Every unit test runs with the hook tables wired as the daemon wires them
// at start-up; a test that wants an empty slot clears it itself.
#include <gtest/gtest.h>

#include "app/startup.h"

namespace {
class WiredHooks : public ::testing::Environment {
  public:
    void SetUp() override { startup_wire_hooks(); }
};
const auto* const wired = ::testing::AddGlobalTestEnvironment(new WiredHooks);
} // namespace
