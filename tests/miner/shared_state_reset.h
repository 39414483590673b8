// Test-only: the shared state back to its initial values between tests.
#pragma once

// No work, no node, counters 0, no rejection reasons, an empty ROM cache, no
// identity. Call it while no worker runs.
void reset_shared_state_for_tests();
