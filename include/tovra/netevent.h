#pragma once
// The network-event chain: tells interested code (offload drivers, the
// families) about neighbour updates and redirects. Callbacks run in atomic
// context and must not sleep.
#include <tovra/types.h>

struct notifier_block;
struct dst_entry;
struct neighbour;

// NETEVENT_REDIRECT's data: the route a redirect replaced, the one it
// made, the neighbour entry it points at and the destination.
struct netevent_redirect {
    struct dst_entry *old;
    struct dst_entry *new_dst;
    struct neighbour *neigh;
    const void *daddr;
};

enum netevent_notif_type {
    NETEVENT_NEIGH_UPDATE = 1,      // data: the struct neighbour
    NETEVENT_REDIRECT,              // data: the family's redirect record
};

extern "C" {
int register_netevent_notifier(struct notifier_block *nb);
int unregister_netevent_notifier(struct notifier_block *nb);
int call_netevent_notifiers(unsigned long val, void *v);
}
