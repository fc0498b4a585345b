// The checked single-value stores behind put_user. Private register contract
// (see <x86/uaccess.h>): address in %eax, value in %edx (high half of 8
// bytes in %ecx); status in %eax; %ecx is scratch for 1, 2 and 4 bytes. Each
// store has an exception-table entry; a refused range or a fault gives
// -EFAULT and nothing more is stored.
#include <tovra/types.h>
#include <tovra/compiler.h>
#include <tovra/errno.h>
#include <x86/uaccess.h>

#define TI_addr_limit 28
static_assert(__builtin_offsetof(struct thread_info, addr_limit) == TI_addr_limit);
static_assert(THREAD_SIZE == 8192);

// Refuses [addr, addr + n) unless addr < limit - (n - 1) (no wrap either),
// with reg as scratch.
#define PUT_USER_CHECK(n, reg, bad)                                              \
    "\tmovl %esp, " reg "\n"                                                     \
    "\tandl $-8192, " reg "\n"                                                   \
    "\tmovl " __stringify(TI_addr_limit) "(" reg "), " reg "\n"                  \
    "\tsubl $" #n " - 1, " reg "\n"                                              \
    "\tjbe " #bad "\n"                                                           \
    "\tcmpl " reg ", %eax\n"                                                     \
    "\tjae " #bad "\n"

#define ENTRY(name)                                                              \
    "\t.globl " #name "\n"                                                       \
    "\t.type " #name ", @function\n"                                             \
    "\t.p2align 4\n" #name ":\n"
#define END(name) "\t.size " #name ", . - " #name "\n"

asm(".text\n"
    ENTRY(__put_user_1)
    PUT_USER_CHECK(1, "%ecx", bad_put_user)
    "\t" ASM_STAC "\n"
    "1:\tmovb %dl, (%eax)\n"
    "\txorl %eax, %eax\n"
    "\t" ASM_CLAC "\n"
    "\tret\n"
    END(__put_user_1)
    _ASM_EXTABLE(1b, bad_put_user)

    ENTRY(__put_user_2)
    PUT_USER_CHECK(2, "%ecx", bad_put_user)
    "\t" ASM_STAC "\n"
    "2:\tmovw %dx, (%eax)\n"
    "\txorl %eax, %eax\n"
    "\t" ASM_CLAC "\n"
    "\tret\n"
    END(__put_user_2)
    _ASM_EXTABLE(2b, bad_put_user)

    ENTRY(__put_user_4)
    PUT_USER_CHECK(4, "%ecx", bad_put_user)
    "\t" ASM_STAC "\n"
    "3:\tmovl %edx, (%eax)\n"
    "\txorl %eax, %eax\n"
    "\t" ASM_CLAC "\n"
    "\tret\n"
    END(__put_user_4)
    _ASM_EXTABLE(3b, bad_put_user)

    // Two 4-byte stores, not one atomic access; %ebx is saved around the check.
    ENTRY(__put_user_8)
    "\tpushl %ebx\n"
    PUT_USER_CHECK(8, "%ebx", bad_put_user_8)
    "\tpopl %ebx\n"
    "\t" ASM_STAC "\n"
    "4:\tmovl %edx, (%eax)\n"
    "5:\tmovl %ecx, 4(%eax)\n"
    "\txorl %eax, %eax\n"
    "\t" ASM_CLAC "\n"
    "\tret\n"
    END(__put_user_8)
    _ASM_EXTABLE(4b, bad_put_user)
    _ASM_EXTABLE(5b, bad_put_user)

    "\t.p2align 4\n"
    "bad_put_user_8:\n"
    "\tpopl %ebx\n"
    "bad_put_user:\n"
    "\tmovl $" __stringify(-EFAULT) ", %eax\n"
    "\t" ASM_CLAC "\n"
    "\tret\n");
