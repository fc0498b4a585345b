#pragma once
// The virtual-console core's interface: allocation, screen-buffer helpers,
// switching, blanking, console events and the console-driver registry.
// Unless said otherwise every function needs the console lock.
#include <tovra/console_struct.h>
#include <tovra/list.h>
#include <tovra/notifier.h>
#include <tovra/spinlock.h>
#include <uapi/tovra/kd.h>

struct tty_struct;
struct tty_driver;
struct winsize;
struct file_operations;
struct device;

// vt notifier events
#define VT_ALLOCATE   0x0001
#define VT_DEALLOCATE 0x0002
#define VT_WRITE      0x0003
#define VT_UPDATE     0x0004
#define VT_PREWRITE   0x0005

struct vt_notifier_param {
    struct vc_data *vc;
    unsigned int c;
};

// A sleeper of VT_WAITEVENT, on vt_events under vt_event_lock.
struct vt_event_wait {
    struct list_head list;
    struct vt_event event;
    int done;
};

// Registry
#define MAX_NR_CON_DRIVER 16
#define CON_DRIVER_FLAG_MODULE 1
#define CON_DRIVER_FLAG_INIT   2
#define CON_DRIVER_FLAG_ATTR   4

struct con_driver {
    const struct consw *con;
    const char *desc;
    struct device *dev;
    int node;
    int first, last;
    int flag;
};

extern "C" {
extern struct con_driver registered_con_driver[MAX_NR_CON_DRIVER];
extern const struct consw *con_driver_map[MAX_NR_CONSOLES];
extern struct tty_driver *console_driver;
extern int kmsg_con;
extern struct atomic_notifier_head vt_notifier_list;
extern const unsigned char color_table[16];
extern int default_red[16], default_grn[16], default_blu[16];
extern int default_utf8, global_cursor_default;
extern bool vt_dont_switch;
extern int blankinterval;
extern int vesa_blank_mode;
extern int vesa_off_interval;
extern int (*console_blank_hook)(int);
// Set by every key event before it schedules the console work: unblank.
extern bool do_poke_blanked_console;
// A blank asked for by user space is not undone by the next input.
extern bool ignore_poke;

// Callable without the console lock.
bool vc_cons_allocated(unsigned int i);
int register_vt_notifier(struct notifier_block *nb);
int unregister_vt_notifier(struct notifier_block *nb);

// Allocation: 0, -ENXIO, -ENOMEM.
int vc_allocate(unsigned int currcons);
// Takes the console out of the table and returns its record (NULL when it
// was not allocated); the caller drops it with tty_port_put(&vc->port)
// after releasing the console lock, so a terminal still closing keeps it,
// and after synchronize_rcu, for set_console's read without a lock.
struct vc_data *vc_deallocate(unsigned int currcons);
int vc_resize(struct vc_data *vc, unsigned int cols, unsigned int rows);
int vc_do_resize(struct tty_struct *tty, struct vc_data *vc, unsigned int cols, unsigned int rows);
int vt_resize(struct tty_struct *tty, struct winsize *ws);

// Screen buffer.
void update_region(struct vc_data *vc, unsigned long start, int count);
void redraw_screen(struct vc_data *vc, int is_switch);
void set_palette(struct vc_data *vc);
void reset_palette(struct vc_data *vc);
void update_attr(struct vc_data *vc);
void clear_buffer_attributes(struct vc_data *vc);
void hide_cursor(struct vc_data *vc);
void set_cursor(struct vc_data *vc);
void set_origin(struct vc_data *vc);
void save_screen(struct vc_data *vc);
void scrup(struct vc_data *vc, unsigned int t, unsigned int b, int nr);
void scrdown(struct vc_data *vc, unsigned int t, unsigned int b, int nr);
void gotoxy(struct vc_data *vc, int new_x, int new_y);
void gotoxay(struct vc_data *vc, int new_x, int new_y);
void invert_screen(struct vc_data *vc, int offset, int count, int viewed);
void complement_pos(struct vc_data *vc, int offset);
u16 screen_glyph(struct vc_data *vc, int offset);
unsigned short *screen_pos(struct vc_data *vc, int w_offset, int viewed);
void getconsxy(struct vc_data *vc, unsigned char *p);
void putconsxy(struct vc_data *vc, unsigned char *p);
u16 vcs_scr_readw(struct vc_data *vc, const u16 *org);
void vcs_scr_writew(struct vc_data *vc, u16 val, u16 *org);
void vcs_scr_updated(struct vc_data *vc);
int con_debug_enter(struct vc_data *vc);
int con_debug_leave(void);
int con_set_cmap(unsigned char *arg);   // user pointer, 48 bytes
int con_get_cmap(unsigned char *arg);

// Terminal emulator (takes the console lock itself).
int do_con_write(struct tty_struct *tty, const unsigned char *buf, int count);
void reset_terminal(struct vc_data *vc, int do_clear);
void csi_J(struct vc_data *vc, int vpar);
void respond_string(const char *p, struct tty_port *port);
void mouse_report(struct tty_struct *tty, int butt, int mrx, int mry);

// Switching and blanking.
int set_console(int nr);                 // no lock needed
void schedule_console_callback(void);    // no lock needed
void change_console(struct vc_data *new_vc);
void complete_change_console(struct vc_data *vc);
void do_blank_screen(int entering_gfx);
void do_unblank_screen(int leaving_gfx);
void unblank_screen(void);
void poke_blanked_console(void);
void scrollback(struct vc_data *vc, int lines);   // no lock needed
void scrollfront(struct vc_data *vc, int lines);  // no lock needed
int vt_kmsg_redirect(int new_vc);
void reset_vc(struct vc_data *vc);
void vc_SAK(struct work_struct *work);
void pm_set_vt_switch(int do_switch);
int vt_move_to_console(unsigned int vt, int alloc);
// Console events; no console lock.
void vt_event_post(unsigned int event, unsigned int old, unsigned int new_);
int vt_event_wait_ioctl(struct vt_event *event);   // user pointer
int vt_waitactive(int n);
// Frees every console 1-62 that is not busy; takes the console lock.
void vt_disallocate_all(void);
// Console lock held: console i has an open terminal, is in front, or holds
// the selection.
bool vt_busy(int i);

// Registry.
int do_take_over_console(const struct consw *csw, int first, int last, int deflt);
int do_bind_con_driver(const struct consw *csw, int first, int last, int deflt);
int do_unbind_con_driver(const struct consw *csw, int first, int last, int deflt);
int do_unregister_con_driver(const struct consw *csw);
void give_up_console(const struct consw *csw);   // takes the console lock
int con_is_bound(const struct consw *csw);

// Start-up.
int vty_init(const struct file_operations *console_fops);
}
