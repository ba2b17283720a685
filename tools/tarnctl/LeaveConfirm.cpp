// The run's steps against the driver's leave records: a step whose line was
// printed from its return value alone is confirmed once the records have
// arrived, so that a run never waits a flush period per call and still never
// shows a code its log does not bear out.
#include <cstdio>

#include "DriverLog.h"

namespace {

std::string FieldText(const LeaveField &field)
{
    char szValue[16];
    std::snprintf(szValue, sizeof(szValue), "%08X", field.u4Value);
    return field.strName + " = " + szValue;
}

// Empty when the record says what the line said.
std::string Disagreement(const LeaveExpectation &expected, const LeaveRecord &record)
{
    std::string strSaid;
    bool bAgrees = true;
    for (const LeaveField &field : expected.vecFields) {
        u32 u4Value = 0;
        bAgrees = bAgrees && record.Field(field.strName.c_str(), u4Value) && u4Value == field.u4Value;
        strSaid += (strSaid.empty() ? "" : " ") + FieldText(field);
    }
    if (bAgrees) {
        return std::string();
    }
    return "its leave record \"" + record.strMessage + "\" does not say " + strSaid + " as its line did";
}

} // namespace

void DriverLog::Expect(const LeaveExpectation &expected)
{
    m_vecExpected.push_back(expected);
}

std::vector<LeaveConfirmation> DriverLog::Confirm(DWORD dwWaitMs)
{
    const auto Attributable = [this](const LeaveExpectation &expected) {
        return m_setUnordered.count(expected.strExport) == 0;
    };
    // The records of one process reach the store in the order they were
    // logged: once the last call's record is there, an earlier one that is
    // not will never come, and the one wait of the run ends.
    for (std::size_t i = m_vecExpected.size(); i-- > m_uConfirmed;) {
        if (Attributable(m_vecExpected[i])) {
            AwaitLeave(m_vecExpected[i].strExport.c_str(), m_vecExpected[i].u4Call, dwWaitMs);
            break;
        }
    }
    ReadNew();
    std::vector<LeaveConfirmation> vecOut(m_vecExpected.size() - m_uConfirmed);
    bool bLaterArrived = false;
    for (std::size_t i = vecOut.size(); i-- > 0;) {
        LeaveConfirmation &done = vecOut[i];
        done.expected = m_vecExpected[m_uConfirmed + i];
        const LeaveExpectation &expected = done.expected;
        if (!Attributable(expected)) {
            continue; // nothing to hold it against
        }
        if (FindLeave(expected.strExport, expected.u4Call, done.record)) {
            done.strProblem = Disagreement(expected, done.record);
            bLaterArrived = true;
            continue;
        }
        const std::string strWhy = MissingReason(bLaterArrived);
        if (!strWhy.empty()) {
            done.strProblem = "no leave record of it in the driver's log: " + strWhy;
        } else {
            done.strProblem = "no leave record of it in the driver's log within " + std::to_string(dwWaitMs) + " ms" +
                              (m_hCollector != nullptr ? ", although the log collector (process " +
                                                             std::to_string(m_u4CollectorPid) + ") still serves"
                                                       : std::string());
        }
    }
    m_uConfirmed = m_vecExpected.size();
    return vecOut;
}
