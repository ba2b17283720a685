// Whether a log collector serves a session, as the driver would find it.
#pragma once

// True when a server serves the session (the driver's log session by
// default): its liveness event exists and is set again within the driver's
// own connection wait after it was reset.
bool LogCollectorServes(const char *pszSession = nullptr);
