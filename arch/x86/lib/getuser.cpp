// The checked single-value loads behind get_user. Private register contract
// (see <x86/uaccess.h>): address in %eax; status in %eax and the value,
// zero-extended, in %edx (high half of 8 bytes in %ecx). Each load has an
// exception-table entry; a refused range or a fault gives -EFAULT and 0.
#include <tovra/types.h>
#include <tovra/compiler.h>
#include <tovra/errno.h>
#include <x86/uaccess.h>

// The address limit is read straight from thread_info at the stack's base.
#define TI_addr_limit 28
static_assert(__builtin_offsetof(struct thread_info, addr_limit) == TI_addr_limit);
static_assert(THREAD_SIZE == 8192);

// Refuses [addr, addr + n) unless addr < limit - (n - 1), which also refuses
// ranges that wrap. Uses %edx as scratch.
#define GET_USER_CHECK(n, bad)                                                      \
    "\tmovl %esp, %edx\n"                                                        \
    "\tandl $-8192, %edx\n"                                                      \
    "\tmovl " __stringify(TI_addr_limit) "(%edx), %edx\n"                        \
    "\tsubl $" #n " - 1, %edx\n"                                                 \
    "\tjbe " #bad "\n"                                                          \
    "\tcmpl %edx, %eax\n"                                                        \
    "\tjae " #bad "\n"

#define ENTRY(name)                                                              \
    "\t.globl " #name "\n"                                                       \
    "\t.type " #name ", @function\n"                                             \
    "\t.p2align 4\n" #name ":\n"
#define END(name) "\t.size " #name ", . - " #name "\n"

asm(".text\n"
    ENTRY(__get_user_1)
    GET_USER_CHECK(1, bad_get_user)
    "\t" ASM_STAC "\n"
    "1:\tmovzbl (%eax), %edx\n"
    "\txorl %eax, %eax\n"
    "\t" ASM_CLAC "\n"
    "\tret\n"
    END(__get_user_1)
    _ASM_EXTABLE(1b, bad_get_user)

    ENTRY(__get_user_2)
    GET_USER_CHECK(2, bad_get_user)
    "\t" ASM_STAC "\n"
    "2:\tmovzwl (%eax), %edx\n"
    "\txorl %eax, %eax\n"
    "\t" ASM_CLAC "\n"
    "\tret\n"
    END(__get_user_2)
    _ASM_EXTABLE(2b, bad_get_user)

    ENTRY(__get_user_4)
    GET_USER_CHECK(4, bad_get_user)
    "\t" ASM_STAC "\n"
    "3:\tmovl (%eax), %edx\n"
    "\txorl %eax, %eax\n"
    "\t" ASM_CLAC "\n"
    "\tret\n"
    END(__get_user_4)
    _ASM_EXTABLE(3b, bad_get_user)

    // Two 4-byte loads, not one atomic access.
    ENTRY(__get_user_8)
    GET_USER_CHECK(8, bad_get_user_8)
    "\t" ASM_STAC "\n"
    "4:\tmovl 4(%eax), %ecx\n"
    "5:\tmovl (%eax), %edx\n"
    "\txorl %eax, %eax\n"
    "\t" ASM_CLAC "\n"
    "\tret\n"
    END(__get_user_8)
    _ASM_EXTABLE(4b, bad_get_user_8)
    _ASM_EXTABLE(5b, bad_get_user_8)

    // Failure exits: -EFAULT with a zero value (both halves for 8 bytes).
    "\t.p2align 4\n"
    "bad_get_user_8:\n"
    "\txorl %ecx, %ecx\n"
    "bad_get_user:\n"
    "\txorl %edx, %edx\n"
    "\tmovl $" __stringify(-EFAULT) ", %eax\n"
    "\t" ASM_CLAC "\n"
    "\tret\n");
