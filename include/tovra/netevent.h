#pragma once
// The network-event chain: tells interested code (offload drivers, the
// families) about neighbour updates and redirects. Callbacks run in atomic
// context and must not sleep.
#include <tovra/types.h>

struct notifier_block;

enum netevent_notif_type {
    NETEVENT_NEIGH_UPDATE = 1,      // data: the struct neighbour
    NETEVENT_REDIRECT,              // data: the family's redirect record
};

extern "C" {
int register_netevent_notifier(struct notifier_block *nb);
int unregister_netevent_notifier(struct notifier_block *nb);
int call_netevent_notifiers(unsigned long val, void *v);
}
