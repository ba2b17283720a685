// tarnctl token insert|remove|list|fault|reset: the software token loaded
// in another running process (an enrolment client), reached through its
// control channel.
#pragma once

// argv[1] is "token"; the exit code: 0 done, 1 failed, 2 usage error.
int CommandToken(int argc, char **argv);
