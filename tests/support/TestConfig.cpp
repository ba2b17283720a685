/*
 * Writes and removes the client's configuration file for tests, using the client's own path and
 * writer.
 */
#include "TestConfig.h"

#include <windows.h>

#include "ClientConfig.h"

bool WriteConfigFileLines(const std::string &strBody)
{
    return WriteConfigFileBody(strBody);
}

bool WriteConfigPin(const std::string &strPin)
{
    return WriteConfigFileBody(CLIENT_CONFIG_KEY_USER_PIN "=" + strPin);
}

bool RemoveConfigFile()
{
    const std::string strPath = ConfigFilePath();
    // A file that is already absent counts as removed.
    return !strPath.empty() && (DeleteFileA(strPath.c_str()) != 0 || GetLastError() == ERROR_FILE_NOT_FOUND);
}
