// The main of every test program. After the tests have run and their output
// is flushed, the process ends without the libraries' process-detach
// routines: under Wine, the statically linked threads library can spin for
// ever in its detach routine when the process ended a thread of it midway
// (seen with helper threads still waiting at exit), and a program that never
// ends keeps CTest waiting on its output pipe. Every test has reported by then.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    int iResult = RUN_ALL_TESTS();
    std::fflush(stdout);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(iResult));
    return iResult;
}
