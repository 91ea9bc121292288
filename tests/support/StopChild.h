#pragma once

#include <sys/types.h>

#include <chrono>

namespace velmo::testing {

// Ends a child of the test: sends sig, reaps it, and kills it when it has not
// exited within grace. Nothing for pid <= 0.
void StopChild(pid_t pid, int sig, std::chrono::milliseconds grace = std::chrono::seconds(10));

}  // namespace velmo::testing
