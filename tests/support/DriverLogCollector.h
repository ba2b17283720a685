// A log collector serving the driver's own session, and this process's
// records read back from its store: DLL tests check the messages and the
// leave codes that the exports write.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "messaging/CollectorProcess.h"

class DriverLogCollector {
public:
    struct Record {
        u32 u4Level;
        std::string strSource;
        std::string strText;
    };

    bool Start(const char *pszTag)
    {
        m_strStore = TempFilePath(pszTag);
        return m_collector.Start("", m_strStore);
    }
    void Stop()
    {
        m_collector.Stop();
        DeleteFileA(m_strStore.c_str());
    }

    // This process's records in the order they arrived.
    std::vector<Record> Records() const
    {
        std::vector<Record> v;
        for (const BlkLogRecord &blk : ReadStore(m_strStore)) {
            if (blk.m_u4ProcessId == GetCurrentProcessId()) {
                v.push_back({blk.m_u4Level,
                             std::string(blk.m_szSource, strnlen(blk.m_szSource, sizeof(blk.m_szSource))),
                             std::string(blk.m_szMessage, strnlen(blk.m_szMessage, sizeof(blk.m_szMessage)))});
            }
        }
        return v;
    }
    // A mark before a call: the index after the first record starting with
    // strLast that follows one starting with strFirst (a marker the caller
    // just logged), so that records still on their way from earlier calls
    // are not taken for the next call's. Records().size() when none arrived.
    size_t MarkAfter(const std::string &strFirst, const std::string &strLast, DWORD dwWaitMs = 5000) const
    {
        const DWORD dwStart = GetTickCount();
        for (;;) {
            const std::vector<Record> v = Records();
            bool bFirst = false;
            for (size_t i = 0; i < v.size(); ++i) {
                if (!bFirst) {
                    bFirst = v[i].strText.compare(0, strFirst.size(), strFirst) == 0;
                } else if (v[i].strText.compare(0, strLast.size(), strLast) == 0) {
                    return i + 1;
                }
            }
            if (GetTickCount() - dwStart > dwWaitMs) {
                ADD_FAILURE() << "no marker \"" << strFirst << "\" within " << dwWaitMs << " ms";
                return v.size();
            }
            Sleep(20);
        }
    }

    // The records after uFirst once one of them starts with strPrefix (the
    // logger ships within a quarter second); *pFound is that record. False,
    // with a test failure, when none arrived within dwWaitMs.
    bool WaitFor(size_t uFirst, const std::string &strPrefix, Record *pFound = nullptr,
                 std::vector<Record> *pSince = nullptr, DWORD dwWaitMs = 5000) const
    {
        const DWORD dwStart = GetTickCount();
        for (;;) {
            std::vector<Record> v = Records();
            v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(uFirst, v.size())));
            for (const Record &rec : v) {
                if (rec.strText.compare(0, strPrefix.size(), strPrefix) == 0) {
                    if (pFound != nullptr) {
                        *pFound = rec;
                    }
                    if (pSince != nullptr) {
                        *pSince = v;
                    }
                    return true;
                }
            }
            if (GetTickCount() - dwStart > dwWaitMs) {
                ADD_FAILURE() << "no record \"" << strPrefix << "\" within " << dwWaitMs << " ms";
                return false;
            }
            Sleep(20);
        }
    }

    // The code of the first leave message of strExport after uFirst: the
    // eight hexadecimal digits after "u4Result = ". False when the message
    // did not arrive or carries no code.
    bool LeaveCode(size_t uFirst, const std::string &strExport, u32 *pu4Code) const
    {
        Record rec;
        if (!WaitFor(uFirst, "Vorel " + strExport + " leave", &rec)) {
            return false;
        }
        const std::string strKey = "u4Result = ";
        const size_t uPos = rec.strText.find(strKey);
        if (uPos == std::string::npos || rec.strText.size() < uPos + strKey.size() + 8) {
            return false;
        }
        *pu4Code = static_cast<u32>(std::strtoul(rec.strText.substr(uPos + strKey.size(), 8).c_str(), nullptr, 16));
        return true;
    }

    static std::string Hex(u32 u4Code)
    {
        char sz[16];
        std::snprintf(sz, sizeof(sz), "%08X", u4Code);
        return sz;
    }

private:
    std::string m_strStore;
    CollectorProcess m_collector;
};
