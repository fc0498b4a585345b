#pragma once
#include <tovra/types.h>

// Fatal assertions stop the current thread through the invalid-opcode trap:
// BUG() is a ud2 instruction with an entry in the bug table that names its
// file and line. Warnings print file and line once or every time and carry
// on.

// Taint bits of tainted_mask: what made the running kernel untrustworthy.
#define TAINT_PROPRIETARY_MODULE    0
#define TAINT_FORCED_MODULE         1
#define TAINT_UNSAFE_SMP            2
#define TAINT_FORCED_RMMOD          3
#define TAINT_MACHINE_CHECK         4
#define TAINT_BAD_PAGE              5
#define TAINT_USER                  6
#define TAINT_DIE                   7
#define TAINT_OVERRIDDEN_ACPI_TABLE 8
#define TAINT_WARN                  9
#define TAINT_CRAP                  10
#define TAINT_FIRMWARE_WORKAROUND   11
#define TAINT_OOT_MODULE            12
#define TAINT_FLAGS_COUNT           13

// bug_entry.flags: a warning, and the taint it adds in bits 8-15.
#define BUGFLAG_WARNING     (1 << 0)
#define BUGFLAG_TAINT(taint) (BUGFLAG_WARNING | ((taint) << 8))
#define BUG_GET_TAINT(bug)  ((bug)->flags >> 8)

#ifndef __ASSEMBLER__
enum lockdep_ok {
    LOCKDEP_STILL_OK,
    LOCKDEP_NOW_UNRELIABLE,
};

enum bug_trap_type {
    BUG_TRAP_TYPE_NONE = 0,
    BUG_TRAP_TYPE_WARN = 1,
    BUG_TRAP_TYPE_BUG = 2,
};

// One record of the "__bug_table" section, written by the BUG() macro.
struct bug_entry {
    unsigned long bug_addr;
    const char *file;
    u16 line;
    u16 flags;
};
static_assert(sizeof(struct bug_entry) == 12);
static_assert(__builtin_offsetof(struct bug_entry, line) == 8);

struct pt_regs;

extern "C" {
extern unsigned long tainted_mask;
extern const struct bug_entry __start___bug_table[], __stop___bug_table[];
// Sets taint bit `flag`; counted by the in-kernel test framework.
void add_taint(unsigned flag, enum lockdep_ok lockdep_ok);
int test_taint(unsigned flag);
unsigned long get_taint(void);
// "Not tainted" or "Tainted: " and one letter or blank per flag; a static
// buffer, for report paths only.
const char *print_tainted(void);
void print_oops_end_marker(void);
__cold void warn_slowpath_null(const char *file, int line);
__printf(3, 4) __cold void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...);
__printf(4, 5) __cold void warn_slowpath_fmt_taint(const char *file, int line, unsigned taint,
                                                   const char *fmt, ...);
// Classifies and reports the trap at bugaddr; any context (trap handlers).
enum bug_trap_type report_bug(unsigned long bugaddr, struct pt_regs *regs);
const struct bug_entry *find_bug(unsigned long bugaddr);
int is_valid_bugaddr(unsigned long ip);
#ifdef TOVRA_HOST
__noreturn __cold void __bug(const char *file, int line);
#endif
}

#ifdef TOVRA_HOST
#define BUG() __bug(__FILE__, __LINE__)
#else
// ud2 and its table entry: the invalid-opcode handler finds file and line.
#define BUG()                                                               \
    do {                                                                    \
        asm volatile("1:\tud2\n"                                            \
                     ".pushsection __bug_table,\"a\"\n"                     \
                     "2:\t.long 1b, %c0\n"                                  \
                     "\t.word %c1, 0\n"                                     \
                     "\t.org 2b + %c2\n"                                    \
                     ".popsection"                                          \
                     : : "i"(__FILE__), "i"(__LINE__), "i"(sizeof(struct bug_entry))); \
        __builtin_unreachable();                                            \
    } while (0)
#endif
#define BUG_ON(c) do { if (unlikely(c)) BUG(); } while (0)
#define WARN_ON(c) ({ bool _w = !!(c); if (unlikely(_w)) warn_slowpath_null(__FILE__, __LINE__); unlikely(_w); })
#define WARN(c, fmt, ...) ({ bool _w = !!(c); if (unlikely(_w)) warn_slowpath_fmt(__FILE__, __LINE__, fmt, ##__VA_ARGS__); unlikely(_w); })
#define WARN_TAINT(c, taint, fmt, ...) ({ bool _w = !!(c); \
    if (unlikely(_w)) warn_slowpath_fmt_taint(__FILE__, __LINE__, taint, fmt, ##__VA_ARGS__); unlikely(_w); })
#define WARN_ON_ONCE(c) ({ static bool _done; bool _w = !!(c); \
    if (unlikely(_w) && !_done) { _done = true; warn_slowpath_null(__FILE__, __LINE__); } unlikely(_w); })
#define WARN_ONCE(c, fmt, ...) ({ static bool _done; bool _w = !!(c); \
    if (unlikely(_w) && !_done) { _done = true; warn_slowpath_fmt(__FILE__, __LINE__, fmt, ##__VA_ARGS__); } unlikely(_w); })
#endif

#ifndef __ASSEMBLER__
extern "C" {
// The identification line of this CPU and task and a trace of the current
// stack; dumps of several CPUs do not interleave. Any context.
void dump_stack(void);
// Non-zero: an oops is being reported, consoles ignore their locks; zero:
// the report is over, the consoles print what it left.
void bust_spinlocks(int yes);
// Before a task dies of an oops: the console lock it took to print an
// earlier oops goes back.
void oops_release_console(void);
// smp_processor_id() of debugging builds: reports a use from code that may
// move to another CPU.
int debug_smp_processor_id(void);
// Raised by copy_from_user's size check; prints a warning.
void copy_from_user_overflow(void);
}
#endif
