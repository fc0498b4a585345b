#pragma once
// The console keyboard's key maps, function-key strings and accent table,
// its notifier chain, and the bell and repeat services it offers.
#include <tovra/types.h>
#include <tovra/notifier.h>
#include <tovra/spinlock.h>
#include <uapi/tovra/keyboard.h>
#include <uapi/tovra/kd.h>

struct vc_data;

// Notifier events: the value is a key code, a Unicode character or a key
// symbol by event; a handler answering NOTIFY_STOP swallows the key.
#define KBD_KEYCODE       0x0001
#define KBD_UNBOUND_KEYCODE 0x0002
#define KBD_UNICODE       0x0003
#define KBD_KEYSYM        0x0004
#define KBD_POST_KEYSYM   0x0005

struct keyboard_notifier_param {
    struct vc_data *vc;
    int down;            // 1 press, 0 release
    int shift;           // the shift state used
    int ledstate;        // the console's LED flags
    unsigned int value;
};

struct input_handler;

extern "C" {
extern struct input_handler kbd_handler;
extern spinlock_t kbd_event_lock;

// Guarded by kbd_event_lock; a map pointer is NULL where no map exists. The
// built-in maps are the plain, shift, AltGr, control, shift+control, alt
// and control+alt ones.
extern unsigned short *key_maps[MAX_NR_KEYMAPS];
extern unsigned int keymap_count;

// Strings into func_buf, in table order; guarded by func_buf_lock.
extern char *func_table[MAX_NR_FUNC];
extern char func_buf[];
extern char *funcbufptr;
extern int funcbufsize, funcbufleft;

extern struct kbdiacruc accent_table[MAX_DIACR];
extern unsigned int accent_table_size;

int register_keyboard_notifier(struct notifier_block *nb);
int unregister_keyboard_notifier(struct notifier_block *nb);

// Any context: stops a running bell, then sounds hz (0 silences) on every
// device with a tone or bell, for ticks jiffies when both are nonzero.
void kd_mksound(unsigned int hz, unsigned int ticks);
// May sleep. Sends the positive values to every device with auto-repeat and
// returns, in rep, the values of the last one (0, 0 without any).
int kbd_rate(struct kbd_repeat *rep);
}
