// Writes seeds of the storeread fuzz target from key files the token itself
// wrote: every kind of key (SoftTokenStoreKinds.h) made in a store of a
// temporary folder, each file then kept with its sealed parts overwritten by
// filler of the same length (under Wine a sealed blob opens anywhere, and a
// private key has no place in the repository) and its checksum made right.
//   softtoken_store_seeds OUTFOLDER
// Run once under Wine (fuzz/make_corpus.py says how); the files are kept.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "SoftTokenStoreKinds.h"
#include "softtoken/SoftTokenStoreFormat.h"

namespace {

using softtoken::ParseKeyFile;
using softtoken::StoredKey;

Bytes ReadAll(const std::string &strPath)
{
    Bytes out;
    FILE *pFile = std::fopen(strPath.c_str(), "rb");
    if (pFile == nullptr)
        return out;
    u8 au1Buf[4096];
    size_t uGot = 0;
    while ((uGot = std::fread(au1Buf, 1, sizeof(au1Buf), pFile)) > 0)
        out.insert(out.end(), au1Buf, au1Buf + uGot);
    std::fclose(pFile);
    return out;
}

// Overwrites the one place the blob stands in the file.
bool Scrub(Bytes *pFile, const Bytes &blob)
{
    if (blob.empty())
        return true;
    for (size_t i = 0; i + blob.size() <= pFile->size(); ++i) {
        if (std::memcmp(pFile->data() + i, blob.data(), blob.size()) == 0) {
            for (size_t j = 0; j < blob.size(); ++j)
                (*pFile)[i + j] = static_cast<u8>(0xA5 ^ j);
            return true;
        }
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: softtoken_store_seeds OUTFOLDER\n");
        return 2;
    }
    // The kinds use test-only controls (a container deleted to leave a gap).
    SetEnvironmentVariableA(SOFTTOKEN_TEST_ENV, "1");
    SetEnvironmentVariableA(SOFTTOKEN_STORE_ENV, nullptr);
    SoftTokenControls token;
    if (!LoadSoftTokenControls(SoftTokenPathBesideProgram(), token))
        return 3;
    char szTemp[MAX_PATH] = {};
    GetTempPathA(sizeof(szTemp), szTemp);
    const std::string strStore = std::string(szTemp) + "tarn-store-seeds-" + std::to_string(GetCurrentProcessId());
    if (token.pfnOpenStore(strStore.c_str()) != SOFT_OK)
        return 4;
    SlotFunctionList list;
    std::memset(&list, 0, sizeof(list));
    list.u4Size = SLOT_FUNCTION_LIST_SIZE;
    list.u4Version = SLOT_FUNCTION_LIST_VERSION;
    if (token.pfnGetFunctionList(&list) != SOFT_OK || list.SlotInitialize() != SOFT_OK)
        return 5;
    StoreKindMaker maker(token, list);
    std::string strWhy;
    if (!maker.MakeAll(&strWhy)) {
        std::fprintf(stderr, "softtoken_store_seeds: %s\n", strWhy.c_str());
        return 6;
    }
    int iResult = 0;
    for (const StoreKind &kind : StoreKinds()) {
        char szName[32];
        std::snprintf(szName, sizeof(szName), "slot%02u.key", kind.u4SlotId);
        Bytes file = ReadAll(strStore + "\\" + szName);
        StoredKey key;
        bool bOk = ParseKeyFile(file.data(), file.size(), &key, &strWhy) == softtoken::STORE_PARSE_OK
                   && Scrub(&file, key.devAuthSealed);
        for (const auto &cnt : key.containers)
            bOk = bOk && Scrub(&file, cnt.sign.sealed) && Scrub(&file, cnt.exch.sealed);
        bOk = bOk && softtoken::StoreReseal(&file) && ParseKeyFile(file.data(), file.size(), &key, &strWhy) == softtoken::STORE_PARSE_OK;
        const std::string strOut = std::string(argv[1]) + "\\token-written-" + szName;
        FILE *pOut = bOk ? std::fopen(strOut.c_str(), "wb") : nullptr;
        if (pOut == nullptr || std::fwrite(file.data(), 1, file.size(), pOut) != file.size()) {
            std::fprintf(stderr, "softtoken_store_seeds: %s not written\n", strOut.c_str());
            iResult = 7;
        }
        if (pOut != nullptr)
            std::fclose(pOut);
        DeleteFileA((strStore + "\\" + szName).c_str());
    }
    token.pfnCloseStore();
    DeleteFileA((strStore + "\\store.lock").c_str());
    RemoveDirectoryA(strStore.c_str());
    return iResult;
}
