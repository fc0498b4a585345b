#pragma once
// The garbage state of the destination cache, shared with its tests.
#include <tovra/dst.h>
#include <tovra/spinlock.h>
#include <tovra/workqueue.h>

// Entries freed while still referenced, waiting for the garbage work.
struct dst_garbage_state {
    spinlock_t lock;                // guards all four; taken with bottom halves off
    struct dst_entry *list;
    unsigned long timer_inc;        // jiffies added to the delay on a poor run
    unsigned long timer_expires;    // the work's next delay
};

extern "C" {
extern struct dst_garbage_state dst_garbage;
extern struct delayed_work dst_gc_work;
void dst_gc_task(struct work_struct *work);
}
