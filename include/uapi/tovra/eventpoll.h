#pragma once
// Descriptor multiplexing: control operations, event flags and the event
// record exchanged with user space (12 bytes, packed on this machine).
#include <tovra/types.h>
#include <uapi/tovra/fcntl.h>

#define EPOLL_CLOEXEC O_CLOEXEC

#define EPOLL_CTL_ADD 1
#define EPOLL_CTL_DEL 2
#define EPOLL_CTL_MOD 3

// The poll bits under their epoll names.
#define EPOLLIN      0x001u
#define EPOLLPRI     0x002u
#define EPOLLOUT     0x004u
#define EPOLLERR     0x008u
#define EPOLLHUP     0x010u
#define EPOLLRDNORM  0x040u
#define EPOLLRDBAND  0x080u
#define EPOLLWRNORM  0x100u
#define EPOLLWRBAND  0x200u
#define EPOLLWAKEUP  (1u << 29)     // the watch keeps the system from suspending
#define EPOLLONESHOT (1u << 30)     // disabled after one report until modified
#define EPOLLET      (1u << 31)     // reported on changes only

struct epoll_event {
    __u32 events;
    __u64 data;
} __attribute__((packed));

static_assert(sizeof(struct epoll_event) == 12);
static_assert(__builtin_offsetof(struct epoll_event, data) == 4);
static_assert(EPOLL_CLOEXEC == 0x80000);
