#include "TestConfig.h"

#include <windows.h>

#include "ClientLibrary.h"

bool WriteConfigFileLines(const std::string &strBody)
{
    return WriteConfigFileBody(strBody);
}

bool WriteConfigPin(const std::string &strPin)
{
    return WriteConfigFileBody("UserPin=" + strPin);
}

bool RemoveConfigFile()
{
    return DeleteFileA(ConfigFilePath().c_str()) != 0 || GetLastError() == ERROR_FILE_NOT_FOUND;
}
