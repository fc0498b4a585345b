#pragma once
// User-space probes: handlers that run whenever any process executes the
// instruction at an offset of a file (kernel/events/uprobes.cpp), with the
// processor's half in <x86/uprobes.h>.
#include <tovra/types.h>
#include <tovra/rbtree.h>
#include <tovra/rwsem.h>
#include <tovra/wait.h>
#include <tovra/atomic.h>
#include <tovra/list.h>
#include <x86/uprobes.h>

struct inode;
struct file;
struct page;
struct vm_area_struct;
struct mm_struct;
struct task_struct;
struct pt_regs;

enum uprobe_filter_ctx {
    UPROBE_FILTER_REGISTER = 0,
    UPROBE_FILTER_UNREGISTER = 1,
    UPROBE_FILTER_MMAP = 2,
};

// Bit 0 of a handler's result: take the breakpoint out of this process.
#define UPROBE_HANDLER_REMOVE   1
#define UPROBE_HANDLER_MASK     1

// Return probes nested deeper than this in one task are left out.
#define MAX_URETPROBE_DEPTH     64

struct uprobe_consumer {
    int (*handler)(struct uprobe_consumer *self, struct pt_regs *regs);
    int (*ret_handler)(struct uprobe_consumer *self, unsigned long func,
                       struct pt_regs *regs);
    bool (*filter)(struct uprobe_consumer *self, enum uprobe_filter_ctx ctx,
                   struct mm_struct *mm);
    struct uprobe_consumer *next;
};

enum uprobe_task_state {
    UTASK_RUNNING = 0,
    UTASK_SSTEP = 1,
    UTASK_SSTEP_ACK = 2,
    UTASK_SSTEP_TRAPPED = 3,
};

struct uprobe;
struct return_instance;

// One per task, made on its first probe hit; only the task touches it.
struct uprobe_task {
    enum uprobe_task_state state;
    union {
        struct {
            struct arch_uprobe_task autask;
            unsigned long vaddr;            // the breakpoint being handled
        };
        struct {                            // a fresh child's only
            struct callback_head dup_xol_work;
            unsigned long dup_xol_addr;
        };
    };
    struct uprobe *active_uprobe;           // referenced while stepping
    unsigned long xol_vaddr;                // the slot in use, 0 if none
    struct return_instance *return_instances;   // newest first
    unsigned int depth;
};

// The execute-out-of-line page of one address space: slot 0 is the return
// trampoline (one 0xcc), the other 31 hold instructions being stepped.
#define UPROBE_XOL_SLOTS    32

struct xol_area {
    wait_queue_head_t wq;       // tasks waiting for a free slot
    atomic_t slot_count;        // slots in use, the trampoline included
    unsigned long *bitmap;      // one word: a bit per slot
    struct page *page;
    unsigned long vaddr;        // user address of the page
};

extern "C" {
int uprobe_register(struct inode *inode, loff_t offset, struct uprobe_consumer *uc);
void uprobe_unregister(struct inode *inode, loff_t offset, struct uprobe_consumer *uc);
int uprobe_apply(struct inode *inode, loff_t offset, struct uprobe_consumer *uc, bool add);

// Hooks of the memory, process and signal code; cheap while no probe exists.
int uprobe_mmap(struct vm_area_struct *vma);
void uprobe_munmap(struct vm_area_struct *vma, unsigned long start, unsigned long end);
void uprobe_start_dup_mmap(void);
void uprobe_end_dup_mmap(void);
void uprobe_dup_mmap(struct mm_struct *oldmm, struct mm_struct *newmm);
void uprobe_copy_process(struct task_struct *t, unsigned long flags);
void uprobe_free_utask(struct task_struct *t);
void uprobe_clear_state(struct mm_struct *mm);
bool uprobe_deny_signal(void);

// From the processor's trap notifier and the way back to user mode.
int uprobe_pre_sstep_notifier(struct pt_regs *regs);
int uprobe_post_sstep_notifier(struct pt_regs *regs);
void uprobe_notify_resume(struct pt_regs *regs);
unsigned long uprobe_get_swbp_addr(struct pt_regs *regs);
// Writes one opcode byte into mm's private copy of the page at vaddr.
int uprobe_write_opcode(struct mm_struct *mm, unsigned long vaddr, uprobe_opcode_t opcode);
}
