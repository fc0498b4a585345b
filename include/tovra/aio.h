#pragma once
// Asynchronous I/O contexts: requests (struct kiocb, <tovra/fs_file.h>)
// started through a file's aio_read/aio_write/aio_fsync and completed into
// a ring of events mapped into the submitting process.
#include <tovra/types.h>
#include <tovra/fs_file.h>
#include <uapi/tovra/aio_abi.h>

struct mm_struct;
struct kioctx;

extern "C" {
// System-wide sum of the live contexts' max_reqs, and its limit (half of
// what the sum may reach); guarded by aio_nr_lock.
extern unsigned long aio_nr;
extern unsigned long aio_max_nr;

// Completes a request once: an asynchronous one posts its event (and
// signals its eventfd) and is freed; a synchronous one wakes its waiter.
// Any context that may take a sleeping spinlock.
void aio_complete(struct kiocb *iocb, long res, long res2);
// Makes the request cancellable by io_cancel and context teardown.
void kiocb_set_cancel_fn(struct kiocb *req, kiocb_cancel_fn *cancel);
// The result of a synchronous request whose operation returned -EIOCBQUEUED.
ssize_t wait_on_sync_kiocb(struct kiocb *req);
// Kills every context of an address space whose last user is gone.
void exit_aio(struct mm_struct *mm);
// Tests only: called by io_setup once the new ring is mapped at base,
// before the context is charged to aio_nr and entered in the table.
extern void (*ioctx_alloc_mapped_hook)(unsigned long base, unsigned long size);
}
