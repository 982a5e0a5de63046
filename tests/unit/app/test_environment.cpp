// Every unit test runs with the hook tables wired as the daemon wires them
// at start-up; a test that wants an empty slot clears it itself. SIGPIPE is
// ignored, as in the daemon: a write to a peer that left fails with EPIPE.
#include <gtest/gtest.h>

#include <csignal>

#include "app/startup.h"

namespace {
class WiredHooks : public ::testing::Environment {
  public:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        startup_wire_hooks();
    }
};
const auto* const wired = ::testing::AddGlobalTestEnvironment(new WiredHooks);
} // namespace
