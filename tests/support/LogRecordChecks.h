// Checks of a log record as it leaves the logger, shared by the tests of the
// queue, the batches and the file sink.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "logging/LogRecord.h"

// Everything of the record that its fields do not hold is zero: the bytes
// after the source name and after the message, and the tail.
inline ::testing::AssertionResult OnlyItsFieldsAreSet(const BlkLogRecord &blk)
{
    const std::size_t uSource = strnlen(blk.m_szSource, sizeof(blk.m_szSource));
    for (std::size_t i = uSource; i < sizeof(blk.m_szSource); ++i) {
        if (blk.m_szSource[i] != 0) {
            return ::testing::AssertionFailure() << "source byte " << i << " after its name";
        }
    }
    const std::size_t uMessage = strnlen(blk.m_szMessage, sizeof(blk.m_szMessage));
    for (std::size_t i = uMessage; i < sizeof(blk.m_szMessage); ++i) {
        if (blk.m_szMessage[i] != 0) {
            return ::testing::AssertionFailure() << "message byte " << i << " after its text";
        }
    }
    for (std::size_t i = 0; i < sizeof(blk.m_au1Tail); ++i) {
        if (blk.m_au1Tail[i] != 0) {
            return ::testing::AssertionFailure() << "tail byte " << i;
        }
    }
    return ::testing::AssertionSuccess();
}
