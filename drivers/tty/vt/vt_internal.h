#pragma once
// What the vt core's files share among themselves and with their tests.
#include <tovra/vt_kern.h>
#include <tovra/kernel.h>
#include <tovra/console.h>
#include <tovra/bug.h>
#include <tovra/pause_point.h>

// Entry points that need the console lock say so when called without it.
// While the consoles sleep, console_lock takes the semaphore without the
// right to print, and is_console_locked says no: the work it guards (the
// console work that printing queued just before) still runs under it.
#define WARN_CONSOLE_UNLOCKED() \
    WARN_ONCE(!is_console_locked() && !console_suspended && !oops_in_progress, \
              "console lock not held in drivers/tty/vt/vt\n")

#define DEFAULT_BELL_PITCH    750
#define DEFAULT_BELL_DURATION (HZ / 8)

extern "C" {
// The cell hidden under the software cursor, -1 when none.
extern int softcursor_original;
extern int default_color, default_underline_color, default_italic_color, cur_default;
extern int printable;
void set_mode(struct vc_data *vc, int on_off);
void restore_cur(struct vc_data *vc);
}

namespace vt {

inline u16 *cell(unsigned long addr) { return reinterpret_cast<u16 *>(addr); }
inline unsigned long addr_of(const u16 *p) { return reinterpret_cast<unsigned long>(p); }
inline bool drawable(const struct vc_data *vc) { return con_is_visible(vc) && !console_blanked; }
// A console in graphics mode is drawn only during an oops, when its driver
// can force its output over the graphics then.
inline bool forced_output(const struct vc_data *vc)
{
    return oops_in_progress && vc->vc_panic_force_write;
}

// The blank timer's delay for `blankinterval`, in jiffies.
unsigned long blank_delay();
void notify_write(struct vc_data *vc, unsigned int c);
void notify_update(struct vc_data *vc);
u8 build_attr(struct vc_data *vc, u8 color, u8 intensity, u8 blink, u8 underline, u8 reverse, u8 italic);
extern "C" {
void do_update_region(struct vc_data *vc, unsigned long start, int count);
void lf(struct vc_data *vc);
void ri(struct vc_data *vc);
void cr(struct vc_data *vc);
void bs(struct vc_data *vc);
void insert_char(struct vc_data *vc, unsigned int nr);
}
void delete_char(struct vc_data *vc, unsigned int nr);
void csi_K(struct vc_data *vc, int vpar);
void csi_X(struct vc_data *vc, int vpar);
void save_cur(struct vc_data *vc);
void default_attr(struct vc_data *vc);
void set_origin_raw(struct vc_data *vc);
// Kernel-side steps of a switch (the active file's pollers; the keyboard's
// LEDs and shift state, the update event).
void switch_notify_active();
void switch_done(struct vc_data *vc);
void blank_timer_init();
extern "C" {
void visual_init(struct vc_data *vc, int num, int init);
}
// Tests only: in set_console, just after it read the console in front.
extern pause_point_of<struct vc_data *> set_console_pause;
// The system driver's registration at start-up, before the class exists.
void register_system_driver(const struct consw *csw, const char *desc);
// The emulator body: the console lock held, the console allocated.
int con_write_locked(struct tty_struct *tty, struct vc_data *vc, const unsigned char *buf, int count);

} // namespace vt
