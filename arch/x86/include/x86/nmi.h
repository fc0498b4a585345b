#pragma once
// Non-maskable interrupts: handlers register per NMI type and are called
// from NMI context, in list order, by do_nmi.
#include <tovra/types.h>
#include <tovra/list.h>

struct pt_regs;
struct x86_hw_tss;

// Types, the index into nmi_desc.
enum {
    NMI_LOCAL = 0,      // sources of this CPU (counters, watchdog, IPIs)
    NMI_UNKNOWN,        // the last try before the unknown report
    NMI_SERR,           // PCI system error on the reason port
    NMI_IO_CHECK,       // I/O channel check on the reason port
    NMI_MAX
};

// nmiaction.flags: insert at the head of the list instead of the tail.
#define NMI_FLAG_FIRST 1

// What a handler returns: the number of events it handled.
#define NMI_DONE    0
#define NMI_HANDLED 1

// The reason port (system control port B) and its bits.
#define NMI_REASON_PORT  0x61
#define NMI_REASON_SERR  0x80
#define NMI_REASON_IOCHK 0x40
#define NMI_REASON_MASK  (NMI_REASON_SERR | NMI_REASON_IOCHK)
#define NMI_REASON_CLEAR_SERR  0x04
#define NMI_REASON_CLEAR_IOCHK 0x08
#define NMI_REASON_CLEAR_MASK  0x0f

// Called in NMI context: must not sleep or take locks an interrupted context
// may hold.
typedef int (*nmi_handler_t)(unsigned int type, struct pt_regs *regs);

struct nmiaction {
    struct list_head list;      // in nmi_desc[type].head, read under RCU
    nmi_handler_t handler;
    unsigned long flags;        // NMI_FLAG_FIRST
    const char *name;           // what unregister_nmi_handler looks for
};

// Per CPU.
struct nmi_stats {
    unsigned int normal;        // events NMI_LOCAL handlers claimed
    unsigned int unknown;       // unclaimed, including NMI_UNKNOWN handlers' claims
    unsigned int external;      // reason-port events
    unsigned int swallow;       // back-to-back NMIs taken as expected
};

// The 32-bit nesting state of do_nmi (per CPU). An NMI that arrives while one
// runs (possible after an exception inside the handler re-enabled NMIs) only
// latches; the running one loops once more.
enum nmi_states {
    NMI_NOT_RUNNING = 0,
    NMI_EXECUTING,
    NMI_LATCHED,
};

// The double-fault task's stack, in words.
#define DOUBLEFAULT_STACKSIZE 1024

#ifndef __ASSEMBLER__
#include <x86/percpu.h>
#include <tovra/atomic.h>

extern "C" {
DECLARE_PER_CPU(struct nmi_stats, nmi_stats);
DECLARE_PER_CPU(int, nmi_state);            // enum nmi_states
DECLARE_PER_CPU(unsigned long, nmi_cr2);
DECLARE_PER_CPU(unsigned long, last_nmi_rip);
DECLARE_PER_CPU(bool, swallow_nmi);

// While non-zero, NMIs are counted but not dispatched (stop_nmi).
extern atomic_t ignore_nmis;
// The longest handler run seen, in scheduler-clock units.
extern u64 nmi_longest_ns;
// Panic instead of going on ("unknown_nmi_panic", the sysctls).
extern int unknown_nmi_panic;
extern int panic_on_unrecovered_nmi;
extern int panic_on_io_nmi;

// Process context only (takes the type's sleeping lock). 0, or -EINVAL when
// the action has no handler.
int __register_nmi_handler(unsigned int type, struct nmiaction *action);
// Removes the first action of that name and waits until no CPU can still be
// running it. Process context only.
void unregister_nmi_handler(unsigned int type, const char *name);

void stop_nmi(void);
void restart_nmi(void);
// This CPU's next NMI is not taken for a back-to-back one (idle entry).
void local_touch_nmi(void);

// The reason byte of the platform (port 0x61 on PCs).
unsigned char default_get_nmi_reason(void);
// The reports of the reason port's two error lines, unless a handler of
// NMI_SERR or NMI_IO_CHECK claims the event. NMI context.
void pci_serr_error(unsigned char reason, struct pt_regs *regs);
void io_check_error(unsigned char reason, struct pt_regs *regs);

// A debugging hook of the double-fault path; does nothing here.
void df_debug(struct pt_regs *regs, long error_code);

// The double-fault task's segment, GDT entry 31 of every CPU, and its stack.
extern struct x86_hw_tss doublefault_tss;
extern unsigned long doublefault_stack[DOUBLEFAULT_STACKSIZE];
}

// A static action per call site; fn is also the action's identity.
#define register_nmi_handler(t, fn, fg, n)                                   \
    ({                                                                       \
        static struct nmiaction fn##_na = {                                  \
            .list = {}, .handler = (fn), .flags = (fg), .name = (n),         \
        };                                                                   \
        __register_nmi_handler((t), &fn##_na);                               \
    })
#endif
