#pragma once
// Exception-table entries: both fields are offsets from the field itself, so
// a table needs no relocation and can be sorted in place.
#include <tovra/types.h>

struct exception_table_entry {
    int insn, fixup;
};
static_assert(sizeof(struct exception_table_entry) == 8);

// fixup - insn at or above this marks an access in a batched user-access
// section: continue after the faulting instruction and flag the thread.
#define EXTABLE_MARKED_DELTA 0x7fffffec
#define EXTABLE_MARKED_BIAS  0x7ffffff0

struct pt_regs;

extern "C" {
extern const struct exception_table_entry __start___ex_table[], __stop___ex_table[];
const struct exception_table_entry *search_extable(const struct exception_table_entry *first,
                                                   const struct exception_table_entry *last,
                                                   unsigned long value);
const struct exception_table_entry *search_exception_tables(unsigned long addr);
int early_fixup_exception(unsigned long *ip);
int fixup_exception(struct pt_regs *regs);
// Sorts a table (a module's, at load) in place by instruction address.
void sort_extable(struct exception_table_entry *start, struct exception_table_entry *finish);
int cmp_ex(const void *a, const void *b);
}

// An entry for the instruction at label `from`: a fault there continues at
// label `to`.
#define _ASM_EXTABLE(from, to)                  \
    " .pushsection \"__ex_table\",\"a\"\n"     \
    " .balign 4\n"                              \
    " .long (" #from ") - .\n"                  \
    " .long (" #to ") - .\n"                    \
    " .popsection\n"

static inline unsigned long ex_insn_addr(const struct exception_table_entry *x)
{
    return (unsigned long)&x->insn + x->insn;
}
static inline unsigned long ex_fixup_addr(const struct exception_table_entry *x)
{
    return (unsigned long)&x->fixup + x->fixup;
}
// The raw difference as a signed number: a fix-up placed before its
// instruction gives a negative one and is never marked. Computed wide, so
// that it cannot overflow.
static inline bool ex_is_marked(const struct exception_table_entry *x)
{
    return (long long)x->fixup - x->insn >= EXTABLE_MARKED_DELTA;
}
