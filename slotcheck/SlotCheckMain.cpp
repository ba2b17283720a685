// tarnslotcheck: a conformance check of a key maker's slot library against
// what TarnVorel.dll relies on. The checks live in the library
// (SlotCheck.h); this is their command line.
#include <cstdio>

#include "slotcheck/SlotCheckCommandLine.h"

int main(int argc, char **argv)
{
    return slotcheck::RunProgram(argc, argv, stdout, stderr);
}
