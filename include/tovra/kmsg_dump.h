#pragma once
// Crash dumpers: code that copies the newest log records somewhere durable
// when the system panics, oopses or goes down.
#include <tovra/types.h>
#include <tovra/list.h>

enum kmsg_dump_reason {
    KMSG_DUMP_UNDEF = 0,
    KMSG_DUMP_PANIC = 1,
    KMSG_DUMP_OOPS = 2,
    KMSG_DUMP_EMERG = 3,
    KMSG_DUMP_RESTART = 4,
    KMSG_DUMP_HALT = 5,
    KMSG_DUMP_POWEROFF = 6,
};

// Supplied by a dumper; the iterator fields are only valid while active
// (during its dump call).
struct kmsg_dumper {
    struct list_head list;
    void (*dump)(struct kmsg_dumper *dumper, enum kmsg_dump_reason reason);
    enum kmsg_dump_reason max_reason;   // 0: every reason
    bool active;
    bool registered;

    u32 cur_idx;
    u32 next_idx;
    u64 cur_seq;
    u64 next_seq;
};

extern "C" {
// Lets reasons above KMSG_DUMP_OOPS reach the dumpers ("printk.always_kmsg_dump").
extern bool always_kmsg_dump;

void kmsg_dump(enum kmsg_dump_reason reason);
// -EINVAL without a dump callback, -EBUSY when registered already.
int kmsg_dump_register(struct kmsg_dumper *dumper);
// -EINVAL when not registered; waits for readers of the list to leave.
int kmsg_dump_unregister(struct kmsg_dumper *dumper);

// One record, oldest first; false at the end or outside a dump call.
bool kmsg_dump_get_line_nolock(struct kmsg_dumper *dumper, bool syslog, char *line,
                               size_t size, size_t *len);
bool kmsg_dump_get_line(struct kmsg_dumper *dumper, bool syslog, char *line,
                        size_t size, size_t *len);
// The newest whole records that fit; the next call returns the block before.
bool kmsg_dump_get_buffer(struct kmsg_dumper *dumper, bool syslog, char *buf,
                          size_t size, size_t *len);
// Back to the whole window: from the clear mark to the end.
void kmsg_dump_rewind_nolock(struct kmsg_dumper *dumper);
void kmsg_dump_rewind(struct kmsg_dumper *dumper);
}
