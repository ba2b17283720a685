// The subcommands of tarnctl: each takes the whole command line (argv[1] is
// its name) and returns the exit code (0 done, 1 failed, 2 usage error).
#pragma once

typedef int (*PFN_Command)(int argc, char **argv);

struct CommandEntry {
    const char *pszName;
    PFN_Command pfnRun;
    const char *pszSummary;
};

// KeyCommands.cpp
int CommandInfo(int argc, char **argv);
int CommandWait(int argc, char **argv);
int CommandFinish(int argc, char **argv);
int CommandGenerate(int argc, char **argv);
int CommandSign(int argc, char **argv);
int CommandDecrypt(int argc, char **argv);
int CommandSm2Sign(int argc, char **argv);
int CommandClear(int argc, char **argv);
int CommandDemo(int argc, char **argv);
// CertCommands.cpp
int CommandImportSignCert(int argc, char **argv);
int CommandImportEnc(int argc, char **argv);
int CommandGetCert(int argc, char **argv);
int CommandSerial(int argc, char **argv);
int CommandVerify(int argc, char **argv);
int CommandIssue(int argc, char **argv);
// EnrollCommand.cpp
int CommandEnroll(int argc, char **argv);
