#pragma once
// Poll events and the poll descriptor record shared with user space.
#include <tovra/types.h>

#define POLLIN      0x0001
#define POLLPRI     0x0002
#define POLLOUT     0x0004
#define POLLERR     0x0008
#define POLLHUP     0x0010
#define POLLNVAL    0x0020
#define POLLRDNORM  0x0040
#define POLLRDBAND  0x0080
#define POLLWRNORM  0x0100
#define POLLWRBAND  0x0200
#define POLLRDHUP   0x2000      // the peer shut down writing
// Kernel-internal: the last wake-up before a wait queue is freed, and the
// busy-poll request bit.
#define POLLFREE    0x4000
#define POLL_BUSY_LOOP 0x8000

struct pollfd {
    int fd;
    short events;
    short revents;
};

static_assert(sizeof(struct pollfd) == 8);
static_assert(__builtin_offsetof(struct pollfd, events) == 4);
static_assert(__builtin_offsetof(struct pollfd, revents) == 6);
