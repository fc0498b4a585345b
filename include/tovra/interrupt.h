#pragma once
// Interrupt lines: the affinity notifier that tells a driver where a line's
// interrupts go.
#include <tovra/types.h>
#include <tovra/kref.h>
#include <tovra/list.h>
#include <tovra/cpumask.h>

// Owned by the registering driver. irq and kref are filled in at
// registration; the line holds one reference, and each pending notification
// one more. release runs when the last reference goes and is required.
// FIXME(#11): the work item between kref and list joins once
// work queues exist.
struct irq_affinity_notify {
    unsigned int irq;
    struct kref kref;
    struct list_head list;      // on the pending list; self-linked when idle
    void (*notify)(struct irq_affinity_notify *notify, const cpumask_t *mask);
    void (*release)(struct kref *ref);
};

extern "C" {
// May sleep. Installs notify (NULL removes) as the line's notifier; the
// previous one loses its reference. 0, or -EINVAL when the line has no
// descriptor.
int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify);
}
