#pragma once
// Local descriptor table and TLS descriptor requests of user programs
// (modify_ldt, set_thread_area, get_thread_area).
#include <tovra/types.h>

#define LDT_ENTRIES     8192    // most entries one table holds
#define LDT_ENTRY_SIZE  8       // bytes of one descriptor

#ifndef __ASSEMBLER__
// A segment as user space asks for it: 16 bytes, the flag bits in one
// little-endian word in this bit order.
struct user_desc {
    unsigned int entry_number;
    unsigned int base_addr;
    unsigned int limit;
    unsigned int seg_32bit : 1;
    unsigned int contents : 2;
    unsigned int read_exec_only : 1;
    unsigned int limit_in_pages : 1;
    unsigned int seg_not_present : 1;
    unsigned int useable : 1;
};
static_assert(sizeof(struct user_desc) == 16);
static_assert(__builtin_offsetof(struct user_desc, limit) == 8);
#endif

#define MODIFY_LDT_CONTENTS_DATA    0
#define MODIFY_LDT_CONTENTS_STACK   1   // expand-down data
#define MODIFY_LDT_CONTENTS_CODE    2
