#include "slotcheck/SlotCallThunk.h"

// i686 only: the slot library is a 32-bit DLL with 32-bit arguments.
static_assert(sizeof(void *) == 4, "the thunk pushes 32-bit arguments");

// The stack pointer before the arguments are pushed lives in EBX, which both
// calling conventions preserve across a call. After the entry returns, the
// distance from it is the imbalance, and ESP is set back from it whatever the
// entry did to it. The stack is aligned to 16 bytes for the call, as some
// compilers' code in the callee expects.
__asm__(
    ".text\n"
    ".globl _SlotCallChecked\n"
    ".def _SlotCallChecked; .scl 2; .type 32; .endef\n"
    "_SlotCallChecked:\n"
    "    pushl %ebp\n"
    "    movl  %esp, %ebp\n"
    "    pushl %ebx\n"
    "    pushl %esi\n"
    "    pushl %edi\n"
    "    movl  12(%ebp), %esi\n"          // pau4Args
    "    movl  16(%ebp), %ecx\n"          // u4Count
    "    movl  %ecx, %eax\n"
    "    shll  $2, %eax\n"
    "    movl  %esp, %edx\n"
    "    subl  %eax, %edx\n"
    "    andl  $-16, %edx\n"              // where ESP will be once the arguments are pushed
    "    addl  %eax, %edx\n"
    "    movl  %edx, %esp\n"
    "    movl  %esp, %ebx\n"              // ESP as a stdcall entry must leave it
    "    testl %ecx, %ecx\n"
    "    jz    2f\n"
    "1:\n"
    "    pushl -4(%esi,%ecx,4)\n"         // last argument first
    "    decl  %ecx\n"
    "    jnz   1b\n"
    "2:\n"
    "    movl  8(%ebp), %eax\n"
    "    call  *%eax\n"
    "    movl  %esp, %ecx\n"
    "    subl  %ebx, %ecx\n"              // the imbalance
    "    leal  -12(%ebp), %esp\n"         // back to the saved registers, whatever the entry did
    "    movl  20(%ebp), %edx\n"
    "    testl %edx, %edx\n"
    "    jz    3f\n"
    "    movl  %ecx, (%edx)\n"
    "3:\n"
    "    popl  %edi\n"
    "    popl  %esi\n"
    "    popl  %ebx\n"
    "    popl  %ebp\n"
    "    ret\n");
