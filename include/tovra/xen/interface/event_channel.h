/*
 * Gives the guest and the hypervisor one binary form for opening, signalling and closing event
 * channels. The caller picks a command number, fills the inputs of the matching block and reads
 * the fields marked out once the call has succeeded. Binding a remote port, a virq, a pirq or an
 * IPI yields a local port, as alloc_unbound does, and that port is what send, unmask, bind_vcpu
 * and close take. The FIFO part links event words into one queue per priority, with the queue
 * heads in the control block.
 */
#pragma once
// Event-channel commands of the event_channel_op hypercall and their
// argument blocks (shared with the hypervisor, so asserted).
#include <tovra/xen/interface/xen.h>

#define EVTCHNOP_bind_interdomain 0
#define EVTCHNOP_bind_virq        1
#define EVTCHNOP_bind_pirq        2
#define EVTCHNOP_close            3
#define EVTCHNOP_send             4
#define EVTCHNOP_status           5
#define EVTCHNOP_alloc_unbound    6
#define EVTCHNOP_bind_ipi         7
#define EVTCHNOP_bind_vcpu        8
#define EVTCHNOP_unmask           9
#define EVTCHNOP_reset            10
#define EVTCHNOP_init_control     11
#define EVTCHNOP_expand_array     12
#define EVTCHNOP_set_priority     13

#define EVTCHNSTAT_closed       0
#define EVTCHNSTAT_unbound      1
#define EVTCHNSTAT_interdomain  2
#define EVTCHNSTAT_pirq         3
#define EVTCHNSTAT_virq         4
#define EVTCHNSTAT_ipi          5

#define BIND_PIRQ__WILL_SHARE 1

// The FIFO ABI: event words and the per-vCPU control block.
#define EVTCHN_FIFO_PRIORITY_MAX     0
#define EVTCHN_FIFO_PRIORITY_DEFAULT 7
// Priorities run backwards: 0 is the most urgent and 15 the least, which makes the queue count 15
// + 1 = 16.
#define EVTCHN_FIFO_PRIORITY_MIN     15
#define EVTCHN_FIFO_MAX_QUEUES       (EVTCHN_FIFO_PRIORITY_MIN + 1)
// These four are bit positions, not masks: pending is 1u << 31. They share the word with the link,
// so an update must leave the other fields intact.
#define EVTCHN_FIFO_PENDING 31
#define EVTCHN_FIFO_MASKED  30
#define EVTCHN_FIFO_LINKED  29
#define EVTCHN_FIFO_BUSY    28
#define EVTCHN_FIFO_LINK_BITS 17
// Seventeen link bits give the mask 0x1ffff and ports 0 to 131071.
#define EVTCHN_FIFO_LINK_MASK ((1u << EVTCHN_FIFO_LINK_BITS) - 1)
#define EVTCHN_FIFO_NR_CHANNELS (1u << EVTCHN_FIFO_LINK_BITS)

#ifndef __ASSEMBLER__
extern "C" {

struct evtchn_bind_interdomain {
    domid_t remote_dom;
    evtchn_port_t remote_port;
    evtchn_port_t local_port;   // out
};
static_assert(sizeof(struct evtchn_bind_interdomain) == 12);

struct evtchn_bind_virq {
    u32 virq;
    u32 vcpu;
    evtchn_port_t port;         // out
};
static_assert(sizeof(struct evtchn_bind_virq) == 12);

struct evtchn_bind_pirq {
    u32 pirq;
    u32 flags;
    evtchn_port_t port;         // out
};
static_assert(sizeof(struct evtchn_bind_pirq) == 12);

struct evtchn_close {
    evtchn_port_t port;
};

struct evtchn_send {
    evtchn_port_t port;
};

struct evtchn_status {
    domid_t dom;
    evtchn_port_t port;
    u32 status;                 // out, EVTCHNSTAT_*
    u32 vcpu;                   // out
    // The status value tells which member holds data; for EVTCHNSTAT_closed none does.
    union {
        struct {
            domid_t dom;
        } unbound;
        struct {
            domid_t dom;
            evtchn_port_t port;
        } interdomain;
        u32 pirq;
        u32 virq;
    } u;
};
static_assert(sizeof(struct evtchn_status) == 24);

struct evtchn_alloc_unbound {
    domid_t dom;
    domid_t remote_dom;
    evtchn_port_t port;         // out
};
static_assert(sizeof(struct evtchn_alloc_unbound) == 8);

struct evtchn_bind_ipi {
    u32 vcpu;
    evtchn_port_t port;         // out
};
static_assert(sizeof(struct evtchn_bind_ipi) == 8);

struct evtchn_bind_vcpu {
    evtchn_port_t port;
    u32 vcpu;
};

struct evtchn_unmask {
    evtchn_port_t port;
};

struct evtchn_reset {
    domid_t dom;
};

struct evtchn_init_control {
    u64 control_gfn;
    u32 offset;
    u32 vcpu;
    u8 link_bits;               // out
    u8 _pad[7];
};
static_assert(sizeof(struct evtchn_init_control) == 24);

struct evtchn_expand_array {
    u64 array_gfn;
};

struct evtchn_set_priority {
    evtchn_port_t port;
    u32 priority;
};

// The legacy multiplexed form: the command, then a copy of its block.
struct evtchn_op {
    // The union is as large as its biggest block, evtchn_status: 4 + 24 = 28 bytes.
    u32 cmd;
    union {
        struct evtchn_alloc_unbound alloc_unbound;
        struct evtchn_bind_interdomain bind_interdomain;
        struct evtchn_bind_virq bind_virq;
        struct evtchn_bind_pirq bind_pirq;
        struct evtchn_bind_ipi bind_ipi;
        struct evtchn_close close;
        struct evtchn_send send;
        struct evtchn_status status;
        struct evtchn_bind_vcpu bind_vcpu;
        struct evtchn_unmask unmask;
    } u;
};
static_assert(sizeof(struct evtchn_op) == 28);

typedef u32 event_word_t;

struct evtchn_fifo_control_block {
    // One bit per queue: bit n set means that the queue starting at head[n] has events.
    u32 ready;
    u32 _rsvd;
    u32 head[EVTCHN_FIFO_MAX_QUEUES];
};
static_assert(sizeof(struct evtchn_fifo_control_block) == 72);

} // extern "C"
#endif
