// The identification lines of stack dumps, read back from the log ring.
#include <tovra/ktest.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/smp.h>
#include <tovra/sched.h>
#include <x86/page_types.h>
#include <generated/compile.h>
#include "internal.h"

extern "C" {
extern char dump_stack_arch_desc_str[128];
const char *print_tainted(void);
}

namespace {

// Texts of the records stored since (seq, idx), NUL-terminated into lines.
int records_since(u64 seq, u32 idx, char lines[][160], int max)
{
    int n = 0;
    for (; seq < log_next_seq && n < max; seq++, n++) {
        const struct printk_log *msg = log_from_idx(idx);
        size_t len = msg->text_len < 159 ? msg->text_len : 159;
        memcpy(lines[n], log_text(msg), len);
        lines[n][len] = '\0';
        idx = log_next(idx);
    }
    return n;
}

} // namespace

KTEST(dump_stack, identification_lines)
{
    char saved[sizeof(dump_stack_arch_desc_str)];
    char lines[4][160];
    char want[160];

    memcpy(saved, dump_stack_arch_desc_str, sizeof(saved));
    strlcpy(dump_stack_arch_desc_str, "QEMU test machine", sizeof(dump_stack_arch_desc_str));

    u64 seq = log_next_seq;
    u32 idx = log_next_idx;
    dump_stack_print_info(KERN_INFO);
    KASSERT(records_since(seq, idx, lines, 4) == 2);
    snprintf(want, sizeof(want), "CPU: %d PID: %d Comm: %s %s %s #1 i686 PAE",
             raw_smp_processor_id(), current->pid, current->comm, print_tainted(), UTS_RELEASE);
    KEXPECT(!strcmp(lines[0], want), "got '%s' want '%s'", lines[0], want);
    KEXPECT(!strcmp(lines[1], "Hardware name: QEMU test machine"), "got '%s'", lines[1]);

    // Without a machine name the line is left out; the task line follows.
    dump_stack_arch_desc_str[0] = '\0';
    seq = log_next_seq;
    idx = log_next_idx;
    show_regs_print_info(KERN_INFO);
    KASSERT(records_since(seq, idx, lines, 4) == 2);
    KEXPECT(!strncmp(lines[0], "CPU: ", 5), "got '%s'", lines[0]);
    unsigned long sp;
    asm volatile("movl %%esp, %0" : "=r"(sp));
    void *ti = (void *)(sp & ~(THREAD_SIZE - 1UL));
    // The task's own stack record is the one under the stack pointer.
    snprintf(want, sizeof(want), "task: %p ti: %p task.ti: %p", (void *)current, ti, ti);
    KEXPECT(!strcmp(lines[1], want), "got '%s' want '%s'", lines[1], want);

    memcpy(dump_stack_arch_desc_str, saved, sizeof(saved));
}
