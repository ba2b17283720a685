#include "toolkit/Base64.h"

namespace {

// Characters outside the alphabet (and '=') read as 0: the count of bytes
// still follows the group rules, and well-formed text never holds them.
u8 Base64Value(u8 u1Char)
{
    if (u1Char >= 'A' && u1Char <= 'Z') return static_cast<u8>(u1Char - 'A');
    if (u1Char >= 'a' && u1Char <= 'z') return static_cast<u8>(u1Char - 'a' + 26);
    if (u1Char >= '0' && u1Char <= '9') return static_cast<u8>(u1Char - '0' + 52);
    if (u1Char == '+') return 62;
    if (u1Char == '/') return 63;
    return 0;
}

} // namespace

u32 Base64Decode(const u8 *pu1In, u32 u4InLen, u8 *pu1Out)
{
    if (pu1In == nullptr || pu1Out == nullptr || u4InLen < 4) {
        return 0;
    }
    const u32 u4FullLen = 4 * ((u4InLen - 4 + 3) / 4);
    u32 u4Out = 0;
    for (u32 i = 0; i < u4FullLen; i += 4) {
        const u8 w = Base64Value(pu1In[i]);
        const u8 x = Base64Value(pu1In[i + 1]);
        const u8 y = Base64Value(pu1In[i + 2]);
        const u8 z = Base64Value(pu1In[i + 3]);
        pu1Out[u4Out++] = static_cast<u8>(w << 2 | x >> 4);
        pu1Out[u4Out++] = static_cast<u8>((x & 0x0F) << 4 | y >> 2);
        pu1Out[u4Out++] = static_cast<u8>((y & 0x03) << 6 | z);
    }

    u8 au1Last[4] = {0, 0, 0, 0};
    for (u32 i = 0; u4FullLen + i < u4InLen && i < 4; ++i) {
        au1Last[i] = pu1In[u4FullLen + i];
    }
    const u8 x = Base64Value(au1Last[1]);
    const u8 y = Base64Value(au1Last[2]);
    const u8 z = Base64Value(au1Last[3]);
    pu1Out[u4Out++] = static_cast<u8>(Base64Value(au1Last[0]) << 2 | x >> 4);
    if (au1Last[1] != '=' && au1Last[2] != '=') {
        pu1Out[u4Out++] = static_cast<u8>((x & 0x0F) << 4 | y >> 2);
    }
    if (au1Last[2] != '=' && au1Last[3] != '=') {
        pu1Out[u4Out++] = static_cast<u8>((y & 0x03) << 6 | z);
    }
    pu1Out[u4Out] = 0x00;
    return u4Out;
}
