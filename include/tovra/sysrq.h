#pragma once
// The SysRq keys: one character selects an emergency action, from the
// keyboard (Alt + SysRq + key), a serial break, the hypervisor console,
// other kernel callers and /proc/sysrq-trigger.
#include <tovra/types.h>
#include <tovra/spinlock.h>

// Action groups of the enable mask.
#define SYSRQ_DEFAULT_ENABLE    0x1B6
#define SYSRQ_ENABLE_ALL        0x0001
#define SYSRQ_ENABLE_LOG        0x0002
#define SYSRQ_ENABLE_KEYBOARD   0x0004
#define SYSRQ_ENABLE_DUMP       0x0008
#define SYSRQ_ENABLE_SYNC       0x0010
#define SYSRQ_ENABLE_REMOUNT    0x0020
#define SYSRQ_ENABLE_SIGNAL     0x0040
#define SYSRQ_ENABLE_BOOT       0x0080
#define SYSRQ_ENABLE_RTNICE     0x0100

// Slots "0"-"9" then "a"-"z".
#define SYSRQ_KEY_TABLE_SIZE    36
// Reset sequence: at most this many key codes, each at most SYSRQ_KEY_MAX.
#define SYSRQ_RESET_SEQ_MAX     20
#define SYSRQ_KEY_MAX           767

struct sysrq_key_op {
    void (*handler)(int key);
    const char *help_msg;
    const char *action_msg;
    int enable_mask;
};

extern "C" {

extern int sysrq_enabled;
extern bool sysrq_always_enabled;
extern spinlock_t sysrq_key_table_lock;
extern struct sysrq_key_op *sysrq_key_table[SYSRQ_KEY_TABLE_SIZE];
extern const unsigned char sysrq_xlate[256];
// The reset sequence parameters.
extern unsigned short sysrq_reset_seq[SYSRQ_RESET_SEQ_MAX];
extern unsigned int sysrq_reset_seq_len;
extern int sysrq_reset_seq_version;
extern int sysrq_reset_downtime_ms;

void handle_sysrq(int key);
void __handle_sysrq(int key, bool check_mask);
int register_sysrq_key(int key, struct sysrq_key_op *op);
int unregister_sysrq_key(int key, struct sysrq_key_op *op);
struct sysrq_key_op *__sysrq_get_key_op(int key);
int sysrq_toggle_support(int enable_mask);
// Whether SysRq is on at all (nonzero mask or always-enabled).
bool sysrq_on(void);
// Whether an action of this mask may run from the keyboard and callers.
bool sysrq_on_mask(int mask);

}
