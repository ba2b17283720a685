// The token's control channel over its real pipe, served by the token this
// test program has loaded: each operation reaches the token, a bad request
// gets an error answer and leaves the server serving, a silent peer costs
// the server a bounded wait, and the pipe admits the current user only.
#include <windows.h>

#include <aclapi.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "SoftTokenChannelClient.h"
#include "softtoken/SoftTokenChannelPipe.h"
#include "softtoken/SoftTokenChannelProtocol.h"
#include "softtoken/SoftTokenFixture.h"

namespace {

using Bytes = std::vector<u8>;

// The server's own bound on a silent peer (softtoken/SoftTokenChannel.h).
constexpr ULONGLONG SERVER_IO_WAIT_MS = 2000;

// Tests reach the same token in two ways: Call and RawStatus go through the pipe, while T(), C()
// and the inherited helpers act on it directly in this process. A test can therefore change state
// on one side and check it on the other.
class SoftTokenChannelTest : public SoftTokenTest {
protected:
    void SetUp() override
    {
        SoftTokenTest::SetUp();
        // The callback has to be in place before the first insertion, because the tests check
        // events by index, starting with the insertion at 0.
        ASSERT_EQ(T().SlotSetEventCallback(4, 1, &RecordingCallback), SOFT_OK);
    }
    static u32 Self() { return GetCurrentProcessId(); }

    // The caller owns the answer. In Call(req)->u4Status the temporary lives until the full
    // expression ends, but a reference into the answer needs the pointer kept in a variable.
    static std::unique_ptr<ChannelResponse> Call(const ChannelRequest &req)
    {
        std::unique_ptr<ChannelResponse> pResp(new ChannelResponse());
        u32 u4Result = ChannelCall(Self(), req, pResp.get());
        EXPECT_EQ(u4Result, SOFT_OK) << "the exchange itself failed: " << std::hex << u4Result;
        // A failed exchange brings no status from the token, so the transport error takes its
        // place, and a caller that expects SOFT_OK fails too instead of reading a default value.
        if (u4Result != SOFT_OK)
            pResp->u4Status = u4Result;
        return pResp;
    }
    static ChannelRequest InsertRequest(u32 u4SlotId, const char *pszId, const char *pszPin)
    {
        ChannelRequest req;
        req.u4Op = CHANNEL_OP_INSERT;
        C().DefaultConfig(&req.cfg, u4SlotId, pszId);
        // strncpy adds no terminator when the PIN fills CHANNEL_PIN_MAX, so any byte of the array
        // beyond that count must be zero beforehand and not left over from the default PIN.
        std::memset(req.cfg.szUserPin, 0, sizeof(req.cfg.szUserPin));
        std::strncpy(req.cfg.szUserPin, pszPin, CHANNEL_PIN_MAX);
        req.cfg.u4MaxPinRetries = 4;
        req.cfg.u4MaxContainers = 3;
        return req;
    }
    static ChannelRequest Simple(u32 u4Op, u32 u4SlotId = 0)
    {
        ChannelRequest req;
        req.u4Op = u4Op;
        req.u4SlotId = u4SlotId;
        return req;
    }
    // Raw bytes over the pipe; the token's status in the answer.
    static u32 RawStatus(const Bytes &request)
    {
        std::unique_ptr<u8[]> pu1(new u8[CHANNEL_RESPONSE_MAX]);
        u32 u4Len = 0;
        u32 u4Result = ChannelExchange(Self(), request.data(), static_cast<u32>(request.size()), pu1.get(),
                                       CHANNEL_RESPONSE_MAX, &u4Len);
        // A transport error, an answer that does not parse and the token's own status share one
        // return value, checked in this order.
        if (u4Result != SOFT_OK)
            return u4Result;
        ChannelResponse resp;
        u4Result = ChannelParseResponse(pu1.get(), u4Len, 0, &resp);
        return u4Result != SOFT_OK ? u4Result : resp.u4Status;
    }
};

TEST_F(SoftTokenChannelTest, InsertListFaultAndRemoveReachTheToken)
{
    ChannelRequest ins = InsertRequest(3, "CHANNELKEY000003", "24681357");
    ASSERT_EQ(Call(ins)->u4Status, SOFT_OK);
    std::vector<SeenEvent> seen = SeenCopy();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].u4SlotId, 3u);
    EXPECT_EQ(seen[0].u4EventType, KEY_EVENT_INSERTED);
    EXPECT_EQ(Login(3, "12345678"), SOFT_E_PIN_INCORRECT) << "the key has the PIN of the request, not the default";
    EXPECT_EQ(Login(3, "24681357"), SOFT_OK);
    NewContainer(3);

    std::unique_ptr<ChannelResponse> pList = Call(Simple(CHANNEL_OP_LIST));
    ASSERT_EQ(pList->u4Status, SOFT_OK);
    ASSERT_EQ(pList->list.u4Count, 1u);
    const ChannelKeyInfo &key = pList->list.aKeys[0];
    EXPECT_EQ(key.u4SlotId, 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(key.au1TarnId), key.u4TarnIdLen), "CHANNELKEY000003");
    EXPECT_EQ(key.u4State, CHANNEL_KEY_LOGGED_IN);
    EXPECT_EQ(key.u4PinRetries, 4u) << "reset by the right PIN after one wrong one";
    EXPECT_EQ(key.u4MaxPinRetries, 4u);
    EXPECT_EQ(key.u4MaxContainers, 3u);
    ASSERT_EQ(key.u4Containers, 1u);
    EXPECT_EQ(key.au1Number[0], 1u);
    EXPECT_EQ(key.au1Flags[0], 0u);

    ChannelRequest fault = Simple(CHANNEL_OP_FAULT);
    fault.u4Entry = SLOT_ENTRY_GETTOKENINFO;
    fault.u4Code = 0x5A0000EE;
    fault.u4Count = 1;
    ASSERT_EQ(Call(fault)->u4Status, SOFT_OK);
    BlkTokenInfo info;
    EXPECT_EQ(T().SlotGetTokenInfo(3, &info), 0x5A0000EEu);
    EXPECT_EQ(T().SlotGetTokenInfo(3, &info), SOFT_OK) << "the fault was for one call";

    // A fault answering 0 would be a success that did nothing.
    fault.u4Code = SOFT_OK;
    EXPECT_EQ(Call(fault)->u4Status, SOFT_E_CHANNEL_MALFORMED);
    EXPECT_EQ(Login(3, "00000000"), SOFT_E_PIN_INCORRECT);
    fault.u4Entry = SLOT_ENTRY_VERIFYPIN;
    EXPECT_EQ(Call(fault)->u4Status, SOFT_E_CHANNEL_MALFORMED);
    EXPECT_EQ(Login(3, "00000000"), SOFT_E_PIN_INCORRECT) << "a wrong PIN was let in";

    ASSERT_EQ(Call(Simple(CHANNEL_OP_REMOVE, 3))->u4Status, SOFT_OK);
    seen = SeenCopy();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].u4EventType, KEY_EVENT_REMOVED);
    EXPECT_EQ(Call(Simple(CHANNEL_OP_LIST))->list.u4Count, 0u);
    EXPECT_EQ(Call(Simple(CHANNEL_OP_REMOVE, 3))->u4Status, SOFT_E_NO_KEY) << "the token's own code comes back";
}

TEST_F(SoftTokenChannelTest, ResetRemovesEveryKeyWithItsEventAndClearsFaults)
{
    ASSERT_EQ(Call(InsertRequest(1, "CHANNELKEY000001", "1111"))->u4Status, SOFT_OK);
    ASSERT_EQ(Call(InsertRequest(16, "CHANNELKEY000016", "1616"))->u4Status, SOFT_OK);
    // The test makes no SlotGetTokenInfo call before the reset, so none of the five faults is
    // spent there and the success at the end shows that they were cleared.
    C().InjectFault(SLOT_ENTRY_GETTOKENINFO, 0x5A0000EE, 5);
    ASSERT_EQ(Call(Simple(CHANNEL_OP_RESET))->u4Status, SOFT_OK);
    EXPECT_EQ(Call(Simple(CHANNEL_OP_LIST))->list.u4Count, 0u);
    std::vector<SeenEvent> seen = SeenCopy();
    // Entries 0 and 1 are the insertions; 2 and 3 are the removals, slot 1 ahead of slot 16.
    ASSERT_EQ(seen.size(), 4u) << "the client still hears events: its callback is kept";
    EXPECT_EQ(seen[2].u4SlotId, 1u);
    EXPECT_EQ(seen[2].u4EventType, KEY_EVENT_REMOVED);
    EXPECT_EQ(seen[3].u4SlotId, 16u);
    EXPECT_EQ(seen[3].u4EventType, KEY_EVENT_REMOVED);
    Insert(2);
    BlkTokenInfo info;
    EXPECT_EQ(T().SlotGetTokenInfo(2, &info), SOFT_OK) << "the fault was cleared";
}

// The header is 12 bytes, little-endian: magic (4), version (2), operation (2) and body length
// (4), followed by the body. Version and operation keep their low 16 bits, so operation 77 goes
// out as 4D 00. u4BodyLen is written as given, not taken from body, which lets a test claim a
// length that it does not send.
Bytes RawFrame(u32 u4Magic, u32 u4Version, u32 u4Op, u32 u4BodyLen, const Bytes &body)
{
    Bytes b;
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<u8>(u4Magic >> (8 * i)));
    b.push_back(static_cast<u8>(u4Version));
    b.push_back(static_cast<u8>(u4Version >> 8));
    b.push_back(static_cast<u8>(u4Op));
    b.push_back(static_cast<u8>(u4Op >> 8));
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<u8>(u4BodyLen >> (8 * i)));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

TEST_F(SoftTokenChannelTest, BadRequestsGetErrorAnswersAndTheServerServesOn)
{
    EXPECT_EQ(RawStatus(RawFrame(CHANNEL_REQUEST_MAGIC, 9, CHANNEL_OP_LIST, 0, {})), SOFT_E_CHANNEL_VERSION);
    EXPECT_EQ(RawStatus(RawFrame(CHANNEL_REQUEST_MAGIC, 1, 77, 0, {})), SOFT_E_CHANNEL_UNKNOWN_OP);
    // The header claims 2147483647 body bytes and none follow, so the refusal has to rest on the
    // length field alone.
    EXPECT_EQ(RawStatus(RawFrame(CHANNEL_REQUEST_MAGIC, 1, CHANNEL_OP_LIST, 0x7FFFFFFF, {})), SOFT_E_CHANNEL_TOO_LARGE);
    EXPECT_EQ(RawStatus(RawFrame(0xDEADBEEF, 1, CHANNEL_OP_LIST, 0, {})), SOFT_E_CHANNEL_MALFORMED);
    // Here the length matches the four bytes sent. They hold slot 99, which is refused as
    // malformed and not with SOFT_E_NO_KEY, the answer for an empty slot such as 3 above.
    EXPECT_EQ(RawStatus(RawFrame(CHANNEL_REQUEST_MAGIC, 1, CHANNEL_OP_REMOVE, 4, {99, 0, 0, 0})),
              SOFT_E_CHANNEL_MALFORMED);
    Insert(5);
    std::unique_ptr<ChannelResponse> pList = Call(Simple(CHANNEL_OP_LIST));
    EXPECT_EQ(pList->u4Status, SOFT_OK);
    EXPECT_EQ(pList->list.u4Count, 1u) << "nothing was changed by the bad requests";
}

// Waits up to 5 seconds for a free instance, then opens it. WaitNamedPipeA reserves nothing, so
// the open can still fail; each failure comes back as INVALID_HANDLE_VALUE. The caller closes the
// handle.
HANDLE OpenOwnPipe(DWORD dwAccess)
{
    char szName[CHANNEL_PIPE_NAME_MAX];
    if (!ChannelPipeName(GetCurrentProcessId(), szName, sizeof(szName)))
        return INVALID_HANDLE_VALUE;
    if (!WaitNamedPipeA(szName, 5000))
        return INVALID_HANDLE_VALUE;
    return CreateFileA(szName, dwAccess, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// A peer that connects, sends part of a header and then nothing holds the
// only instance; the server gives up on it after its bound and the next
// client is served.
TEST_F(SoftTokenChannelTest, SilentPeerCostsTheServerOnlyItsBound)
{
    HANDLE hSilent = OpenOwnPipe(GENERIC_READ | GENERIC_WRITE);
    ASSERT_NE(hSilent, INVALID_HANDLE_VALUE) << GetLastError();
    const u8 au1Part[3] = {0x54, 0x53, 0x43};
    DWORD dwPut = 0;
    ASSERT_TRUE(WriteFile(hSilent, au1Part, sizeof(au1Part), &dwPut, nullptr));
    const ULONGLONG u8Start = GetTickCount64();
    // hSilent must stay open during this call. Closing it earlier would end the connection at
    // once, and the test would no longer measure the server's wait.
    std::unique_ptr<ChannelResponse> pList = Call(Simple(CHANNEL_OP_LIST));
    const ULONGLONG u8Took = GetTickCount64() - u8Start;
    EXPECT_EQ(pList->u4Status, SOFT_OK);
    EXPECT_LT(u8Took, SERVER_IO_WAIT_MS + 3000) << "the next client waited far beyond the server's bound";
    u8 u1 = 0;
    DWORD dwGot = 0;
    EXPECT_FALSE(ReadFile(hSilent, &u1, 1, &dwGot, nullptr)) << "the silent peer was dropped without an answer";
    CloseHandle(hSilent);
}

// Wine does not check a named pipe's DACL when it is opened (a pipe that names
// only SYSTEM opens for anyone there), and it cannot make a token of another
// user: the descriptor itself is what is checked here.
TEST_F(SoftTokenChannelTest, PipeDaclAdmitsOnlyTheCurrentUser)
{
    // READ_CONTROL is the right that GetSecurityInfo needs to read the owner and the DACL.
    HANDLE hPipe = OpenOwnPipe(GENERIC_READ | GENERIC_WRITE | READ_CONTROL);
    ASSERT_NE(hPipe, INVALID_HANDLE_VALUE) << GetLastError();
    PSID pOwner = nullptr;
    PACL pDacl = nullptr;
    PSECURITY_DESCRIPTOR pSd = nullptr;
    // pOwner and pDacl point into the descriptor returned in pSd, so it is freed last. The group
    // is not compared, but AccessCheck below rejects a descriptor that lacks an owner or a group.
    DWORD dwResult = GetSecurityInfo(hPipe, SE_KERNEL_OBJECT,
                                     OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                     &pOwner, nullptr, &pDacl, nullptr, &pSd);
    CloseHandle(hPipe);
    ASSERT_EQ(dwResult, static_cast<DWORD>(ERROR_SUCCESS));
    ChannelUserSid user;
    ASSERT_TRUE(user.Valid());
    ASSERT_NE(pDacl, nullptr) << "a null DACL would admit everyone";
    EXPECT_TRUE(pOwner != nullptr && EqualSid(pOwner, user.Sid())) << "the pipe belongs to the current user";
    ASSERT_EQ(pDacl->AceCount, 1u);
    ACCESS_ALLOWED_ACE *pAce = nullptr;
    ASSERT_TRUE(GetAce(pDacl, 0, reinterpret_cast<void **>(&pAce)));
    EXPECT_EQ(pAce->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_TRUE(EqualSid(reinterpret_cast<PSID>(&pAce->SidStart), user.Sid())) << "the one entry is the current user's";
    EXPECT_EQ(pAce->Mask, static_cast<DWORD>(FILE_GENERIC_READ | FILE_GENERIC_WRITE));

    // The platform's own access check of that descriptor grants this user
    // what a client needs.
    HANDLE hProcessToken = nullptr, hImpersonation = nullptr;
    // AccessCheck takes an impersonation token, and a process has a primary one, so it is
    // duplicated first.
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &hProcessToken));
    ASSERT_TRUE(DuplicateToken(hProcessToken, SecurityImpersonation, &hImpersonation));
    GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    alignas(8) u8 au1Privileges[256];
    DWORD dwPrivilegesLen = sizeof(au1Privileges), dwGranted = 0;
    BOOL bStatus = FALSE;
    // Two results need checking: the return value says whether the check could be made, bStatus
    // whether access was granted.
    EXPECT_TRUE(AccessCheck(pSd, hImpersonation, FILE_GENERIC_READ | FILE_GENERIC_WRITE, &mapping,
                            reinterpret_cast<PPRIVILEGE_SET>(au1Privileges), &dwPrivilegesLen, &dwGranted, &bStatus))
        << GetLastError();
    EXPECT_TRUE(bStatus);
    EXPECT_EQ(dwGranted, static_cast<DWORD>(FILE_GENERIC_READ | FILE_GENERIC_WRITE));
    CloseHandle(hImpersonation);
    CloseHandle(hProcessToken);
    LocalFree(pSd);
}

TEST_F(SoftTokenChannelTest, ThisProcessIsFoundByItsId)
{
    u32 u4Pid = 0;
    // Looking up the id and listing the servers are separate calls, and both must find this
    // process.
    EXPECT_EQ(ChannelFindServer(Self(), &u4Pid), SOFT_OK);
    EXPECT_EQ(u4Pid, Self());
    std::vector<u32> pids = ChannelListServers();
    EXPECT_NE(std::find(pids.begin(), pids.end(), Self()), pids.end()) << "the listing misses this process's server";
    // A process id that no process has.
    EXPECT_EQ(ChannelFindServer(0xFFFFFFF0, &u4Pid), SOFT_E_CHANNEL_NO_SERVER);
}

} // namespace
