// An output area whose room ends right at a page that allows no access, so
// that a slot library that writes (or reads) past the room it was given is
// caught in the act. The first access to the page is taken by a vectored
// exception handler, which opens the page and lets the library go on: the
// call completes, and the check sees that the page was reached and what was
// written into it. Nothing needs unwinding out of the library's code.
#pragma once

#include "tarn/Types.h"

namespace slotcheck {

class GuardedArea {
public:
    // u4Room bytes, filled with u1Fill. Valid() is false when the pages
    // cannot be had.
    explicit GuardedArea(u32 u4Room, u8 u1Fill = 0xA5);
    ~GuardedArea();
    GuardedArea(const GuardedArea &) = delete;
    GuardedArea &operator=(const GuardedArea &) = delete;

    bool Valid() const { return m_pu1Room != nullptr; }
    u8 *Data() { return m_pu1Room; }
    const u8 *Data() const { return m_pu1Room; }
    u32 Room() const { return m_u4Room; }

    // Fills the room again and closes the page after it again.
    void Refill(u8 u1Fill);
    // The page after the room was reached since the last fill.
    bool Overran() const;
    // How many bytes of that page are no longer zero (what was written past the room).
    u32 BytesWrittenPast() const;
    // How many bytes of the room no longer hold the fill.
    u32 BytesChanged() const;
    // One past the last byte of the room that no longer holds the fill (0: none changed).
    u32 ChangedExtent() const;

private:
    u8 *m_pu1Base = nullptr;   // the allocation
    u8 *m_pu1Room = nullptr;
    u8 *m_pu1Guard = nullptr;  // the page after the room
    u32 m_u4Room = 0;
    u32 m_u4Alloc = 0;
    u8 m_u1Fill = 0;
    int m_iSlot = -1;          // in the handler's table of guard pages
};

} // namespace slotcheck
