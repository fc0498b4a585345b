#pragma once
// The timer statistics' records, open to their tests and to the /proc file.
#include <tovra/types.h>
#include <tovra/sched.h>
#include <tovra/atomic.h>
#include <tovra/user_ptr.h>
#include <tovra/ktime.h>

#define MAX_ENTRIES 1024
#define TSTAT_HASH_SIZE 512
// Bit of entry.timer_flag.
#define TIMER_STATS_FLAG_DEFERRABLE 0x1

struct seq_file;
struct file;

// One counted source.
struct entry {
    struct entry *next;          // hash chain
    void *timer;
    void *start_func;            // code that armed it
    void *expire_func;           // its function
    int pid;
    unsigned long count;
    unsigned int timer_flag;
    char comm[TASK_COMM_LEN + 1];
} __attribute__((aligned(64)));

extern "C" {
extern struct entry entries[MAX_ENTRIES];
extern unsigned long nr_entries;
extern atomic_t overflow_count;

// The body of /proc/timer_stats.
int tstats_show(struct seq_file *m, void *v);
// A write to /proc/timer_stats: "1\n" starts, "0\n" stops. count or an errno.
ssize_t tstats_write(struct file *file, user_ptr<const char> buf, size_t count, loff_t *offs);
}

namespace timer_stats_detail {
// The switch behind a write, from its first byte: '1' starts collecting
// afresh, '0' stops; anything else is -EINVAL.
int apply(char ctl);
// The closing line of the report: the events and, for a sample of a
// second or more, their rate.
void print_total(struct seq_file *m, u64 events, struct timespec period);
}
