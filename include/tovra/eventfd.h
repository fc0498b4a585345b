#pragma once
// Event counters: one u64 behind an anonymous file, added to by writes and
// by kernel producers (eventfd_signal), taken by reads.
#include <tovra/types.h>
#include <tovra/kref.h>
#include <tovra/wait.h>
#include <uapi/tovra/eventfd.h>

struct file;

#define EFD_SHARED_FCNTL_FLAGS (O_CLOEXEC | O_NONBLOCK)
#define EFD_FLAGS_SET (EFD_SHARED_FCNTL_FLAGS | EFD_SEMAPHORE)

struct eventfd_ctx {
    struct kref kref;           // the file's, plus one per kernel holder
    wait_queue_head_t wqh;      // its lock guards count
    u64 count;
    unsigned int flags;
};

extern "C" {
struct file *eventfd_file_create(unsigned int count, int flags);
// Adds n, clipped to the room left below ULLONG_MAX; the amount added. Any
// context that may take a sleeping spinlock.
u64 eventfd_signal(struct eventfd_ctx *ctx, u64 n);
ssize_t eventfd_ctx_read(struct eventfd_ctx *ctx, int no_wait, u64 *cnt);
int eventfd_ctx_remove_wait_queue(struct eventfd_ctx *ctx, wait_queue_t *wait, u64 *cnt);
struct file *eventfd_fget(int fd);
struct eventfd_ctx *eventfd_ctx_fileget(struct file *file);
struct eventfd_ctx *eventfd_ctx_fdget(int fd);
struct eventfd_ctx *eventfd_ctx_get(struct eventfd_ctx *ctx);
void eventfd_ctx_put(struct eventfd_ctx *ctx);
}
