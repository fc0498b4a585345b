#pragma once
// Notifier blocks: one entry of a callback chain, called in priority order.
// FIXME(#10): only the entry type and the return codes are
// here; the chains themselves arrive with their subsystem.
#include <tovra/types.h>

struct notifier_block;
typedef int (*notifier_fn_t)(struct notifier_block *nb, unsigned long action, void *data);

struct notifier_block {
    notifier_fn_t notifier_call;
    struct notifier_block *next;
    int priority;               // higher runs first
};

#define NOTIFY_DONE       0x0000
#define NOTIFY_OK         0x0001
#define NOTIFY_STOP_MASK  0x8000
#define NOTIFY_BAD        (NOTIFY_STOP_MASK | 0x0002)
#define NOTIFY_STOP       (NOTIFY_OK | NOTIFY_STOP_MASK)

// A negative errno as a chain result that stops the chain, and back.
static inline int notifier_from_errno(int err)
{
    return err ? NOTIFY_STOP_MASK | (NOTIFY_OK - err) : NOTIFY_OK;
}
static inline int notifier_to_errno(int ret)
{
    ret &= ~NOTIFY_STOP_MASK;
    return ret > NOTIFY_OK ? NOTIFY_OK - ret : 0;
}
