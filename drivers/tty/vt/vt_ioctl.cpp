// The virtual-console terminal's ioctls: display mode, sound, I/O ports,
// fonts, maps, keyboard settings, process-controlled switching, allocation
// and sizes, console events, and the console multiplexer.
#include <tovra/vt_ioctl.h>
#include <tovra/spinlock.h>
#include <tovra/pid.h>
#include <tovra/sched/signal.h>

extern "C" {
struct vt_spawn_console vt_spawn_con = {
    .lock = __SPIN_LOCK_UNLOCKED(vt_spawn_con.lock),
    .pid = nullptr,
    .sig = 0,
};

void vt_spawn_con_signal(void)
{
    spin_guard g(&vt_spawn_con.lock);
    if (vt_spawn_con.pid && kill_pid(vt_spawn_con.pid, vt_spawn_con.sig, 1)) {
        put_pid(vt_spawn_con.pid);
        vt_spawn_con.pid = nullptr;
    }
}
}
