#pragma once
// Personalities: a base number in the low byte (the execution domain) and
// flags above it that change how a process runs.

#define UNAME26             0x0020000   // uname reports a 2.6-style release
#define ADDR_NO_RANDOMIZE   0x0040000   // no address-space randomisation
#define FDPIC_FUNCPTRS      0x0080000
#define MMAP_PAGE_ZERO      0x0100000   // page zero is mapped at exec
#define ADDR_COMPAT_LAYOUT  0x0200000   // the legacy bottom-up layout
#define READ_IMPLIES_EXEC   0x0400000   // readable mappings are executable
#define ADDR_LIMIT_32BIT    0x0800000
#define SHORT_INODE         0x1000000
#define WHOLE_SECONDS       0x2000000
// select, pselect6 and ppoll leave the caller's timeout unchanged.
#define STICKY_TIMEOUTS     0x4000000
#define ADDR_LIMIT_3GB      0x8000000

#define PER_MASK            0x00ff

#define PER_TOVRA           0x0000
#define PER_TOVRA_32BIT     (0x0000 | ADDR_LIMIT_32BIT)
#define PER_TOVRA_FDPIC     (0x0000 | FDPIC_FUNCPTRS)
#define PER_SVR4            (0x0001 | STICKY_TIMEOUTS | MMAP_PAGE_ZERO)
#define PER_SVR3            (0x0002 | STICKY_TIMEOUTS | SHORT_INODE)
#define PER_SCOSVR3         (0x0003 | STICKY_TIMEOUTS | WHOLE_SECONDS | SHORT_INODE)
#define PER_OSR5            (0x0003 | STICKY_TIMEOUTS | WHOLE_SECONDS)
#define PER_WYSEV386        (0x0004 | STICKY_TIMEOUTS | SHORT_INODE)
#define PER_ISCR4           (0x0005 | STICKY_TIMEOUTS)
#define PER_BSD             0x0006
#define PER_SUNOS           (0x0006 | STICKY_TIMEOUTS)
#define PER_XENIX           (0x0007 | STICKY_TIMEOUTS | SHORT_INODE)
#define PER_TOVRA32         0x0008
#define PER_TOVRA32_3GB     (0x0008 | ADDR_LIMIT_3GB)
#define PER_IRIX32          (0x0009 | STICKY_TIMEOUTS)
#define PER_IRIXN32         (0x000a | STICKY_TIMEOUTS)
#define PER_IRIX64          (0x000b | STICKY_TIMEOUTS)
#define PER_RISCOS          0x000c
#define PER_SOLARIS         (0x000d | STICKY_TIMEOUTS)
#define PER_UW7             (0x000e | STICKY_TIMEOUTS | MMAP_PAGE_ZERO)
#define PER_OSF4            0x000f
#define PER_HPUX            0x0010

static_assert(PER_SVR4 == 0x4100001 && PER_SCOSVR3 == 0x7000003 && PER_OSR5 == 0x6000003);
static_assert(PER_XENIX == 0x5000007 && PER_UW7 == 0x410000E && PER_TOVRA32_3GB == 0x8000008);
