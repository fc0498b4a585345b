#pragma once
// Per-console keyboard state of the console keyboard handler and the helpers
// the emulator and the console ioctls call.
#include <tovra/types.h>
#include <tovra/user_ptr.h>
#include <uapi/tovra/keyboard.h>
#include <uapi/tovra/kd.h>

struct tty_struct;

// Guarded by kbd_event_lock (LED fields by led_lock, taken inside it).
struct kbd_struct {
    unsigned char lockstate;   // lock bits, XORed into the shift state
    unsigned char slockstate;  // sticky bits, cleared after the next key
    unsigned char ledmode : 1;
#define LED_SHOW_FLAGS 0       // the LEDs show the console's flags
#define LED_SHOW_IOCTL 1       // they show the set-LED ioctl's value
    unsigned char ledflagstate : 4;
    unsigned char default_ledflagstate : 4;
#define VC_SCROLLOCK 0
#define VC_NUMLOCK   1
#define VC_CAPSLOCK  2
#define VC_KANALOCK  3
    unsigned char kbdmode : 3;
#define VC_XLATE     0
#define VC_MEDIUMRAW 1
#define VC_RAW       2
#define VC_UNICODE   3
#define VC_OFF       4
    unsigned char modeflags : 5;
#define VC_APPLIC   0   // keypad application mode
#define VC_CKMODE   1   // cursor-key application mode
#define VC_REPEAT   2   // auto-repeat allowed
#define VC_CRLF     3   // Enter sends CR LF
#define VC_META     4   // meta sends an ESC prefix
};

extern "C" {
extern struct kbd_struct kbd_table[];

// Called once by vty_init; returns the handler registration's error.
int kbd_init(void);

// Mode bits of a console (VC_APPLIC ... VC_META); callable in any context.
int vt_get_kbd_mode_bit(int console, int bit);
void vt_set_kbd_mode_bit(int console, int bit);
void vt_clr_kbd_mode_bit(int console, int bit);

void vt_set_led_state(int console, int leds);
int vt_get_leds(int console, int flag);
void vt_kbd_con_start(int console);
void vt_kbd_con_stop(int console);
void vt_reset_unicode(int console);
void vt_reset_keyboard(int console);
int vt_get_shift_state(void);
void compute_shiftstate(void);

// Keyboard ioctl helpers for vt_ioctl: perm says whether the caller may
// change this console's keyboard. Return 0 or a negative errno.
int vt_do_kdskbmode(int console, unsigned int arg);
int vt_do_kdgkbmode(int console);
int vt_do_kdskbmeta(int console, unsigned int arg);
int vt_do_kdgkbmeta(int console);
int vt_do_kdsk_ioctl(int cmd, user_ptr<struct kbentry> user_kbe, int perm, int console);
int vt_do_kdgkb_ioctl(int cmd, user_ptr<struct kbsentry> user_kdgkb, int perm);
int vt_do_diacrit(unsigned int cmd, user_ptr<void> udp, int perm);
int vt_do_kdskled(int console, int cmd, unsigned long arg, int perm);
int vt_do_kbkeycode_ioctl(int cmd, user_ptr<struct kbkeycode> user_kbkc, int perm);
}
