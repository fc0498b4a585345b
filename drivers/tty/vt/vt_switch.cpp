// Console switching (automatic and process-controlled), screen blanking,
// the console work item, console events and the reset of a console's modes.
#include "vt_internal.h"
#include <tovra/atomic.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/kbd_kern.h>
#include <tovra/moduleparam.h>
#include <tovra/pid.h>
#include <tovra/printk.h>
#include <tovra/rcupdate.h>
#include <tovra/sched.h>
#include <tovra/selection.h>
#include <tovra/signal.h>
#include <tovra/slab.h>
#include <tovra/timer.h>
#include <tovra/tty.h>
#include <tovra/uaccess.h>
#include <tovra/workqueue.h>

extern "C" {
bool vt_dont_switch;
int blankinterval = 10 * 60;
int vesa_blank_mode;
int vesa_off_interval;
int (*console_blank_hook)(int);
bool do_poke_blanked_console;
bool ignore_poke;
}
core_param(consoleblank, blankinterval, int, 0444);

extern "C" {

bool disable_vt_switch;
bool blank_timer_expired;
enum : int { blank_off = 0, blank_normal_wait = 1, blank_vesa_wait = 2 };
int blank_state;
int scrollback_delta;

struct timer_list console_timer;
static void console_callback(struct work_struct *);
DECLARE_WORK(console_work, console_callback);

// The event waiters.
DEFINE_SPINLOCK(vt_event_lock);
LIST_HEAD(vt_events);
DECLARE_WAIT_QUEUE_HEAD(vt_event_waitqueue);

} // extern "C"

namespace vt {
pause_point_of<struct vc_data *> set_console_pause;

// An interval from the boot option that no timer can hold (or a negative
// one) waits as long as a timer can, rather than wrapping round to now.
unsigned long blank_delay()
{
    if (blankinterval < 0 || (unsigned long)blankinterval > MAX_JIFFY_OFFSET / HZ)
        return MAX_JIFFY_OFFSET;
    return (unsigned long)blankinterval * HZ;
}
} // namespace vt

extern "C" {

static void blank_screen_t(unsigned long)
{
    if (unlikely(!keventd_up())) {
        mod_timer(&console_timer, jiffies + vt::blank_delay());
        return;
    }
    blank_timer_expired = true;
    schedule_work(&console_work);
}

} // extern "C"

namespace {

void arm_blank_timer()
{
    if (blankinterval) {
        mod_timer(&console_timer, jiffies + vt::blank_delay());
        blank_state = blank_normal_wait;
    }
}

} // namespace

extern "C" {

static void console_callback(struct work_struct *)
{
    console_lock();
    // Taken before the switch: a request made while this one completes (its
    // waiter may already ask for the next) must not be cleared with it.
    int want = xchg(&want_console, -1);
    if (want >= 0 && want != fg_console && vc_cons_allocated(want)) {
        hide_cursor(vc_cons[fg_console].d);
        change_console(vc_cons[want].d);
    }
    if (do_poke_blanked_console) {
        do_poke_blanked_console = false;
        poke_blanked_console();
    }
    // Taken whole: the key path adds to it without the console lock, and a
    // request made while the driver scrolls is the next pass's.
    if (int delta = xchg(&scrollback_delta, 0)) {
        struct vc_data *vc = vc_cons[fg_console].d;
        clear_selection();
        if (vc && vc->vc_mode == KD_TEXT && vc->vc_sw->con_scrolldelta)
            vc->vc_sw->con_scrolldelta(vc, delta);
    }
    if (blank_timer_expired) {
        do_blank_screen(0);
        blank_timer_expired = false;
    }
    if (vc_cons[fg_console].d)
        vt::notify_update(vc_cons[fg_console].d);
    console_unlock();
}

} // extern "C"

namespace {

// Signals a switching process; false when it is gone.
bool signal_owner(struct vc_data *vc, int sig)
{
    return vc->vt_pid && kill_pid(vc->vt_pid, sig, 1) == 0;
}

void event_wait(struct vt_event_wait *vw)
{
    unsigned long flags;
    INIT_LIST_HEAD(&vw->list);
    vw->done = 0;
    spin_lock_irqsave(&vt_event_lock, flags);
    list_add(&vw->list, &vt_events);
    spin_unlock_irqrestore(&vt_event_lock, flags);
    wait_event_interruptible(vt_event_waitqueue, vw->done);
    spin_lock_irqsave(&vt_event_lock, flags);
    list_del(&vw->list);
    spin_unlock_irqrestore(&vt_event_lock, flags);
}

} // namespace

namespace vt {
void blank_timer_init()
{
    setup_timer(&console_timer, blank_screen_t, 0);
    if (blankinterval) {
        blank_state = blank_normal_wait;
        mod_timer(&console_timer, jiffies + vt::blank_delay());
    }
}
} // namespace vt

extern "C" {

void schedule_console_callback(void)
{
    schedule_work(&console_work);
}

// Called without a lock (the activate ioctls): the console in front may be
// switched away and freed meanwhile, and its record stays only while the
// read section lasts.
int set_console(int nr)
{
    rcu_read_lock();
    struct vc_data *vc = rcu_dereference(vc_cons[fg_console].d);
    vt::set_console_pause.reached(vc);
    bool refused = !vc_cons_allocated(nr) || vt_dont_switch ||
                   (vc && vc->vt_mode.mode == VT_AUTO && vc->vc_mode == KD_GRAPHICS);
    rcu_read_unlock();
    if (refused)
        return -EINVAL;
    want_console = nr;
    schedule_console_callback();
    return 0;
}

void change_console(struct vc_data *new_vc)
{
    WARN_CONSOLE_UNLOCKED();
    if (!new_vc || new_vc->vc_num == fg_console || vt_dont_switch)
        return;
    struct vc_data *vc = vc_cons[fg_console].d;
    if (vc && vc->vt_mode.mode == VT_PROCESS) {
        vc->vt_newvt = new_vc->vc_num;
        if (signal_owner(vc, vc->vt_mode.relsig))
            return;     // the owner answers with the release ioctl
        reset_vc(vc);
    }
    if (vc && vc->vc_mode == KD_GRAPHICS)
        return;
    complete_change_console(new_vc);
}

void complete_change_console(struct vc_data *vc)
{
    WARN_CONSOLE_UNLOCKED();
    if (vt_dont_switch)
        return;
    last_console = fg_console;
    struct vc_data *old = vc_cons[fg_console].d;
    unsigned char old_vc_mode = old ? old->vc_mode : KD_TEXT;
    redraw_screen(vc, 1);
    if (old_vc_mode != vc->vc_mode) {
        if (vc->vc_mode == KD_TEXT)
            do_unblank_screen(1);
        else
            do_blank_screen(1);
    }
    if (vc->vt_mode.mode == VT_PROCESS && !signal_owner(vc, vc->vt_mode.acqsig)) {
        reset_vc(vc);
        if (old_vc_mode != vc->vc_mode) {
            if (vc->vc_mode == KD_TEXT)
                do_unblank_screen(1);
            else
                do_blank_screen(1);
        }
    }
    vt_event_post(VT_EVENT_SWITCH, last_console, vc->vc_num);
}

void do_blank_screen(int entering_gfx)
{
    struct vc_data *vc = vc_cons[fg_console].d;
    WARN_CONSOLE_UNLOCKED();
    if (!vc)
        return;
    if (console_blanked) {
        if (blank_state == blank_vesa_wait) {
            blank_state = blank_off;
            vc->vc_sw->con_blank(vc, vesa_blank_mode + 1, 0);
        }
        return;
    }
    if (entering_gfx) {
        hide_cursor(vc);
        save_screen(vc);
        vc->vc_sw->con_blank(vc, -1, 1);
        console_blanked = fg_console + 1;
        blank_state = blank_off;
        set_origin(vc);
        return;
    }
    if (blank_state != blank_normal_wait)
        return;
    blank_state = blank_off;
    if (vc->vc_mode != KD_TEXT) {
        console_blanked = fg_console + 1;
        return;
    }
    hide_cursor(vc);
    del_timer_sync(&console_timer);
    blank_timer_expired = false;
    save_screen(vc);
    int i = vc->vc_sw->con_blank(vc, vesa_off_interval ? 1 : (vesa_blank_mode + 1), 0);
    console_blanked = fg_console + 1;
    if (i)
        set_origin(vc);
    if (console_blank_hook && console_blank_hook(1))
        return;
    if (vesa_off_interval && vesa_blank_mode) {
        blank_state = blank_vesa_wait;
        mod_timer(&console_timer, jiffies + vesa_off_interval);
    }
    vt_event_post(VT_EVENT_BLANK, vc->vc_num, vc->vc_num);
}

void do_unblank_screen(int leaving_gfx)
{
    WARN_CONSOLE_UNLOCKED();
    ignore_poke = false;
    if (!console_blanked)
        return;
    struct vc_data *vc = vc_cons[fg_console].d;
    if (!vc) {
        printk(KERN_WARNING "unblank_screen: tty %d not allocated ??\n", fg_console + 1);
        return;
    }
    bool forced = vt::forced_output(vc);
    if (vc->vc_mode != KD_TEXT && !forced)
        return;
    arm_blank_timer();
    console_blanked = 0;
    if (vc->vc_sw->con_blank(vc, 0, leaving_gfx) || forced)
        vt::do_update_region(vc, vc->vc_origin, vc->vc_screenbuf_size / 2);
    if (console_blank_hook)
        console_blank_hook(0);
    set_palette(vc);
    set_cursor(vc);
    vt_event_post(VT_EVENT_UNBLANK, vc->vc_num, vc->vc_num);
}

void unblank_screen(void)
{
    do_unblank_screen(0);
}

void poke_blanked_console(void)
{
    WARN_CONSOLE_UNLOCKED();
    del_timer(&console_timer);
    blank_timer_expired = false;
    struct vc_data *vc = vc_cons[fg_console].d;
    if (ignore_poke || !vc || vc->vc_mode == KD_GRAPHICS)
        return;
    if (console_blanked)
        unblank_screen();
    else
        arm_blank_timer();
}

} // extern "C"

namespace {

// The keyboard (under its event lock) and the scroll ioctl (under the console
// lock) both add; user space's counts stop at the ends of an int instead of
// wrapping round into the other direction.
void add_scroll(long long lines)
{
    int old = READ_ONCE(scrollback_delta), sum;
    do {
        sum = (int)clamp(old + lines, (long long)INT_MIN, (long long)INT_MAX);
    } while (!__atomic_compare_exchange_n(&scrollback_delta, &old, sum, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_SEQ_CST));
    schedule_console_callback();
}

} // namespace

extern "C" {

void scrollback(struct vc_data *vc, int lines)
{
    add_scroll(-(long long)(lines ? lines : (int)vc->vc_rows / 2));
}

void scrollfront(struct vc_data *vc, int lines)
{
    add_scroll(lines ? lines : (int)vc->vc_rows / 2);
}

int vt_kmsg_redirect(int new_vc)
{
    if (new_vc == -1)
        return kmsg_con;
    int old = kmsg_con;
    kmsg_con = new_vc;
    return old;
}

void reset_vc(struct vc_data *vc)
{
    vc->vc_mode = KD_TEXT;
    vt_reset_unicode(vc->vc_num);
    vc->vt_mode.mode = VT_AUTO;
    vc->vt_mode.waitv = 0;
    vc->vt_mode.relsig = 0;
    vc->vt_mode.acqsig = 0;
    vc->vt_mode.frsig = 0;
    put_pid(vc->vt_pid);
    vc->vt_pid = nullptr;
    vc->vt_newvt = -1;
    if (!in_interrupt())
        reset_palette(vc);
}

void vc_SAK(struct work_struct *work)
{
    struct vc *vc_con = container_of(work, struct vc, SAK_work);
    console_lock();
    struct vc_data *vc = vc_con->d;
    if (vc) {
        struct tty_struct *tty = vc->port.tty;
        if (tty)
            __do_SAK(tty);
        reset_vc(vc);
    }
    console_unlock();
}

void pm_set_vt_switch(int do_switch)
{
    console_lock();
    disable_vt_switch = !do_switch;
    console_unlock();
}

int vt_move_to_console(unsigned int vt, int alloc)
{
    console_lock();
    if (disable_vt_switch) {
        console_unlock();
        return 0;
    }
    int prev = fg_console;
    if (alloc && vc_allocate(vt)) {
        console_unlock();
        return -ENOSPC;
    }
    if (set_console(vt)) {
        console_unlock();
        return -EIO;
    }
    console_unlock();
    if (vt_waitactive(vt + 1)) {
        pr_debug("Suspend: Can't switch VCs.");
        return -EINTR;
    }
    return prev;
}

void vt_event_post(unsigned int event, unsigned int old, unsigned int new_)
{
    unsigned long flags;
    int wake = 0;
    spin_lock_irqsave(&vt_event_lock, flags);
    struct vt_event_wait *ve;
    list_for_each_entry(ve, &vt_events, list) {
        if (ve->event.event & event) {
            ve->event.event = event;
            ve->event.oldev = old + 1;
            ve->event.newev = new_ + 1;
            ve->done = 1;
            wake = 1;
        }
    }
    spin_unlock_irqrestore(&vt_event_lock, flags);
    if (wake)
        wake_up_interruptible(&vt_event_waitqueue);
}

int vt_event_wait_ioctl(struct vt_event *event)
{
    struct vt_event_wait vw;
    user_ptr<struct vt_event> uev((unsigned long)event);
    if (copy_from_user(&vw.event, uev, sizeof(vw.event)))
        return -EFAULT;
    if (vw.event.event & ~VT_MAX_EVENT)
        return -EINVAL;
    event_wait(&vw);
    if (!vw.done)
        return -EINTR;
    if (copy_to_user(uev, &vw.event, sizeof(vw.event)))
        return -EFAULT;
    return 0;
}

int vt_waitactive(int n)
{
    struct vt_event_wait vw;
    do {
        vw.event.event = VT_EVENT_SWITCH;
        INIT_LIST_HEAD(&vw.list);
        vw.done = 0;
        // Joining before the check: a switch between them is not missed.
        unsigned long flags;
        spin_lock_irqsave(&vt_event_lock, flags);
        list_add(&vw.list, &vt_events);
        spin_unlock_irqrestore(&vt_event_lock, flags);
        if (n == fg_console + 1) {
            spin_lock_irqsave(&vt_event_lock, flags);
            list_del(&vw.list);
            spin_unlock_irqrestore(&vt_event_lock, flags);
            return 0;
        }
        wait_event_interruptible(vt_event_waitqueue, vw.done);
        spin_lock_irqsave(&vt_event_lock, flags);
        list_del(&vw.list);
        spin_unlock_irqrestore(&vt_event_lock, flags);
        if (!vw.done)
            return -EINTR;
    } while (vw.event.newev != (unsigned int)n);
    return 0;
}

bool vt_busy(int i)
{
    struct vc_data *vc = vc_cons[i].d;
    return vc && (vc->port.tty || i == fg_console || vc_is_sel(vc));
}

void vt_disallocate_all(void)
{
    struct vc_data *vc[MAX_NR_CONSOLES];
    console_lock();
    for (int i = 1; i < MAX_NR_CONSOLES; i++) {
        vc[i] = nullptr;
        struct vc_data *d = vc_cons[i].d;
        if (d && !vt_busy(i))
            vc[i] = vc_deallocate(i);
    }
    console_unlock();
    bool freed = false;
    for (int i = 1; i < MAX_NR_CONSOLES; i++)
        freed |= vc[i] != nullptr;
    // One wait for the readers of them all (see vt_disallocate).
    if (freed)
        synchronize_rcu();
    for (int i = 1; i < MAX_NR_CONSOLES; i++)
        if (vc[i])
            tty_port_put(&vc[i]->port);
}

} // extern "C"
