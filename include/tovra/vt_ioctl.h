#pragma once
// The virtual-console terminal's ioctl operation, font operations and the
// console multiplexer.
#include <tovra/types.h>
#include <tovra/user_ptr.h>
#include <uapi/tovra/kd.h>

#include <tovra/spinlock.h>

struct tty_struct;
struct vc_data;
struct pid;

// The process the console-spawn key signals; lock guards pid and sig.
struct vt_spawn_console {
    spinlock_t lock;
    struct pid *pid;   // referenced
    int sig;
};

extern "C" {
extern struct vt_spawn_console vt_spawn_con;
// Sends the registered signal to the registered process, forgetting the
// process when that fails. Never sleeps.
void vt_spawn_con_signal(void);

// The driver's ioctl: -ENOIOCTLCMD for commands it does not know.
int vt_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
// May sleep; takes the console lock around the driver calls only. op->data
// is a user address.
int con_font_op(struct vc_data *vc, struct console_font_op *op);
// The multiplexer ioctl (0x541C), arg a user address.
int tioctovra(struct tty_struct *tty, unsigned long arg);
}
