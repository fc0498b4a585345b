// Line disciplines: registry bounds and busy kinds, switching (to the same
// kind, to one whose open fails, against a reader that does not let go, on
// a hung-up line), hangup reset and re-creation, a switch racing readers,
// input and hangups on several CPUs, and /proc/tty/ldiscs.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/completion.h>
#include <tovra/fs.h>
#include <tovra/pid_namespace.h>
#include <tovra/mount.h>
#include <tovra/proc_fs.h>
#include "tty_ldisc_ktest_fixture.h"

using namespace tty_ktest;

namespace {

constexpr int DISC_A = 27, DISC_B = 28, DISC_C = 29;

struct tld_state {
    int opens, closes, flushes, hangups;
    int open_result;        // what the next opens return
    atomic_t received;
};
struct tld_state tld[3];

struct tld_state *tld_of(struct tty_struct *tty) { return &tld[tty->ldisc->ops->num - DISC_A]; }

int tld_open(struct tty_struct *tty)
{
    struct tld_state *s = tld_of(tty);
    s->opens++;
    return s->open_result;
}
void tld_close(struct tty_struct *tty) { tld_of(tty)->closes++; }
void tld_flush(struct tty_struct *tty) { tld_of(tty)->flushes++; }
int tld_hangup(struct tty_struct *tty)
{
    tld_of(tty)->hangups++;
    return 0;
}
int tld_receive_buf2(struct tty_struct *tty, const unsigned char *cp, char *fp, int count)
{
    atomic_add(count, &tld_of(tty)->received);
    return count;
}

#define TLD_OPS(nm)                                                                     \
    {                                                                                   \
        .magic = TTY_LDISC_MAGIC, .name = nm, .open = tld_open, .close = tld_close,     \
        .flush_buffer = tld_flush, .hangup = tld_hangup, .receive_buf2 = tld_receive_buf2, \
    }
struct tty_ldisc_ops tld_ops[3] = { TLD_OPS("ldtst_a"), TLD_OPS("ldtst_b"), TLD_OPS(nullptr) };

void tld_register()
{
    memset(tld, 0, sizeof(tld));
    for (int i = 0; i < 3; i++)
        tty_register_ldisc(DISC_A + i, &tld_ops[i]);
}

int tld_unregister()
{
    int busy = 0;
    for (int i = 0; i < 3; i++)
        if (tty_unregister_ldisc(DISC_A + i))
            busy++;
    return busy;
}

int cur_disc(struct tty_struct *tty) { return tty->ldisc->ops->num; }

} // namespace

KTEST(tty_ldisc, registry_bounds_and_busy_kinds)
{
    static struct tty_ldisc_ops spare = TLD_OPS("spare");
    KEXPECT_EQ(tty_register_ldisc(30, &spare), -EINVAL);
    KEXPECT_EQ(tty_register_ldisc(-1, &spare), -EINVAL);
    KEXPECT_EQ(tty_unregister_ldisc(30), -EINVAL);
    tld_register();
    KEXPECT_EQ(tld_ops[2].num, DISC_C, "number 29 is the last valid one");

    struct fake_line *l = fake_line_create(0);
    KASSERT(l);
    KASSERT(fake_line_open(l) == 0);
    struct tty_struct *tty = l->tty;

    KEXPECT_EQ(tty_set_ldisc(tty, 30), -EINVAL);
    KEXPECT_EQ(tty_set_ldisc(tty, -1), -EINVAL);
    KEXPECT_EQ(tty_set_ldisc(tty, 26), -EINVAL, "nothing registered there");
    KEXPECT_EQ(cur_disc(tty), N_TTY);

    KEXPECT_EQ(tty_set_ldisc(tty, DISC_C), 0);
    KEXPECT_EQ(cur_disc(tty), DISC_C);
    KEXPECT_EQ(tty->termios.c_line, DISC_C);
    KEXPECT_EQ(tld_ops[2].refcount, 1);
    KEXPECT_EQ(tty_unregister_ldisc(DISC_C), -EBUSY, "a terminal uses it");
    KEXPECT_EQ(tty_set_ldisc(tty, N_TTY), 0);
    KEXPECT_EQ(tld_ops[2].refcount, 0);
    KEXPECT_EQ(l->set_ldisc_calls, 2, "the driver hears of both changes");
    fake_line_destroy(l);
    KEXPECT_EQ(tld_unregister(), 0);
}

KTEST(tty_ldisc, switch_to_the_current_kind_changes_nothing)
{
    tld_register();
    struct fake_line *l = fake_line_create(0);
    KASSERT(l);
    KASSERT(fake_line_open(l) == 0);
    struct tty_struct *tty = l->tty;

    KEXPECT_EQ(tty_set_ldisc(tty, DISC_A), 0);
    struct tty_ldisc *ld = tty->ldisc;
    KEXPECT_EQ(tty_set_ldisc(tty, DISC_A), 0);
    KEXPECT(tty->ldisc == ld, "the instance stays");
    KEXPECT_EQ(tld[0].opens, 1);
    KEXPECT_EQ(tld[0].closes, 0);
    KEXPECT_EQ(tld_ops[0].refcount, 1, "the unused new instance was dropped");
    KEXPECT_EQ(l->set_ldisc_calls, 1);
    fake_line_destroy(l);
    KEXPECT_EQ(tld[0].closes, 1, "release closes it");
    KEXPECT_EQ(tld_unregister(), 0);
}

KTEST(tty_ldisc, failed_open_puts_the_old_kind_back)
{
    tld_register();
    struct fake_line *l = fake_line_create(0);
    KASSERT(l);
    KASSERT(fake_line_open(l) == 0);
    struct tty_struct *tty = l->tty;
    KASSERT(tty_set_ldisc(tty, DISC_A) == 0);

    tld[1].open_result = -ENOMEM;
    KEXPECT_EQ(tty_set_ldisc(tty, DISC_B), -ENOMEM);
    KEXPECT_EQ(cur_disc(tty), DISC_A);
    KEXPECT_EQ(tty->termios.c_line, DISC_A);
    KEXPECT(test_bit(TTY_LDISC_OPEN, &tty->flags));
    KEXPECT_EQ(tld[0].opens, 2, "the old kind is opened again");
    KEXPECT_EQ(tld[0].closes, 1);
    KEXPECT_EQ(tld_ops[1].refcount, 0);
    KEXPECT_EQ(tld_ops[0].refcount, 1);
    KEXPECT_EQ(l->set_ldisc_calls, 1, "the kind did not change");

    // When the old kind fails as well, N_TTY takes over.
    tld[0].open_result = -EIO;
    KEXPECT_EQ(tty_set_ldisc(tty, DISC_B), -ENOMEM, "the first error is reported");
    KEXPECT_EQ(cur_disc(tty), N_TTY);
    KEXPECT_EQ(tty->termios.c_line, N_TTY);
    KEXPECT(test_bit(TTY_LDISC_OPEN, &tty->flags));
    KEXPECT_EQ(tld_ops[0].refcount, 0);
    KEXPECT_EQ(tld_ops[1].refcount, 0);
    fake_line_destroy(l);
    KEXPECT_EQ(tld_unregister(), 0);
}

namespace {

struct holder {
    struct tty_struct *tty;
    struct completion held;
    long hold;
};

int hold_ref_fn(void *data)
{
    auto *h = (struct holder *)data;
    struct tty_ldisc *ld = tty_ldisc_ref_wait(h->tty);
    complete(&h->held);
    schedule_timeout_uninterruptible(h->hold);
    if (ld)
        tty_ldisc_deref(ld);
    return wait_for_stop();
}

} // namespace

KTEST(tty_ldisc, switch_gives_up_after_five_seconds_of_a_held_reference)
{
    tld_register();
    struct fake_line *l = fake_line_create(0);
    KASSERT(l);
    KASSERT(fake_line_open(l) == 0);
    struct tty_struct *tty = l->tty;

    static struct holder h;
    h.tty = tty;
    h.hold = 7 * HZ;
    init_completion(&h.held);
    struct task_struct *t = kthread_run(hold_ref_fn, &h, "ldhold");
    KASSERT(!IS_ERR(t));
    wait_for_completion(&h.held);

    unsigned long t0 = jiffies;
    KEXPECT_EQ(tty_set_ldisc(tty, DISC_A), -EBUSY);
    long waited = (long)(jiffies - t0);
    KEXPECT(waited >= 5 * HZ - 1 && waited < 7 * HZ, "waited %ld jiffies", waited);
    KEXPECT_EQ(cur_disc(tty), N_TTY);
    KEXPECT_EQ(tld[0].opens, 0);
    KEXPECT_EQ(tld_ops[0].refcount, 0);
    KEXPECT(!test_bit(TTY_LDISC_HALTED, &tty->flags));
    kthread_stop(t);
    KEXPECT_EQ(tty->ldisc_sem.count, 0);
    KEXPECT_EQ(tty_set_ldisc(tty, DISC_A), 0, "once the reader leaves the switch works");
    fake_line_destroy(l);
    KEXPECT_EQ(tld_unregister(), 0);
}

KTEST(tty_ldisc, hangup_recreates_or_resets_the_discipline)
{
    tld_register();
    for (int reset = 0; reset < 2; reset++) {
        memset(tld, 0, sizeof(tld));
        struct fake_line *l = fake_line_create(reset ? TTY_DRIVER_RESET_TERMIOS : 0);
        KASSERT(l);
        KASSERT(fake_line_open(l) == 0);
        struct tty_struct *tty = l->tty;
        KASSERT(tty_set_ldisc(tty, DISC_A) == 0);
        tty->termios.c_lflag = 0;
        tty->termios.c_cflag = (tty->termios.c_cflag & ~CBAUD) | B1200;

        tty_lock(tty);
        tty_ldisc_hangup(tty);
        tty_unlock(tty);

        KEXPECT_EQ(tld[0].hangups, 1, "reset=%d", reset);
        KEXPECT_EQ(tld[0].flushes, 1, "reset=%d", reset);
        KEXPECT_EQ(tld[0].closes, 1, "reset=%d", reset);
        KEXPECT(test_bit(TTY_LDISC_OPEN, &tty->flags), "reset=%d", reset);
        KEXPECT(!test_bit(TTY_LDISC_HALTED, &tty->flags), "reset=%d", reset);
        if (reset) {
            KEXPECT_EQ(cur_disc(tty), N_TTY);
            KEXPECT_EQ(tty->termios.c_line, N_TTY);
            KEXPECT_EQ(tty->termios.c_lflag, tty_std_termios.c_lflag);
            KEXPECT_EQ(tty->termios.c_ospeed, 38400u);
            KEXPECT_EQ(tld[0].opens, 1);
        } else {
            KEXPECT_EQ(cur_disc(tty), DISC_A);
            KEXPECT_EQ(tld[0].opens, 2, "a new instance was opened");
            KEXPECT_EQ(tty->termios.c_lflag, 0u, "termios stays");
        }
        KEXPECT_EQ(tty->ldisc_sem.count, 0);
        fake_line_destroy(l);
    }
    KEXPECT_EQ(tld_unregister(), 0);
}

KTEST(tty_ldisc, switch_on_a_hung_up_terminal_fails)
{
    tld_register();
    struct fake_line *l = fake_line_create(0);
    KASSERT(l);
    KASSERT(fake_line_open(l) == 0);
    struct tty_struct *tty = l->tty;
    static const int bits[] = { TTY_HUPPED, TTY_HUPPING };
    for (int bit : bits) {
        set_bit(bit, &tty->flags);
        KEXPECT_EQ(tty_set_ldisc(tty, DISC_A), -EIO, "bit %d", bit);
        KEXPECT_EQ(cur_disc(tty), N_TTY);
        KEXPECT(!test_bit(TTY_LDISC_HALTED, &tty->flags));
        clear_bit(bit, &tty->flags);
    }
    KEXPECT_EQ(tld_ops[0].refcount, 0);
    fake_line_destroy(l);
    KEXPECT_EQ(tld_unregister(), 0);
}

namespace {

struct race {
    struct fake_line *l;
    atomic_t stop;
    atomic_t bad;           // a reader saw a closed or foreign discipline
    atomic_t refs, switches, hangups, pushed;
    atomic_t finished;
};

int race_reader(void *data)
{
    auto *r = (struct race *)data;
    struct tty_struct *tty = r->l->tty;
    while (!atomic_read(&r->stop)) {
        struct tty_ldisc *ld = (atomic_read(&r->refs) & 1) ? tty_ldisc_ref(tty)
                                                          : tty_ldisc_ref_wait(tty);
        if (!ld)
            continue;
        if (ld->ops->magic != TTY_LDISC_MAGIC || ld->tty != tty ||
            !test_bit(TTY_LDISC_OPEN, &tty->flags) || tty->ldisc != ld)
            atomic_inc(&r->bad);
        atomic_inc(&r->refs);
        tty_ldisc_deref(ld);
    }
    atomic_inc(&r->finished);
    return wait_for_stop();
}

int race_switcher(void *data)
{
    auto *r = (struct race *)data;
    static const int discs[] = { DISC_A, N_TTY, DISC_B, DISC_A, DISC_B };
    for (int i = 0; !atomic_read(&r->stop); i++) {
        int e = tty_set_ldisc(r->l->tty, discs[i % 5]);
        if (e && e != -EBUSY)
            atomic_inc(&r->bad);
        atomic_inc(&r->switches);
    }
    atomic_inc(&r->finished);
    return wait_for_stop();
}

int race_hangup(void *data)
{
    auto *r = (struct race *)data;
    struct tty_struct *tty = r->l->tty;
    while (!atomic_read(&r->stop)) {
        tty_lock(tty);
        tty_ldisc_hangup(tty);
        tty_unlock(tty);
        atomic_inc(&r->hangups);
        schedule_timeout_uninterruptible(1);
    }
    atomic_inc(&r->finished);
    return wait_for_stop();
}

int race_producer(void *data)
{
    auto *r = (struct race *)data;
    unsigned char chunk[64];
    memset(chunk, 'x', sizeof(chunk));
    while (!atomic_read(&r->stop)) {
        int n = tty_insert_flip_string(&r->l->port, chunk, sizeof(chunk));
        tty_flip_buffer_push(&r->l->port);
        atomic_add(n, &r->pushed);
        yield();
    }
    atomic_inc(&r->finished);
    return wait_for_stop();
}

} // namespace

KTEST(tty_ldisc, switch_races_readers_input_and_hangup)
{
    tld_register();
    static struct race r;
    r = {};
    r.l = fake_line_create(0);
    KASSERT(r.l);
    KASSERT(fake_line_open(r.l) == 0);

    int (*fns[])(void *) = { race_reader, race_reader, race_reader, race_switcher,
                             race_hangup, race_producer };
    constexpr int N = sizeof(fns) / sizeof(fns[0]);
    struct task_struct *t[N];
    for (int i = 0; i < N; i++) {
        t[i] = kthread_run(fns[i], &r, "ldrace%d", i);
        KASSERT(!IS_ERR(t[i]));
    }
    schedule_timeout_uninterruptible(2 * HZ);
    atomic_set(&r.stop, 1);
    KEXPECT(yield_until(&r.finished, N), "finished %d of %d", atomic_read(&r.finished), N);
    for (int i = 0; i < N; i++)
        kthread_stop(t[i]);

    struct tty_struct *tty = r.l->tty;
    KEXPECT_EQ(atomic_read(&r.bad), 0);
    KEXPECT(atomic_read(&r.switches) > 0 && atomic_read(&r.hangups) > 0 && atomic_read(&r.refs) > 0,
            "switches=%d hangups=%d refs=%d", atomic_read(&r.switches), atomic_read(&r.hangups),
            atomic_read(&r.refs));
    KEXPECT(test_bit(TTY_LDISC_OPEN, &tty->flags));
    KEXPECT(!test_bit(TTY_LDISC_HALTED, &tty->flags));
    KEXPECT_EQ(tty->ldisc_sem.count, 0);
    KEXPECT_EQ(tty->termios.c_line, cur_disc(tty));
    KEXPECT_EQ(tty_set_ldisc(tty, N_TTY), 0);
    fake_line_destroy(r.l);
    KEXPECT_EQ(tld_unregister(), 0, "every instance was dropped");
}

namespace {

int read_proc(const char *name, char *buf, int size)
{
    return ktest_fs::read_under(init_pid_ns.proc_mnt, name, buf, size);
}

} // namespace

// Through an entry of the test's own: the /proc/tty tree is not this file's.
KTEST(tty_ldisc, proc_lists_registered_kinds)
{
    tld_register();
    struct proc_dir_entry *e = proc_create("ldtst_ldiscs", 0444, nullptr, &tty_ldiscs_proc_fops);
    KASSERT(e);
    static char buf[1024];
    int n = read_proc("ldtst_ldiscs", buf, sizeof(buf));
    KEXPECT(n > 0, "n=%d", n);
    KEXPECT(strncmp(buf, "n_tty       0\n", 14) == 0, "%s", buf);
    KEXPECT(strstr(buf, "ldtst_a    27\nldtst_b    28\n???        29\n") != nullptr, "%s", buf);
    for (int i = 0; i < 3; i++)
        KEXPECT_EQ(tld_ops[i].refcount, 0, "lookups are given back");
    KEXPECT_EQ(tld_unregister(), 0);
    n = read_proc("ldtst_ldiscs", buf, sizeof(buf));
    KEXPECT(n > 0 && !strstr(buf, "ldtst") && !strstr(buf, "???"), "%s", buf);
    remove_proc_entry("ldtst_ldiscs", nullptr);
}
