// How long a test waits for something that happens at once when the code
// works: a thread reaching a hook, a blocked call returning once released, a
// record arriving. Only a broken build ever reaches the bound, so it is
// generous: on a loaded machine (a parallel build, several Wine suites) a
// Wine process has been seen to stall for over 3 s. Bounds that are part of
// what a test checks (a reconnect within one period, a call that must not
// wait) keep their own values.
#pragma once

#include <chrono>

constexpr unsigned long kEventuallyMs = 30000;
constexpr std::chrono::milliseconds kEventually(kEventuallyMs);
