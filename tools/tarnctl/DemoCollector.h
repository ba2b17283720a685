// The log collector for the demonstration: a collector that already serves
// the driver's log session is used as it is; otherwise tarnctl starts
// tarncollector for the run and shows what it stored.
#pragma once

#include <windows.h>

#include <string>

// True when a server serves the session (the driver's log session by
// default): its liveness event exists and is set again within the driver's
// own connection wait after it was reset.
bool LogCollectorServes(const char *pszSession = nullptr);

class DemoCollector {
public:
    enum class Mode { None, Reused, Started };

    DemoCollector() = default;
    DemoCollector(const DemoCollector &) = delete;
    DemoCollector &operator=(const DemoCollector &) = delete;
    ~DemoCollector() { Stop(); }

    // Reuses a serving collector, or starts one storing into StorePath().
    Mode Start();
    // Waits until the driver's last batch has left, then stops the collector
    // this object started; a reused one keeps running.
    void Stop();
    bool Started() const { return m_mode == Mode::Started; }
    // Prints the records the started collector stored. False when there is
    // nothing to show (none started) or the show did not finish in time.
    bool Show();

    // %TEMP%\tarnctl_demo.dat: the store of the collector the demo starts,
    // replaced by the next demo that starts one.
    static std::string StorePath();

private:
    Mode m_mode = Mode::None;
    HANDLE m_hStop = nullptr;
    PROCESS_INFORMATION m_pi = {};
};
