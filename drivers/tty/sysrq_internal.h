#pragma once
// What the SysRq tests reach inside drivers/tty/sysrq.cpp.
#include <tovra/sysrq.h>
#include <tovra/input.h>
#include <tovra/workqueue.h>

// One keyboard under the filter.
struct sysrq_state {
    struct input_handle handle;
    struct work_struct reinject_work;
    unsigned long key_down[BITS_TO_LONGS(KEY_CNT)];
    unsigned int alt;
    unsigned int alt_use;
    bool active;
    bool need_reinject;
    bool reinjecting;
    bool reset_canceled;
    bool reset_requested;
    unsigned long reset_keybit[BITS_TO_LONGS(KEY_CNT)];
    int reset_seq_len;
    int reset_seq_cnt;
    int reset_seq_version;
    struct timer_list keyreset_timer;
    struct work_struct reset_work;
};

extern "C" {
// The machine reset of the key sequence (sync, then restart); the tests put
// a recorder here so that no case restarts the machine.
extern void (*sysrq_reset_fn)(void);
extern struct input_handler sysrq_handler;
// Whether the input filter is registered.
extern bool sysrq_handler_registered;
}
