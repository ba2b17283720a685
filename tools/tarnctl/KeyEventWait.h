// WaitKeyEvent with an upper bound: the export itself waits without end for
// an event, and an event that never comes (a refused removal, a key the
// driver still holds for an earlier one) must not hang the tool.
#pragma once

#include <string>

#include "ClientLibrary.h"

// A tarnctl command waits this long for an event that the token has already
// delivered to the driver when the insertion or removal returned.
constexpr unsigned long KEY_EVENT_WAIT_MS = 10000;

struct KeyEventText {
    int iResult = 0;
    std::string strKeyId;
    long lUsbPort = -1;
    std::string strManufacturer;
    std::string strProduct;
};

// Calls WaitKeyEvent on a thread of its own and waits at most dwTimeoutMs.
// False when no event came in time; the call then stays pending on its
// thread (its state stays allocated until it returns), and the caller gives
// up on the key.
bool WaitForKeyEvent(const DriverExports &driver, unsigned long dwTimeoutMs, KeyEventText &ev);

// The removal's key identifier: 16 bytes 0xFF (the key is gone, so it has none).
bool IsRemovalKeyId(const std::string &strKeyId);
