// Loopback ports for tests that start servers of their own.
#pragma once

namespace rowcast::testing {

// A loopback TCP port that was free a moment ago (nothing listens on it).
int FreeLoopbackPort();

// Whether something accepts connections on loopback `port` now.
bool LoopbackPortAnswers(int port);

}  // namespace rowcast::testing
