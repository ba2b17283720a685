// The slot-call trace: every slot-library call the driver makes, logged with
// its decoded arguments, its result code, its duration and a summary of what
// it filled. Switched on by the configuration at Initialize; when it is off
// the module's table is the library's own and nothing here runs.
//
// The text of each record is a stable grammar that tools parse
// (docs/Integration.md, "Slot-call trace"):
//   NAME(ARG, ...) = RRRRRRRR in N us[; filled: ITEM, ...]
// Secrets never appear: PINs, device responses, envelope blocks, plain and
// cipher texts and signatures are shown by their lengths only.
#pragma once

#include "slot/SlotFunctionList.h"
#include "tarn/Types.h"

// Source name of the trace's records.
#define LOG_SRC_SLOTTRACE ".\\slottrace"

// Text of the record that opens a traced session, followed by the
// performance counter's frequency: ", performance counter frequency = N Hz".
#define SLOT_TRACE_ON_TEXT "SlotTrace on"

// Replaces, in *pList, every entry the driver calls by its tracing stub; the
// entries as they were become the ones the stubs call (SlotTraceTarget), set
// before the stubs can be reached. Entries the driver never calls stay as
// they are, and so does an entry that is a stub already. Logs the opening
// record. Stubs a thread is still inside keep working when a later start
// binds another table.
void SlotTraceWrap(SlotFunctionList *pList);

// The entries the stubs call.
const SlotFunctionList &SlotTraceTarget();

// The stub of a table entry (SlotEntryIndex), or null for an entry the
// driver never calls.
void *SlotTraceStub(u32 u4Entry);

// Whole microseconds between two performance-counter values at the given
// frequency (0 for a frequency of 0 or an end before the start).
u64 SlotTraceMicroseconds(i64 i8Start, i64 i8End, i64 i8Frequency);
