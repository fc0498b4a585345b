#pragma once
// Per-CPU rw-semaphores: while no writer is around, readers only count on
// their CPU; a writer turns readers to the slow path, waits for the fast
// ones to drain and pays with two scheduler grace periods. Readers do not
// nest: a second down_read can deadlock against a writer that came between.
#include <tovra/rwsem.h>
#include <tovra/wait.h>
#include <tovra/atomic.h>

struct percpu_rw_semaphore {
    unsigned int *fast_read_ctr;    // per-CPU; only the sum means anything
    atomic_t write_ctr;             // writers active or waiting
    struct rw_semaphore rw_sem;     // the writer's; slow readers pass through
    atomic_t slow_read_ctr;         // active readers outside the per-CPU counts
    wait_queue_head_t write_waitq;  // where the writer waits for readers
};

extern "C" {
// 0 or -ENOMEM.
int __percpu_init_rwsem(struct percpu_rw_semaphore *brw, const char *name, void *key);
void percpu_free_rwsem(struct percpu_rw_semaphore *brw);
// May sleep.
void percpu_down_read(struct percpu_rw_semaphore *brw);
void percpu_up_read(struct percpu_rw_semaphore *brw);
void percpu_down_write(struct percpu_rw_semaphore *brw);
void percpu_up_write(struct percpu_rw_semaphore *brw);
}

#define percpu_init_rwsem(brw) __percpu_init_rwsem((brw), #brw, nullptr)
