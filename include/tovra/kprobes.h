#pragma once
// Kernel probes: handlers run when the processor reaches a chosen kernel
// instruction (kprobe), on function return (kretprobe) or with the probed
// function's arguments (jprobe). The core is kernel/kprobes.cpp, the
// processor's half arch/x86/kernel/kprobes/.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/spinlock_types.h>
#include <tovra/mutex.h>
#include <tovra/compiler.h>
#include <tovra/percpu.h>
#include <tovra/preempt.h>
#include <x86/kprobes.h>

struct pt_regs;
struct task_struct;
struct kprobe;
struct kretprobe;
struct kretprobe_instance;
struct notifier_block;

// The registration, handler and slot code: never itself probed.
#define __kprobes __attribute__((__section__(".kprobes.text")))

// Per-CPU handling states (kprobe_ctlblk.kprobe_status).
#define KPROBE_HIT_ACTIVE 0x00000001
#define KPROBE_HIT_SS     0x00000002
#define KPROBE_REENTER    0x00000004
#define KPROBE_HIT_SSDONE 0x00000008

// kprobe.flags; only KPROBE_FLAG_DISABLED may be passed in.
#define KPROBE_FLAG_GONE      1   // its code was freed
#define KPROBE_FLAG_DISABLED  2
#define KPROBE_FLAG_OPTIMIZED 4
#define KPROBE_FLAG_FTRACE    8

#define KPROBE_HASH_BITS   6
#define KPROBE_TABLE_SIZE  (1 << KPROBE_HASH_BITS)
#define KPROBE_INSN_SLOT_SIZE MAX_INSN_SIZE

typedef int (*kprobe_pre_handler_t)(struct kprobe *, struct pt_regs *);
typedef int (*kprobe_break_handler_t)(struct kprobe *, struct pt_regs *);
typedef void (*kprobe_post_handler_t)(struct kprobe *, struct pt_regs *, unsigned long flags);
typedef int (*kprobe_fault_handler_t)(struct kprobe *, struct pt_regs *, int trapnr);
typedef int (*kretprobe_handler_t)(struct kretprobe_instance *, struct pt_regs *);

struct kprobe {
    struct hlist_node hlist;        // in kprobe_table: only the owner of an address
    struct list_head list;          // an aggregate's carried probes, or the node in them
    unsigned long nmissed;
    kprobe_opcode_t *addr;
    const char *symbol_name;
    unsigned int offset;
    kprobe_pre_handler_t pre_handler;
    kprobe_post_handler_t post_handler;
    kprobe_fault_handler_t fault_handler;
    kprobe_break_handler_t break_handler;
    kprobe_opcode_t opcode;         // the first byte the breakpoint replaced
    struct arch_specific_insn ainsn;
    u32 flags;
};

struct jprobe {
    struct kprobe kp;
    void *entry;                    // entered with the probed function's arguments
};

struct kretprobe {
    struct kprobe kp;
    kretprobe_handler_t handler;
    kretprobe_handler_t entry_handler;  // non-zero: do not track this call
    int maxactive;
    int nmissed;
    size_t data_size;
    struct hlist_head free_instances;   // guarded by lock
    raw_spinlock_t lock;
};

struct kretprobe_instance {
    struct hlist_node hlist;        // in rp->free_instances or a task's bucket
    struct kretprobe *rp;           // null once the kretprobe is unregistered
    kprobe_opcode_t *ret_addr;
    struct task_struct *task;
    char data[];
};

struct kretprobe_blackpoint {
    const char *name;
    void *addr;
};

struct kprobe_blackpoint {
    const char *name;
    unsigned long start_addr;
    unsigned long range;
};

enum kprobe_slot_state {
    SLOT_CLEAN = 0,
    SLOT_DIRTY = 1,
    SLOT_USED = 2,
};

// Executable slots for copied instructions, one page at a time.
struct kprobe_insn_cache {
    struct mutex mutex;             // guards pages and every page's slots
    void *(*alloc)(void);
    void (*free)(void *);
    struct list_head pages;
    size_t insn_size;
    int nr_garbage;
};

static inline int kprobe_gone(struct kprobe *p) { return p->flags & KPROBE_FLAG_GONE; }
static inline int kprobe_disabled(struct kprobe *p)
{
    return p->flags & (KPROBE_FLAG_DISABLED | KPROBE_FLAG_GONE);
}
static inline int kprobe_optimized(struct kprobe *p) { return p->flags & KPROBE_FLAG_OPTIMIZED; }
static inline int kprobe_ftrace(struct kprobe *p) { return p->flags & KPROBE_FLAG_FTRACE; }

extern "C" {
extern struct kprobe_insn_cache kprobe_insn_slots;
extern struct kretprobe_blackpoint kretprobe_blacklist[];
extern struct kprobe_blackpoint kprobe_blacklist[];
extern char __kprobes_text_start[], __kprobes_text_end[];

int register_kprobe(struct kprobe *p);
void unregister_kprobe(struct kprobe *p);
int register_kprobes(struct kprobe **kps, int num);
void unregister_kprobes(struct kprobe **kps, int num);
int enable_kprobe(struct kprobe *kp);
int disable_kprobe(struct kprobe *kp);
int register_jprobe(struct jprobe *p);
void unregister_jprobe(struct jprobe *p);
int register_jprobes(struct jprobe **jps, int num);
void unregister_jprobes(struct jprobe **jps, int num);
int register_kretprobe(struct kretprobe *rp);
void unregister_kretprobe(struct kretprobe *rp);
int register_kretprobes(struct kretprobe **rps, int num);
void unregister_kretprobes(struct kretprobe **rps, int num);

// Under RCU-sched or with preemption off.
struct kprobe *get_kprobe(void *addr);
void kprobes_inc_nmissed_count(struct kprobe *p);
void recycle_rp_inst(struct kretprobe_instance *ri, struct hlist_head *head);
void kretprobe_hash_lock(struct task_struct *tsk, struct hlist_head **head, unsigned long *flags);
void kretprobe_hash_unlock(struct task_struct *tsk, unsigned long *flags);
struct hlist_head *kretprobe_inst_table_head(struct task_struct *tsk);
// A dead task switched away from.
void kprobe_flush_task(struct task_struct *tk);
kprobe_opcode_t *__get_insn_slot(struct kprobe_insn_cache *c);
void __free_insn_slot(struct kprobe_insn_cache *c, kprobe_opcode_t *slot, int dirty);
void dump_kprobe(struct kprobe *kp);
int pre_handler_kretprobe(struct kprobe *p, struct pt_regs *regs);
// Kills the probes on a departing module's code (a module notifier).
int kprobes_module_callback(struct notifier_block *nb, unsigned long val, void *data);

// The processor's half.
int arch_prepare_kprobe(struct kprobe *p);
void arch_arm_kprobe(struct kprobe *p);
void arch_disarm_kprobe(struct kprobe *p);
void arch_remove_kprobe(struct kprobe *p);
int arch_trampoline_kprobe(struct kprobe *p);
void arch_prepare_kretprobe(struct kretprobe_instance *ri, struct pt_regs *regs);
int arch_init_kprobes(void);
int setjmp_pre_handler(struct kprobe *p, struct pt_regs *regs);
int longjmp_break_handler(struct kprobe *p, struct pt_regs *regs);
void jprobe_return(void);
}

// The probe being handled on this CPU, and its control block.
extern "C" {
DECLARE_PER_CPU(struct kprobe *, current_kprobe);
DECLARE_PER_CPU(struct kprobe_ctlblk, kprobe_ctlblk);
}

static inline struct kprobe *kprobe_running(void)
{
    return __this_cpu_read(current_kprobe);
}
static inline void reset_current_kprobe(void)
{
    __this_cpu_write(current_kprobe, nullptr);
}
static inline struct kprobe_ctlblk *get_kprobe_ctlblk(void)
{
    return this_cpu_ptr(&kprobe_ctlblk);
}

// The page-fault path: a kernel fault that belongs to a probe on this CPU
// (preemption is off while one is handled). Inline: every fault asks.
static inline int kprobes_fault(struct pt_regs *regs, int trapnr)
{
    if (user_mode_vm(regs) || preemptible() || !kprobe_running())
        return 0;
    return kprobe_fault_handler(regs, trapnr);
}
