#pragma once
// POSIX message queues as user space sees them on i386.
#include <tovra/types.h>

#define MQ_PRIO_MAX   32768
#define MQ_BYTES_MAX  819200

// The last byte of a SIGEV_THREAD cookie: why the notification came.
#define NOTIFY_NONE       0
#define NOTIFY_WOKENUP    1
#define NOTIFY_REMOVED    2
#define NOTIFY_COOKIE_LEN 32

struct mq_attr {
    s32 mq_flags;       // O_NONBLOCK or 0
    s32 mq_maxmsg;
    s32 mq_msgsize;
    s32 mq_curmsgs;
    s32 __reserved[4];
};
static_assert(sizeof(struct mq_attr) == 32);
static_assert(__builtin_offsetof(struct mq_attr, mq_curmsgs) == 12);
