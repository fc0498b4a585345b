#pragma once
// Access-notification descriptors: init and mark flags, the event bits and
// the fixed 24-byte record read returns.
#include <tovra/types.h>

#define FAN_ACCESS          0x00000001
#define FAN_MODIFY          0x00000002
#define FAN_CLOSE_WRITE     0x00000008
#define FAN_CLOSE_NOWRITE   0x00000010
#define FAN_OPEN            0x00000020
#define FAN_Q_OVERFLOW      0x00004000
#define FAN_OPEN_PERM       0x00010000
#define FAN_ACCESS_PERM     0x00020000
#define FAN_ONDIR           0x40000000
#define FAN_EVENT_ON_CHILD  0x08000000
#define FAN_CLOSE           (FAN_CLOSE_WRITE | FAN_CLOSE_NOWRITE)

#define FAN_CLOEXEC             0x00000001
#define FAN_NONBLOCK            0x00000002
#define FAN_CLASS_NOTIF         0x00000000
#define FAN_CLASS_CONTENT       0x00000004
#define FAN_CLASS_PRE_CONTENT   0x00000008
#define FAN_ALL_CLASS_BITS      (FAN_CLASS_CONTENT | FAN_CLASS_PRE_CONTENT)
#define FAN_UNLIMITED_QUEUE     0x00000010
#define FAN_UNLIMITED_MARKS     0x00000020
#define FAN_ALL_INIT_FLAGS      0x0000003f

#define FAN_MARK_ADD                    0x00000001
#define FAN_MARK_REMOVE                 0x00000002
#define FAN_MARK_DONT_FOLLOW            0x00000004
#define FAN_MARK_ONLYDIR                0x00000008
#define FAN_MARK_MOUNT                  0x00000010
#define FAN_MARK_IGNORED_MASK           0x00000020
#define FAN_MARK_IGNORED_SURV_MODIFY    0x00000040
#define FAN_MARK_FLUSH                  0x00000080
#define FAN_MARK_ONDIR                  0x00000100
#define FAN_ALL_MARK_FLAGS              0x000000ff

#define FANOTIFY_METADATA_VERSION   3
#define FAN_NOFD                    -1

struct fanotify_event_metadata {
    __u32 event_len;
    __u8 vers;
    __u8 reserved;
    __u16 metadata_len;
    __u64 mask __attribute__((aligned(8)));
    __s32 fd;
    __s32 pid;
};
static_assert(sizeof(struct fanotify_event_metadata) == 24);
static_assert(__builtin_offsetof(struct fanotify_event_metadata, mask) == 8);
static_assert(__builtin_offsetof(struct fanotify_event_metadata, fd) == 16);
