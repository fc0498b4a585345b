// In-kernel tests of the virtual consoles: the driver registry and binding,
// switching with process control, blanking, resizing, the record's life
// behind an open terminal, and kernel messages on QEMU's VGA screen (read
// back by the runner from the adapter's text memory).
#include "vt_internal.h"
#include "vt_ktest_fixture.h"
#include <tovra/consolemap.h>
#include <tovra/delay.h>
#include <tovra/file.h>
#include <tovra/kdev_t.h>
#include <tovra/kthread.h>
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/pid.h>
#include <tovra/printk.h>
#include <tovra/rcupdate.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/signal.h>
#include <tovra/tty.h>
#include <tovra/vt_ioctl.h>
#include <tovra/workqueue.h>
#include <uapi/tovra/ioctls.h>
#include <uapi/tovra/stat.h>
#include <x86/io.h>
#include <x86/irqflags.h>

extern "C" unsigned long vga_vram_base;
extern "C" struct work_struct console_work;

namespace {

// A console driver that draws nothing and records what it was asked.
struct {
    int inits, deinits, switches, startups, putcs;
    int blanks[8], nblanks;
    int scrolls[4], nscrolls;
    int putc_x, putc_y;             // the last cell drawn alone
    int scroll_while_scrolling;     // a request made from inside the next scroll
} rec;

const char *tc_startup(void) { return rec.startups++, "ktest console"; }
// Monochrome; a new console gets 40x12, a rebound one keeps its size.
void tc_init(struct vc_data *vc, int init)
{
    rec.inits++;
    vc->vc_can_do_color = 0;
    if (init) {
        vc->vc_cols = 40;
        vc->vc_rows = 12;
    }
}
void tc_deinit(struct vc_data *) { rec.deinits++; }
void tc_clear(struct vc_data *, int, int, int, int) {}
void tc_putc(struct vc_data *, int, int y, int x)
{
    rec.putc_x = x;
    rec.putc_y = y;
}
void tc_putcs(struct vc_data *, const unsigned short *, int, int, int) { rec.putcs++; }
void tc_cursor(struct vc_data *, int) {}
int tc_scroll(struct vc_data *, int, int, int, int) { return 0; }
int tc_switch(struct vc_data *) { return rec.switches++, 1; }
int tc_blank(struct vc_data *, int blank, int)
{
    if (rec.nblanks < 8)
        rec.blanks[rec.nblanks++] = blank;
    return 0;
}

// Called by the console work under the console lock; the key path asks
// without it, so a request may come while the driver scrolls.
int tc_scrolldelta(struct vc_data *vc, int lines)
{
    if (rec.nscrolls < 4)
        rec.scrolls[rec.nscrolls++] = lines;
    if (int more = rec.scroll_while_scrolling) {
        rec.scroll_while_scrolling = 0;
        scrollfront(vc, more);
    }
    return 0;
}

const struct consw ktest_con = {
    .con_startup = tc_startup,
    .con_init = tc_init,
    .con_deinit = tc_deinit,
    .con_clear = tc_clear,
    .con_putc = tc_putc,
    .con_putcs = tc_putcs,
    .con_cursor = tc_cursor,
    .con_scroll = tc_scroll,
    .con_switch = tc_switch,
    .con_blank = tc_blank,
    .con_scrolldelta = tc_scrolldelta,
};

struct con_driver *entry_of(const struct consw *csw)
{
    for (auto &d : registered_con_driver)
        if (d.con == csw)
            return &d;
    return nullptr;
}

const struct consw *system_csw()
{
    return registered_con_driver[0].con;
}

using vt_ktest::switch_to;

// Console n, driven by the test driver and in front, for one case; at the
// end console 0 is in front again and the driver lets go of console n,
// which is freed.
class test_console_in_front {
public:
    test_console_in_front(struct ktest *kt, int n) : kt_(kt), n_(n)
    {
        console_lock();
        ok_ = vc_allocate((unsigned int)n) == 0 && do_take_over_console(&ktest_con, n, n, 0) == 0;
        console_unlock();
        ok_ = ok_ && switch_to(n);
    }
    ~test_console_in_front()
    {
        struct ktest *__kt = kt_;
        KEXPECT(switch_to(0));
        console_lock();
        KEXPECT_EQ(do_unbind_con_driver(&ktest_con, n_, n_, 0), 0);
        KEXPECT_EQ(do_unregister_con_driver(&ktest_con), 0);
        struct vc_data *d = vc_deallocate((unsigned int)n_);
        console_unlock();
        if (d)
            tty_port_put(&d->port);
    }
    test_console_in_front(const test_console_in_front &) = delete;
    test_console_in_front &operator=(const test_console_in_front &) = delete;
    bool ok() const { return ok_; }
    struct vc_data *vc() const { return vc_cons[n_].d; }

private:
    struct ktest *kt_;
    int n_;
    bool ok_;
};

bool group_pending(int sig)
{
    spin_guard g(&current->sighand->siglock);
    return sigismember(&current->signal->shared_pending.signal, sig) ||
           sigismember(&current->pending.signal, sig);
}

bool vga_display() { return conswitchp == &vga_con; }

} // namespace

KTEST(vt, boot_driver_matches_the_display)
{
    bool want_dummy = strstr(boot_command_line, "vtktest.display=dummy");
    console_lock();
    struct vc_data *vc = vc_cons[0].d;
    KASSERT(vc);
    KEXPECT_EQ(vc->vc_sw, want_dummy ? &dummy_con : &vga_con);
    KEXPECT(!strcmp(registered_con_driver[0].desc, want_dummy ? "dummy device" : "VGA+"),
            "desc=%s", registered_con_driver[0].desc);
    KEXPECT_EQ(registered_con_driver[0].flag & ~CON_DRIVER_FLAG_ATTR, CON_DRIVER_FLAG_INIT);
    KEXPECT_EQ(vc->vc_cols, 80u);
    KEXPECT_EQ(vc->vc_rows, 25u);
    KEXPECT_EQ(vc->vc_can_do_color, 1u);
    console_unlock();
}

KTEST(vt, registry_binds_and_gives_back_consoles)
{
    rec = {};
    console_lock();
    KASSERT(vc_allocate(41) == 0);
    KEXPECT_EQ(do_take_over_console(&ktest_con, 40, 44, 0), 0);
    struct con_driver *e = entry_of(&ktest_con);
    KASSERT(e);
    KEXPECT_EQ(e->flag & (CON_DRIVER_FLAG_MODULE | CON_DRIVER_FLAG_INIT),
               CON_DRIVER_FLAG_MODULE | CON_DRIVER_FLAG_INIT);
    KEXPECT_EQ(e->first, 40);
    KEXPECT_EQ(e->last, 44);
    KEXPECT(con_is_bound(&ktest_con));
    // The console that existed was moved over, with the driver's size; a
    // new one starts on it too; others stay.
    struct vc_data *vc = vc_cons[41].d;
    KEXPECT_EQ(vc->vc_sw, &ktest_con);
    KEXPECT_EQ(vc->vc_cols, 80u);
    KEXPECT_EQ(vc->vc_rows, 25u);
    KEXPECT_EQ(vc->vc_can_do_color, 0u);
    KASSERT(vc_allocate(43) == 0);
    KEXPECT_EQ(vc_cons[43].d->vc_sw, &ktest_con);
    KEXPECT_EQ(vc_cons[43].d->vc_cols, 40u);
    KEXPECT_EQ(vc_cons[43].d->vc_screenbuf_size, 40u * 12 * 2);
    KASSERT(vc_allocate(45) == 0);
    KEXPECT_EQ(vc_cons[45].d->vc_sw, system_csw());
    // Taking over again is no new registration.
    KEXPECT_EQ(do_take_over_console(&ktest_con, 40, 44, 0), 0);
    KEXPECT_EQ(rec.startups, 1);

    KEXPECT_EQ(do_unregister_con_driver(&ktest_con), -ENODEV);
    rec.deinits = 0;
    KEXPECT_EQ(do_unbind_con_driver(&ktest_con, 40, 44, 0), 0);
    KEXPECT(!con_is_bound(&ktest_con));
    KEXPECT_EQ(vc->vc_sw, system_csw());
    KEXPECT_EQ(vc->vc_cols, 80u);
    KEXPECT_EQ(vc->vc_rows, 25u);
    KEXPECT_EQ(vc->vc_can_do_color, 1u);
    KEXPECT_EQ(vc_cons[43].d->vc_cols, 80u);   // the system driver's size
    KEXPECT_EQ(rec.deinits, 2);
    KEXPECT_EQ(do_unregister_con_driver(&ktest_con), 0);
    KEXPECT(!entry_of(&ktest_con));
    KEXPECT_EQ(do_unregister_con_driver(&ktest_con), -ENODEV);
    KEXPECT_EQ(do_unbind_con_driver(&ktest_con, 40, 44, 0), -ENODEV);
    for (int n : (int[]){ 41, 43, 45 })
        if (struct vc_data *d = vc_deallocate(n)) {
            console_unlock();
            tty_port_put(&d->port);
            console_lock();
        }
    console_unlock();
}

// The whole range with deflt: the shown console moves over with its text
// and comes back with it; consoles made meanwhile start on the new driver.
KTEST(vt, take_over_of_every_console_makes_the_default)
{
    rec = {};
    console_lock();
    const struct consw *old_default = conswitchp;
    struct vc_data *vc0 = vc_cons[0].d;
    u16 *cells = screen_pos(vc0, 0, 0);
    u16 saved = cells[0];
    cells[0] = 0x0700 | 'K';
    KEXPECT_EQ(do_take_over_console(&ktest_con, 0, MAX_NR_CONSOLES - 1, 1), 0);
    KEXPECT_EQ(conswitchp, &ktest_con);
    KEXPECT_EQ(vc0->vc_sw, &ktest_con);
    KEXPECT(rec.switches >= 1, "the shown console was redrawn");
    KEXPECT_EQ(screen_pos(vc0, 0, 0)[0] & 0xff, 'K');
    KASSERT(vc_allocate(46) == 0);
    KEXPECT_EQ(vc_cons[46].d->vc_sw, &ktest_con);
    KEXPECT_EQ(do_unbind_con_driver(&ktest_con, 0, MAX_NR_CONSOLES - 1, 1), 0);
    KEXPECT_EQ(conswitchp, old_default);
    KEXPECT_EQ(vc0->vc_sw, old_default);
    KEXPECT_EQ(vc0->vc_cols, 80u);
    KEXPECT_EQ(screen_pos(vc0, 0, 0)[0] & 0xff, 'K');
    screen_pos(vc0, 0, 0)[0] = saved;
    KEXPECT_EQ(do_unregister_con_driver(&ktest_con), 0);
    struct vc_data *d = vc_deallocate(46);
    console_unlock();
    tty_port_put(&d->port);
}

// The record of a console freed while its terminal is still open (closing)
// must outlive the terminal: the terminal holds a port reference.
KTEST(vt, freed_console_outlives_its_open_terminal)
{
    ktest_fs::kernel_ds ds;
    const char *path = "/ktty-vt5";
    sys_unlink(as_user_ptr(path));
    KASSERT(sys_mknod(as_user_ptr(path), S_IFCHR | 0600, new_encode_dev(MKDEV(TTY_MAJOR, 5))) == 0);
    struct file *f = filp_open(path, O_RDWR | O_NOCTTY, 0);
    KASSERT(!IS_ERR(f), "open: %ld", PTR_ERR(f));
    // The first open made console 4 and gave the terminal its size.
    struct winsize ws = {};
    KEXPECT_EQ(f->f_op->unlocked_ioctl(f, TIOCGWINSZ, (unsigned long)&ws), 0);
    console_lock();
    struct vc_data *vc = vc_cons[4].d;
    KASSERT(vc);
    KEXPECT_EQ(ws.ws_row, vc->vc_rows);
    KEXPECT_EQ(ws.ws_col, vc->vc_cols);
    KEXPECT(vt_busy(4));
    KEXPECT_EQ(kref_read(&vc->port.kref), 2u);
    struct vc_data *gone = vc_deallocate(4);
    KEXPECT_EQ(gone, vc);
    KEXPECT(!vc_cons_allocated(4));
    console_unlock();
    tty_port_put(&gone->port);
    // Only the terminal's reference is left, on a record still whole.
    KEXPECT_EQ(kref_read(&vc->port.kref), 1u);
    KEXPECT_EQ(vc->vc_num, 4);
    __fput_sync(f);
    flush_scheduled_work();
    sys_unlink(as_user_ptr(path));
}

namespace {

// A switch away from console 57 and a VT_DISALLOCATE (of it, or of every
// idle console), made by a FIFO thread on the CPU of a set_console held
// just after it read the console in front.
struct front_freed {
    unsigned long arg;
    struct task_struct *t;
    struct vc_data *seen;
    struct tty_struct tty;          // a terminal of console 0, for the ioctl
    long rc;
    atomic_t done;
    bool freed_under_reader;
    bool settled;       // the freer finished or waited, within the guard
} ff;

int free_front_fn(void *)
{
    console_lock();
    change_console(vc_cons[0].d);
    console_unlock();
    ff.tty.driver_data = vc_cons[0].d;
    ff.rc = vt_ioctl(&ff.tty, VT_DISALLOCATE, ff.arg);
    atomic_set(&ff.done, 1);
    return wait_for_stop();
}

bool console_lock_free()
{
    if (!console_trylock())
        return false;
    console_unlock();
    return true;
}

void free_front_meanwhile(struct vc_data *vc)
{
    ff.seen = vc;
    wake_up_process(ff.t);
    // It runs at once: done, or asleep once the console is out of the table
    // and the lock is given back, waiting for this reader.
    ff.settled = sleep_until([] {
        struct task_struct *t = ff.t;
        return atomic_read(&ff.done) ||
               (!vc_cons_allocated(57) && READ_ONCE(t->state) != TASK_RUNNING &&
                !READ_ONCE(t->on_rq) && console_lock_free());
    }, 20);
    ff.freed_under_reader = atomic_read(&ff.done);
}

} // namespace

// set_console reads the console in front without a lock: switching away
// from it and freeing it meanwhile waits with the free until it has left.
KTEST(vt, front_console_freed_under_set_console_waits_for_it)
{
    static const unsigned long args[] = { 58, 0 };
    for (unsigned long arg : args) {
        console_lock();
        KASSERT(vc_allocate(57) == 0);
        struct vc_data *vc = vc_cons[57].d;
        console_unlock();
        KASSERT(switch_to(57));
        ff = {};
        ff.arg = arg;
        ff.t = locking_ktest::make_fifo_thread(free_front_fn, nullptr, 1, "kt-vtfree");
        KASSERT(!IS_ERR(ff.t));
        get_task_struct(ff.t);
        vt::set_console_pause.fn = free_front_meanwhile;
        WRITE_ONCE(vt::set_console_pause.task, current);
        KEXPECT_EQ(set_console(0), 0, "arg %lu", arg);
        WRITE_ONCE(vt::set_console_pause.task, nullptr);
        KEXPECT(ff.seen == vc, "arg %lu: the reader held console 57's record", arg);
        KEXPECT(ff.settled, "arg %lu: the freer neither finished nor waited", arg);
        KEXPECT(!ff.freed_under_reader, "arg %lu: the record was freed under its reader", arg);
        KEXPECT(sleep_until([] { return atomic_read(&ff.done) != 0; }, 20), "arg %lu", arg);
        KEXPECT_EQ(ff.rc, 0, "arg %lu", arg);
        KEXPECT(!vc_cons_allocated(57), "arg %lu", arg);
        KEXPECT_EQ(fg_console, 0, "arg %lu", arg);
        kthread_stop(ff.t);
        put_task_struct(ff.t);
        flush_scheduled_work();
    }
}

KTEST(vt, switching_with_process_control)
{
    console_lock();
    KASSERT(vc_allocate(50) == 0);
    KASSERT(vc_allocate(51) == 0);
    console_unlock();
    KEXPECT_EQ(set_console(62), -EINVAL);      // not allocated
    KASSERT(switch_to(50));
    KEXPECT_EQ(last_console, 0);
    KEXPECT_EQ(vt_waitactive(51), 0);          // already in front

    // A graphics console in automatic mode refuses.
    struct vc_data *a = vc_cons[50].d, *b = vc_cons[51].d;
    a->vc_mode = KD_GRAPHICS;
    KEXPECT_EQ(set_console(51), -EINVAL);
    a->vc_mode = KD_TEXT;

    // Process control: the switch waits for the owner's release.
    KASSERT(allow_signal(SIGUSR1) == 0);
    KASSERT(allow_signal(SIGUSR2) == 0);
    console_lock();
    a->vt_mode.mode = VT_PROCESS;
    a->vt_mode.relsig = SIGUSR1;
    a->vt_mode.acqsig = SIGUSR2;
    a->vt_pid = get_pid(task_pid(current));
    console_unlock();
    KEXPECT_EQ(set_console(51), 0);
    flush_scheduled_work();
    KEXPECT_EQ(fg_console, 50);
    KEXPECT_EQ(a->vt_newvt, 51);
    KEXPECT(group_pending(SIGUSR1), "the owner was asked to release");
    // Pending, it would end the waits below early.
    flush_signals(current);
    // The owner allows it.
    console_lock();
    a->vt_newvt = -1;
    complete_change_console(b);
    console_unlock();
    KEXPECT_EQ(fg_console, 51);
    // Coming back, the owner is told it has the console again. No wait for
    // the switch: the acquire signal would cut it short.
    KASSERT(set_console(50) == 0);
    flush_scheduled_work();
    KASSERT(fg_console == 50, "fg %d", fg_console);
    KEXPECT(group_pending(SIGUSR2), "the owner got its acquire signal");
    flush_signals(current);

    // An owner that is gone: the switch goes through and the console
    // returns to automatic mode.
    struct task_struct *t = kthread_create([](void *) { return 0; }, nullptr, "vt-owner");
    KASSERT(!IS_ERR(t));
    struct pid *dead = get_task_pid(t, PIDTYPE_PID);
    wake_up_process(t);
    for (int waited = 0; waited < 10000; waited++) {
        rcu_read_lock();
        bool gone = !pid_task(dead, PIDTYPE_PID);
        rcu_read_unlock();
        if (gone)
            break;
        msleep(1);
    }
    console_lock();
    put_pid(a->vt_pid);
    a->vt_pid = dead;
    console_unlock();
    KEXPECT(switch_to(51));
    KEXPECT_EQ(a->vt_mode.mode, VT_AUTO);
    KEXPECT(!a->vt_pid);
    KEXPECT_EQ(a->vt_newvt, -1);
    disallow_signal(SIGUSR1);
    disallow_signal(SIGUSR2);

    KASSERT(switch_to(0));
    console_lock();
    struct vc_data *fa = vc_deallocate(50), *fb = vc_deallocate(51);
    console_unlock();
    tty_port_put(&fa->port);
    tty_port_put(&fb->port);
}

// The blank interval from the boot option, in seconds: one too large for a
// timer, or negative, must not wrap round to a blank at the next tick.
KTEST(vt, blank_delay_of_every_interval)
{
    static const struct { int secs; unsigned long delay; } cases[] = {
        { 1, HZ }, { 600, 600ul * HZ },
        { (int)(MAX_JIFFY_OFFSET / HZ), MAX_JIFFY_OFFSET / HZ * HZ },
        { 20000000, MAX_JIFFY_OFFSET }, { 0x7fffffff, MAX_JIFFY_OFFSET }, { -1, MAX_JIFFY_OFFSET },
    };
    console_lock();
    int saved_interval = blankinterval;
    for (const auto &c : cases) {
        blankinterval = c.secs;
        KEXPECT_EQ(vt::blank_delay(), c.delay, "consoleblank=%d", c.secs);
    }
    blankinterval = saved_interval;
    console_unlock();
}

KTEST(vt, blanking_levels_and_unblank)
{
    rec = {};
    test_console_in_front front(__kt, 52);
    KASSERT(front.ok());
    int saved_interval = blankinterval;
    console_lock();
    blankinterval = 600;
    poke_blanked_console();                    // arms the timer
    rec.nblanks = 0;
    do_blank_screen(0);
    KEXPECT_EQ(console_blanked, 53);
    KEXPECT_EQ(rec.nblanks, 1);
    KEXPECT_EQ(rec.blanks[0], 1);
    // Input unblanks, unless the blank was asked for by user space.
    ignore_poke = true;
    poke_blanked_console();
    KEXPECT_EQ(console_blanked, 53);
    do_unblank_screen(0);
    KEXPECT_EQ(console_blanked, 0);
    KEXPECT_EQ(rec.blanks[1], 0);
    // A power-down step after the blank: mode 1 now, VESA level 3 later.
    vesa_blank_mode = 2;
    vesa_off_interval = 1;
    rec.nblanks = 0;
    poke_blanked_console();
    do_blank_screen(0);
    KEXPECT_EQ(rec.blanks[0], 1);
    console_unlock();
    for (int waited = 0; waited < 10000; waited++) {
        console_lock();
        int n = rec.nblanks;
        console_unlock();
        if (n >= 2)
            break;
        msleep(1);
    }
    console_lock();
    KEXPECT_EQ(rec.nblanks, 2);
    KEXPECT_EQ(rec.blanks[1], 3);
    poke_blanked_console();
    KEXPECT_EQ(console_blanked, 0);
    vesa_blank_mode = 0;
    vesa_off_interval = 0;
    blankinterval = saved_interval;
    poke_blanked_console();
    console_unlock();
}

// A console freed, or bound to another driver, lets go of its character
// map: one it shared keeps only the other consoles' references.
KTEST(vt, a_freed_or_rebound_console_lets_go_of_its_character_map)
{
    console_lock();
    for (int i = 49; i <= 51; i++)
        KASSERT(vc_allocate(i) == 0);
    KASSERT(do_take_over_console(&ktest_con, 49, 51, 0) == 0);
    console_unlock();
    struct vc_data *a = vc_cons[50].d, *b = vc_cons[51].d, *r = vc_cons[49].d;
    KASSERT(con_clear_unimap(a) == 0);      // a map of its own
    console_lock();
    KASSERT(con_copy_unimap(b, a) == 0);
    KASSERT(con_copy_unimap(r, a) == 0);
    auto *map = (struct uni_pagedir *)*a->vc_uni_pagedir_loc;
    KASSERT(map && (struct uni_pagedir *)*b->vc_uni_pagedir_loc == map);
    KEXPECT_EQ(map->refcount, 3ul);
    KEXPECT_EQ(do_unbind_con_driver(&ktest_con, 49, 49, 0), 0);
    KEXPECT_EQ(map->refcount, 2ul, "rebound");
    struct vc_data *d = vc_deallocate(51);
    KEXPECT_EQ(map->refcount, 1ul, "freed");
    KEXPECT_EQ(do_unbind_con_driver(&ktest_con, 50, 51, 0), 0);
    KEXPECT_EQ(do_unregister_con_driver(&ktest_con), 0);
    struct vc_data *c = vc_deallocate(50);
    struct vc_data *e = vc_deallocate(49);
    console_unlock();
    tty_port_put(&d->port);
    tty_port_put(&c->port);
    tty_port_put(&e->port);
}

// The pointer mark placed while the screen was blanked is taken away, once
// it is drawn again, at its own cell.
KTEST(vt, pointer_mark_restored_where_it_was_placed)
{
    rec = {};
    test_console_in_front front(__kt, 52);
    KASSERT(front.ok());
    struct vc_data *vc = front.vc();
    console_lock();
    const int cols = (int)vc->vc_cols;
    complement_pos(vc, 2 * (1 * cols + 1));     // drawn at (1, 1)
    KEXPECT_EQ(rec.putc_y, 1);
    complement_pos(vc, -1);
    int saved_blanked = console_blanked;
    console_blanked = 53;                       // nothing is drawn
    complement_pos(vc, 2 * (3 * cols + 7));
    console_blanked = saved_blanked;
    rec.putc_x = rec.putc_y = -1;
    complement_pos(vc, -1);
    KEXPECT_EQ(rec.putc_y, 3);
    KEXPECT_EQ(rec.putc_x, 7);
    console_unlock();
}

// Scroll requests reach the driver of the console in front as one sum that
// stops at the ends of an int; one made while the driver scrolls comes next.
KTEST(vt, scroll_requests_add_up_and_none_is_lost)
{
    rec = {};
    test_console_in_front front(__kt, 52);
    KASSERT(front.ok());
    struct vc_data *vc = front.vc();
    // Held, the lock keeps the console work from taking the requests.
    console_lock();
    scrollfront(vc, INT_MAX);
    scrollfront(vc, INT_MAX);
    scrollback(vc, 0);          // half the rows back
    console_unlock();
    flush_work(&console_work);
    console_lock();
    rec.scroll_while_scrolling = 5;
    scrollfront(vc, 3);
    console_unlock();
    flush_work(&console_work);
    flush_work(&console_work);  // the pass the driver's request queued
    console_lock();
    KEXPECT_EQ(rec.nscrolls, 3);
    KEXPECT_EQ(rec.scrolls[0], INT_MAX - (int)vc->vc_rows / 2);
    KEXPECT_EQ(rec.scrolls[1], 3);
    KEXPECT_EQ(rec.scrolls[2], 5);
    console_unlock();
}

// The console in front is redrawn from its buffer in text mode; in graphics
// mode only during an oops, by a driver that can force its output then.
KTEST(vt, redraw_in_graphics_mode_draws_only_for_an_oops)
{
    rec = {};
    test_console_in_front front(__kt, 48);
    KASSERT(front.ok());
    const struct {
        unsigned char mode;
        bool force, oops, drawn;
    } cases[] = {
        { KD_TEXT, false, false, true },
        { KD_TEXT, true, false, true },
        { KD_GRAPHICS, false, false, false },
        { KD_GRAPHICS, true, false, false },
        { KD_GRAPHICS, false, true, false },
        { KD_GRAPHICS, true, true, true },
    };
    console_lock();
    struct vc_data *vc = front.vc();
    for (auto &c : cases) {
        vc->vc_mode = c.mode;
        vc->vc_panic_force_write = c.force;
        rec.putcs = 0;
        if (c.oops) {
            unsigned long flags;
            local_irq_save(flags);
            oops_in_progress++;
            redraw_screen(vc, 0);
            oops_in_progress--;
            local_irq_restore(flags);
        } else {
            redraw_screen(vc, 0);
        }
        KEXPECT_EQ(rec.putcs > 0, c.drawn, "mode %u force %d oops %d: %d runs", c.mode, c.force,
                   c.oops, rec.putcs);
    }
    vc->vc_mode = KD_TEXT;
    vc->vc_panic_force_write = false;
    console_unlock();
}

// A console larger than the VGA text window would be drawn past its end.
KTEST(vt, vga_refuses_screens_beyond_its_window)
{
    if (!vga_display())
        return;
    console_lock();
    KASSERT(vc_allocate(7) == 0);
    struct vc_data *vc = vc_cons[7].d;
    struct {
        unsigned int cols, rows, user;
        int result;
    } cases[] = {
        { 80, 500, 1, -EINVAL },   // the user path accepts odd shapes, not this
        { 200, 200, 1, -EINVAL },
        { 81, 25, 0, -EINVAL },    // odd width, from the kernel
        { 80, 26, 0, -EINVAL },    // more lines than the boot mode
        { 0, 0, 0, 0 },
    };
    for (const auto &c : cases) {
        vc->vc_resize_user = c.user;
        KEXPECT_EQ(vc_resize(vc, c.cols, c.rows), c.result, "%ux%u user=%u", c.cols, c.rows, c.user);
        KEXPECT_EQ(vc->vc_cols, 80u);
        KEXPECT_EQ(vc->vc_rows, 25u);
    }
    struct vc_data *d = vc_deallocate(7);
    console_unlock();
    tty_port_put(&d->port);
}

// Kernel messages on tty0 reach the adapter's text memory; the runner
// reads it back from QEMU. A message ending at the last column leaves the
// wrap pending, even with autowrap off.
KTEST(vt, kernel_messages_on_the_vga_screen)
{
    if (!vga_display() || !strstr(saved_command_line, "console=tty0"))
        return;
    constexpr u16 VERDICT_PORT = 0x3ff;
    const char *marker = "vt ktest: this line is on the screen";
    printk(KERN_INFO "%s\n", marker);
    // Whatever is still queued is printed before the lock is given back.
    console_lock();
    console_unlock();
    // The requests themselves go to another console.
    console_lock();
    KASSERT(vc_allocate(8) == 0);
    console_unlock();
    int old = vt_kmsg_redirect(9);
    // The screen stands still now. Another message (a clock's late
    // calibration, say) may have come below the marker meanwhile: its row
    // is looked for upwards from the last.
    console_lock();
    struct vc_data *vc = vc_cons[0].d;
    unsigned long offset = vc->vc_visible_origin - vga_vram_base;
    unsigned int row = vc->vc_y - 1;
    console_unlock();
    // The row holds the record's time stamp first.
    char expect[81];
    unsigned int n;
    for (unsigned int up = 0;; up++) {
        u16 *cells = (u16 *)(vga_vram_base + offset) + row * 80;
        for (n = 0; n < 80; n++)
            expect[n] = cells[n] & 0xff;
        expect[n] = 0;
        if (strstr(expect, marker) || up == 8 || row == 0)
            break;
        row--;
    }
    while (n && expect[n - 1] == ' ')
        expect[--n] = 0;
    KEXPECT(strstr(expect, marker), "row %u: %s", row, expect);
    char hex[2 * 80 + 1];
    for (unsigned int i = 0; i < n; i++)
        snprintf(hex + 2 * i, 3, "%02x", (unsigned char)expect[i]);
    hex[2 * n] = 0;
    outb(0, VERDICT_PORT);
    printk(KERN_INFO "KTEST SCREEN-DUMP vt-kernel-messages\n");
    printk(KERN_INFO "KTEST SCREEN-CHECK %#x %lu %u %s\n", VERDICT_PORT, offset, row, hex);
    u8 verdict = 0;
    for (int waited = 0; waited < 60000 && !(verdict = inb(VERDICT_PORT)); waited += 10)
        msleep(10);
    KEXPECT_EQ(verdict, 0x5a, "the runner's reading of the text memory differs");
    vt_kmsg_redirect(old);

    // Pending wrap at the last column with autowrap off.
    struct console *con = nullptr;
    for (struct console *c = console_drivers; c; c = c->next)
        if (!strcmp(c->name, "tty"))
            con = c;
    KASSERT(con);
    char line[81];
    memset(line, '=', 80);
    line[80] = 0;
    console_lock();
    unsigned int decawm = vc->vc_decawm;
    vc->vc_decawm = 0;
    con->write(con, "\n", 1);
    con->write(con, line, 80);
    KEXPECT_EQ(vc->vc_need_wrap, 1u);
    KEXPECT_EQ(vc->vc_x, 79u);
    con->write(con, "\n", 1);
    KEXPECT_EQ(vc->vc_x, 0u);
    vc->vc_decawm = decawm;
    struct vc_data *d = vc_deallocate(8);
    console_unlock();
    tty_port_put(&d->port);
}

namespace {

u8 crtc_read(u8 reg)
{
    outb(reg, 0x3d4);
    return inb(0x3d5);
}

} // namespace

extern "C" int cursor_size_lastfrom, cursor_size_lastto;

// QEMU's VGA registers as the driver programs them: cursor shapes (and no
// rewrite of an unchanged one), the scroll limit, and what an unblank asks
// of its caller after each kind of blank.
KTEST(vt, vga_cursor_scroll_and_blank)
{
    if (!vga_display())
        return;
    console_lock();
    struct vc_data *vc = vc_cons[fg_console].d;
    KASSERT(vc && vc->vc_sw == &vga_con);
    const u32 saved_type = vc->vc_cursor_type;
    struct {
        u32 type;
        u8 start, end;
    } shapes[] = {
        { CUR_UNDERLINE, 13, 14 },
        { CUR_LOWER_THIRD, 10, 14 },
        { CUR_LOWER_HALF, 8, 14 },
        { CUR_TWO_THIRDS, 5, 14 },
        { CUR_BLOCK, 1, 16 & 0x1f },
        { CUR_NONE, 31, 30 },
    };
    KEXPECT_EQ(vc->vc_font.height, 16u);
    for (const auto &s : shapes) {
        vc->vc_cursor_type = s.type;
        vga_con.con_cursor(vc, CM_DRAW);
        KEXPECT_EQ(crtc_read(0x0a) & 0x1f, s.start, "type %u", s.type);
        KEXPECT_EQ(crtc_read(0x0b) & 0x1f, s.end, "type %u", s.type);
    }
    // The same shape again: the registers are not written.
    vc->vc_cursor_type = CUR_UNDERLINE;
    vga_con.con_cursor(vc, CM_DRAW);
    outb(0x0a, 0x3d4);
    outb((crtc_read(0x0a) & 0xe0) | 2, 0x3d5);
    vga_con.con_cursor(vc, CM_DRAW);
    KEXPECT_EQ(crtc_read(0x0a) & 0x1f, 2);
    cursor_size_lastfrom = cursor_size_lastto = -1;
    vga_con.con_cursor(vc, CM_DRAW);
    KEXPECT_EQ(crtc_read(0x0a) & 0x1f, 13);

    // Half the rows or more is moved by the caller.
    KEXPECT_EQ(vga_con.con_scroll(vc, 0, vc->vc_rows, SM_UP, vc->vc_rows / 2), 0);
    KEXPECT_EQ(vga_con.con_scroll(vc, 1, vc->vc_rows, SM_UP, 1), 0);

    // Palette blanking needs no redraw; a cleared screen does.
    KEXPECT_EQ(vga_con.con_blank(vc, 1, 0), 0);
    KEXPECT_EQ(vga_con.con_blank(vc, 0, 0), 0);
    KEXPECT_EQ(vga_con.con_blank(vc, 1, 1), 1);
    KEXPECT_EQ(vga_con.con_blank(vc, 0, 1), 1);
    redraw_screen(vc, 0);
    vc->vc_cursor_type = saved_type;
    set_cursor(vc);
    console_unlock();
}

extern "C" u8 vga_hardscroll_enabled;

// A scroll-back request of any size stops at the oldest line of history or
// at the live screen, whichever way its product with the row size would
// wrap in 32 bits.
KTEST(vt, vga_scrollback_of_any_size_stops_at_the_ends)
{
    if (!vga_display() || !vga_hardscroll_enabled)
        return;
    console_lock();
    struct vc_data *vc = vc_cons[fg_console].d;
    KASSERT(vc && vc->vc_sw == &vga_con);
    vga_con.con_scrolldelta(vc, 0);
    // Some history: sixteen rows scrolled off by the adapter.
    for (int i = 0; i < 16; i++)
        KASSERT(vga_con.con_scroll(vc, 0, vc->vc_rows, SM_UP, 1) == 1);
    const unsigned long live = vc->vc_origin;
    vga_con.con_scrolldelta(vc, -1000);
    const unsigned long oldest = vc->vc_visible_origin;
    KASSERT(oldest != live);
    const struct {
        int lines;
        bool back;
    } cases[] = {
        { INT_MIN, true },       // times 160 is 0 in 32 bits
        { -26843545, true },     // wraps to 96 bytes forward
        { -6, true },
        { INT_MAX, false },
        { 13421773, false },     // wraps to a large backward step
        { 107374176, false },    // wraps to 1024 bytes back: mid-row
    };
    for (const auto &c : cases) {
        vga_con.con_scrolldelta(vc, 0);
        vga_con.con_scrolldelta(vc, c.lines);
        if (c.lines == -6)
            KEXPECT(vc->vc_visible_origin != live && vc->vc_visible_origin != oldest);
        else
            KEXPECT_EQ(vc->vc_visible_origin, c.back ? oldest : live, "lines %d", c.lines);
    }
    vga_con.con_scrolldelta(vc, 0);
    redraw_screen(vc, 0);
    console_unlock();
}

namespace {

// Writers on every CPU, each to a console of its own, while the front
// console keeps changing: every character must land in its console, none
// lost or written into another as the screens move between the adapter's
// memory and their buffers.
constexpr int SW_FIRST = 53, SW_MAX = 4, SW_CHARS = 1200;

struct sw_writer {
    int console;
    struct tty_struct tty;
    atomic_t *done;
};

int sw_write_fn(void *arg)
{
    auto *w = (sw_writer *)arg;
    unsigned char c = (unsigned char)('A' + w->console - SW_FIRST);
    for (int i = 0; i < SW_CHARS; i++) {
        do_con_write(&w->tty, &c, 1);
        if (i % 64 == 0)
            cond_resched();
    }
    atomic_inc(w->done);
    while (!kthread_should_stop())
        msleep(1);
    return 0;
}

} // namespace

KTEST(vt, writes_while_switching_on_every_cpu)
{
    static sw_writer writers[SW_MAX];
    atomic_t done = ATOMIC_INIT(0);
    struct task_struct *tasks[SW_MAX];
    console_lock();
    for (int i = 0; i < SW_MAX; i++) {
        KASSERT(vc_allocate(SW_FIRST + i) == 0);
        writers[i] = {};
        writers[i].console = SW_FIRST + i;
        writers[i].tty.driver_data = vc_cons[SW_FIRST + i].d;
        writers[i].done = &done;
    }
    console_unlock();
    int n = locking_ktest::make_bound_per_cpu(tasks, SW_MAX, 1, [&](int k, int cpu) {
        return kthread_create(sw_write_fn, &writers[k], "kt-vtw/%d", cpu);
    });
    KASSERT(n > 0);
    // Kernel messages would land on whichever console is in front.
    int old_kmsg = vt_kmsg_redirect(1);
    locking_ktest::wake_all(tasks, n);
    int switches = 0;
    // At least one switch: on one CPU the writers may all be done before
    // this task runs again.
    do {
        int target = SW_FIRST + switches % n;
        if (switch_to(target))
            switches++;
        KEXPECT_EQ(fg_console, target);
    } while (atomic_read(&done) < n);
    KASSERT(switch_to(0));
    vt_kmsg_redirect(old_kmsg);
    for (int i = 0; i < n; i++)
        kthread_stop(tasks[i]);
    console_lock();
    for (int i = 0; i < n; i++) {
        struct vc_data *vc = vc_cons[SW_FIRST + i].d;
        int count = 0;
        for (unsigned int j = 0; j < vc->vc_screenbuf_size / 2; j++) {
            unsigned char g = vc->vc_screenbuf[j] & 0xff;
            if (g == 'A' + i)
                count++;
            else
                KEXPECT(g == ' ', "console %d cell %u holds %#x", SW_FIRST + i, j, g);
        }
        KEXPECT_EQ(count, SW_CHARS, "console %d after %d switches", SW_FIRST + i, switches);
    }
    struct vc_data *gone[SW_MAX];
    for (int i = 0; i < n; i++)
        gone[i] = vc_deallocate(SW_FIRST + i);
    console_unlock();
    for (int i = 0; i < n; i++)
        tty_port_put(&gone[i]->port);
    KEXPECT(switches > 0);
}

namespace {

// One line through a sysfs file of the vtconsole class, mounted privately.
ssize_t vtcon_file(const char *path, char *buf, size_t n, bool write)
{
    ktest_fs::kernel_ds ds;
    struct file *f = filp_open(path, write ? O_WRONLY : O_RDONLY, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    loff_t pos = 0;
    ssize_t r = write ? vfs_write(f, as_user_ptr((const char *)buf), n, &pos)
                      : vfs_read(f, as_user_ptr(buf), n - 1, &pos);
    if (!write && r >= 0)
        buf[r] = 0;
    filp_close(f, nullptr);
    return r;
}

} // namespace

// The bind file moves the driver's range over and back in runs; it changes
// nothing while a console of the range is in graphics mode, and always
// takes the whole write.
KTEST(vt, vtconsole_bind_and_name_files)
{
    ktest_fs::kernel_ds ds;
    const char *mnt = "/ktsys-vt";
    sys_mkdir(as_user_ptr(mnt), 0700);
    KASSERT(sys_mount(as_user_ptr((char *)"sysfs"), as_user_ptr((char *)mnt),
                      as_user_ptr((char *)"sysfs"), 0, as_user_ptr((void *)nullptr)) == 0);
    console_lock();
    KASSERT(vc_allocate(58) == 0);
    KASSERT(vc_allocate(60) == 0);
    KASSERT(do_take_over_console(&ktest_con, 57, 60, 0) == 0);
    struct con_driver *e = entry_of(&ktest_con);
    KASSERT(e && e->dev);
    int node = e->node;
    // Give 59 back to the system driver: two runs to move on binding.
    KASSERT(do_unbind_con_driver(&ktest_con, 59, 59, 0) == 0);
    console_unlock();
    char path[80], buf[64];
    snprintf(path, sizeof(path), "%s/class/vtconsole/vtcon%d/name", mnt, node);
    KEXPECT(vtcon_file(path, buf, sizeof(buf), false) > 0);
    KEXPECT(!strcmp(buf, "(M) ktest console\n"), "name: %s", buf);
    snprintf(path, sizeof(path), "%s/class/vtconsole/vtcon0/name", mnt);
    KEXPECT(vtcon_file(path, buf, sizeof(buf), false) > 0);
    KEXPECT(!strncmp(buf, "(S) ", 4), "name: %s", buf);

    snprintf(path, sizeof(path), "%s/class/vtconsole/vtcon%d/bind", mnt, node);
    KEXPECT(vtcon_file(path, buf, sizeof(buf), false) > 0);
    KEXPECT(!strcmp(buf, "1\n"), "bind: %s", buf);
    KEXPECT_EQ(vtcon_file(path, (char *)"0\n", 2, true), 2);
    console_lock();
    KEXPECT(!con_is_bound(&ktest_con));
    KEXPECT_EQ(vc_cons[58].d->vc_sw, system_csw());
    vc_cons[60].d->vc_mode = KD_GRAPHICS;
    console_unlock();
    KEXPECT_EQ(vtcon_file(path, (char *)"1\n", 2, true), 2);
    console_lock();
    KEXPECT(!con_is_bound(&ktest_con), "a graphics console in the range");
    vc_cons[60].d->vc_mode = KD_TEXT;
    console_unlock();
    KEXPECT_EQ(vtcon_file(path, (char *)"0x1\n", 4, true), 4);
    console_lock();
    for (int i = 57; i <= 60; i++)
        KEXPECT_EQ(con_driver_map[i], &ktest_con, "console %d", i);
    KEXPECT_EQ(vc_cons[58].d->vc_sw, &ktest_con);
    KEXPECT_EQ(vc_cons[60].d->vc_sw, &ktest_con);
    KEXPECT_EQ(do_unbind_con_driver(&ktest_con, 57, 60, 0), 0);
    KEXPECT_EQ(do_unregister_con_driver(&ktest_con), 0);
    struct vc_data *a = vc_deallocate(58), *b = vc_deallocate(60);
    console_unlock();
    tty_port_put(&a->port);
    tty_port_put(&b->port);
    // The closed files' last references would hold the mount busy.
    flush_delayed_fput();
    KEXPECT_EQ(sys_umount(as_user_ptr((char *)mnt), 0), 0);
    sys_rmdir(as_user_ptr(mnt));
}
