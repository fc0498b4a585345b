// The hypervisor console core over a loopback back end of the test: bytes
// written to /dev/hvcN reach put_chars, bytes get_chars offers reach the
// reader through khvcd, Ctrl-O on the console terminal, a back end that
// takes nothing, hang-up, a terminal without object, console output with
// its carriage returns, console slots claimed twice, a first open whose
// back end fails to attach, a lookup meeting an object being freed, and a
// slot claim racing a new object.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/console.h>
#include <tovra/fs.h>
#include <tovra/hvc_console.h>
#include <tovra/string.h>
#include <tovra/tty.h>
#include <tovra/tty_driver.h>
#include "hvc_ktest.h"

namespace {

constexpr const char *DEVDIR = "/ktest_hvc_dev";

// The loopback back end: what was put, what waits to be got.
struct kt_hvc_line {
    char out[256];
    int nout;
    char in[64];
    int nin;
    bool refuse;        // put_chars answers -EAGAIN
    spinlock_t lock;
} kt_line;

int kt_put_chars(u32, const char *buf, int count)
{
    if (READ_ONCE(kt_line.refuse))
        return -EAGAIN;
    unsigned long flags;
    spin_lock_irqsave(&kt_line.lock, flags);
    int n = count;
    if (n > (int)sizeof(kt_line.out) - kt_line.nout)
        n = (int)sizeof(kt_line.out) - kt_line.nout;
    memcpy(kt_line.out + kt_line.nout, buf, (size_t)n);
    kt_line.nout += n;
    spin_unlock_irqrestore(&kt_line.lock, flags);
    return count;
}

int kt_get_chars(u32, char *buf, int count)
{
    unsigned long flags;
    spin_lock_irqsave(&kt_line.lock, flags);
    int n = kt_line.nin < count ? kt_line.nin : count;
    memcpy(buf, kt_line.in, (size_t)n);
    memmove(kt_line.in, kt_line.in + n, (size_t)(kt_line.nin - n));
    kt_line.nin -= n;
    spin_unlock_irqrestore(&kt_line.lock, flags);
    return n;
}

void kt_offer(const char *bytes, int n)
{
    unsigned long flags;
    spin_lock_irqsave(&kt_line.lock, flags);
    memcpy(kt_line.in + kt_line.nin, bytes, (size_t)n);
    kt_line.nin += n;
    spin_unlock_irqrestore(&kt_line.lock, flags);
    hvc_kick();
}

const struct hv_ops kt_hv_ops = {
    .get_chars = kt_get_chars,
    .put_chars = kt_put_chars,
};

// Every terminal of these cases lives under DEVDIR.
struct kt_tty_file : hvc_ktest::tty_file {
    explicit kt_tty_file(const char *node) : tty_file(DEVDIR, node) {}
};

// Reads until n bytes came (the back end's input goes through khvcd).
bool kt_read_all(kt_tty_file &t, char *buf, int n)
{
    int got = 0;
    return sleep_until([&] {
        ssize_t r = t.read(buf + got, (size_t)(n - got));
        if (r > 0)
            got += (int)r;
        return got >= n;
    }, 20);
}

} // namespace

KTEST(hvc, a_terminal_carries_bytes_both_ways)
{
    kt_line = {};
    spin_lock_init(&kt_line.lock);
    struct hvc_struct *hp = hvc_alloc(0x7e000010, 0, &kt_hv_ops, 16);
    KASSERT(!IS_ERR(hp));
    KASSERT(hvc_driver, "the driver exists after the first object");
    KEXPECT(hp->index < HVC_ALLOC_TTY_ADAPTERS, "index %d has a line", hp->index);
    ktest_fs::mounted_fs devfs(DEVDIR, "devtmpfs");
    KASSERT(devfs.ok());
    char node[16];
    snprintf(node, sizeof(node), "hvc%d", hp->index);
    {
        kt_tty_file t(node);
        KASSERT(t.f, "open: %d", t.error);
        KEXPECT_EQ(t.raw(), 0);
        KEXPECT_EQ(t.write("hello", 5), 5);
        KEXPECT(sleep_until([] { return READ_ONCE(kt_line.nout) >= 5; }, 10));
        KEXPECT(!memcmp(kt_line.out, "hello", 5));

        char buf[8];
        kt_offer("ab", 2);
        KEXPECT(kt_read_all(t, buf, 2) && !memcmp(buf, "ab", 2), "input through khvcd");

        // Ctrl-O on the console terminal: twice is one, then a key is SysRq's.
        short saved_index = hvc_console.index;
        hvc_console.index = (short)hp->index;
        ktest_console_capture cap;
        kt_offer("\x0f\x0fx\x0fqy", 6);
        KEXPECT(kt_read_all(t, buf, 3) && !memcmp(buf, "\x0fxy", 3), "%02x %02x %02x", buf[0],
                buf[1], buf[2]);
        hvc_console.index = saved_index;
        // "q" is masked off by default: refused, but SysRq saw it.
        const char *said = cap.finish();
        KEXPECT(strstr(said, "SysRq : This sysrq operation is disabled."), "%s", said);
        KEXPECT_EQ(t.read(buf, 8), -EAGAIN, "nothing else came");

        // A back end that takes nothing: the buffer fills, then no room.
        struct tty_struct *tty = file_tty(t.f);
        WRITE_ONCE(kt_line.refuse, true);
        int before = kt_line.nout;
        const unsigned char many[20] = {};
        KEXPECT_EQ(tty->ops->write(tty, many, 20), 16);
        KEXPECT_EQ(tty->ops->write(tty, many, 20), 0);
        KEXPECT_EQ(tty->ops->write_room(tty), 0);
        WRITE_ONCE(kt_line.refuse, false);
        hvc_kick();
        KEXPECT(sleep_until([&] { return READ_ONCE(kt_line.nout) == before + 16; }, 20),
                "khvcd drained it later");

        // Hang-up: writes fail, the final close leaves the count at 0.
        tty_vhangup(tty);
        KEXPECT_EQ(tty->ops->write(tty, many, 1), -EIO);
        t.close();
        KEXPECT_EQ(hp->port.count, 0);
    }
    kt_tty_file none("hvc7");
    KEXPECT_EQ(none.error, -ENODEV, "no object for that line");
    KEXPECT_EQ(hvc_remove(hp), 0);
}

KTEST(hvc, console_output_and_slots)
{
    kt_line = {};
    spin_lock_init(&kt_line.lock);
    constexpr int slot = 3;     // low enough that later objects still get lines
    KEXPECT_EQ(hvc_instantiate(0x7e000020, slot, &kt_hv_ops), 0);
    KEXPECT_EQ(hvc_instantiate(0x7e000021, slot, &kt_hv_ops), -1, "claimed already");
    KEXPECT_EQ(hvc_instantiate(0x7e000021, MAX_NR_HVC_CONSOLES, &kt_hv_ops), -1, "no such slot");

    struct console con = hvc_console;
    con.index = slot;
    con.write(&con, "a\nb", 3);
    KEXPECT(kt_line.nout == 4 && !memcmp(kt_line.out, "a\r\nb", 4), "%d bytes", kt_line.nout);
    con.index = -1;
    con.write(&con, "zz", 2);
    KEXPECT_EQ(kt_line.nout, 4, "a console of no slot prints nowhere");

    // The object of the same terminal takes the claimed slot; removing frees it.
    struct hvc_struct *hp = hvc_alloc(0x7e000020, 0, &kt_hv_ops, 16);
    KASSERT(!IS_ERR(hp));
    KEXPECT_EQ(hp->index, slot);
    KEXPECT_EQ(hvc_remove(hp), 0);
    con.index = slot;
    con.write(&con, "c", 1);
    KEXPECT_EQ(kt_line.nout, 4, "the slot is free again");
}

namespace {

// A back end whose attach fails as often as it is told to.
int kt_attach_failures;
int kt_attach_calls;

int kt_notifier_add(struct hvc_struct *, int)
{
    kt_attach_calls++;
    return kt_attach_failures-- > 0 ? -EBUSY : 0;
}

const struct hv_ops kt_flaky_ops = {
    .get_chars = kt_get_chars,
    .put_chars = kt_put_chars,
    .notifier_add = kt_notifier_add,
};

} // namespace

// A first open whose back end cannot attach leaves the line closed, so the
// next open is a first open again: it attaches and carries input.
KTEST(hvc, a_failed_first_open_leaves_the_line_closed)
{
    kt_line = {};
    spin_lock_init(&kt_line.lock);
    kt_attach_failures = 1;
    kt_attach_calls = 0;
    struct hvc_struct *hp = hvc_alloc(0x7e000030, 0, &kt_flaky_ops, 16);
    KASSERT(!IS_ERR(hp));
    KASSERT(hp->index < HVC_ALLOC_TTY_ADAPTERS, "index %d has a line", hp->index);
    ktest_fs::mounted_fs devfs(DEVDIR, "devtmpfs");
    KASSERT(devfs.ok());
    char node[16];
    snprintf(node, sizeof(node), "hvc%d", hp->index);
    {
        kt_tty_file failed(node);
        KEXPECT_EQ(failed.error, -EBUSY, "the back end's error");
    }
    KEXPECT_EQ(hp->port.count, 0, "the failed open is not counted");
    {
        kt_tty_file t(node);
        KASSERT(t.f, "open: %d", t.error);
        KEXPECT_EQ(kt_attach_calls, 2, "the second open attached the back end");
        KEXPECT_EQ(t.raw(), 0);
        char buf[4];
        kt_offer("ok", 2);
        KEXPECT(kt_read_all(t, buf, 2) && !memcmp(buf, "ok", 2), "input reaches the reader");
    }
    KEXPECT_EQ(hp->port.count, 0);
    KEXPECT_EQ(hvc_remove(hp), 0);
}

namespace {

int kt_dying_claim;

// Runs as the last reference's destructor is about to unlink the object:
// a lookup by its index (here a slot claim) must not take the dying object.
void kt_claim_dying_index(struct hvc_struct *hp)
{
    kt_dying_claim = hvc_instantiate(0x7e000041, hp->index, &kt_hv_ops);
}

} // namespace

// An object whose last reference went is still listed until its destructor
// unlinks it; a lookup meanwhile finds no object rather than raising its
// count from 0 (which would free it twice).
KTEST(hvc, a_lookup_passes_over_an_object_being_freed)
{
    kt_line = {};
    spin_lock_init(&kt_line.lock);
    struct hvc_struct *hp = hvc_alloc(0x7e000040, 0, &kt_hv_ops, 16);
    KASSERT(!IS_ERR(hp));
    int index = hp->index;
    if (index >= MAX_NR_HVC_CONSOLES) {
        KEXPECT_EQ(hvc_remove(hp), 0);
        return;     // no console slot to claim: nothing to look up by
    }
    kt_dying_claim = 1;
    {
        pause_point_arm arm(hvc_detail::destruct_pause, kt_claim_dying_index, current);
        KEXPECT_EQ(hvc_remove(hp), 0);
        KEXPECT(arm.reached(), "the destructor ran");
    }
    KEXPECT_EQ(kt_dying_claim, 0, "the dying object was not found");
    // The claim holds the slot: an object of that terminal takes it over.
    struct hvc_struct *again = hvc_alloc(0x7e000041, 0, &kt_hv_ops, 16);
    KASSERT(!IS_ERR(again));
    KEXPECT_EQ(again->index, index);
    KEXPECT_EQ(hvc_remove(again), 0);
}

extern "C" int last_hvc;

namespace {

struct kt_alloc_race {
    struct task_struct *t;
    struct hvc_struct *hp;
    atomic_t done;
} kt_race;

int kt_alloc_fn(void *)
{
    kt_race.hp = hvc_alloc(0x7e000050, 0, &kt_hv_ops, 16);
    atomic_set(&kt_race.done, 1);
    return wait_for_stop();
}

// Between the claim's checks and the claim: an object made now goes until
// it waits for the claim or got its index.
void kt_alloc_during_claim(int)
{
    wake_up_process(kt_race.t);
    locking_ktest::wait_until_blocked_or_done(kt_race.t, &kt_race.done);
}

} // namespace

// A slot claimed while another terminal's object is made: the object gets
// another index, not the slot the claim is checking.
KTEST(hvc, a_slot_claim_and_a_new_object_take_different_indices)
{
    kt_line = {};
    spin_lock_init(&kt_line.lock);
    int slot = READ_ONCE(last_hvc) + 1;
    if (slot >= MAX_NR_HVC_CONSOLES)
        return;     // no free console slot left to claim
    kt_race.hp = nullptr;
    atomic_set(&kt_race.done, 0);
    // Made before the claim: it runs (FIFO, here) as soon as it is woken.
    kt_race.t = locking_ktest::make_fifo_thread(kt_alloc_fn, nullptr, 1, "kt_hvc_alloc");
    KASSERT(!IS_ERR(kt_race.t));
    {
        pause_point_arm arm(hvc_detail::instantiate_pause, kt_alloc_during_claim, current);
        KEXPECT_EQ(hvc_instantiate(0x7e000051, slot, &kt_hv_ops), 0);
        KEXPECT(arm.reached(), "the claim paused");
    }
    KEXPECT(sleep_until([] { return atomic_read(&kt_race.done) != 0; }, 20));
    kthread_stop(kt_race.t);
    KASSERT(kt_race.hp && !IS_ERR(kt_race.hp));
    KEXPECT_NE(kt_race.hp->index, slot, "the object took the slot being claimed");
    struct hvc_struct *claimer = hvc_alloc(0x7e000051, 0, &kt_hv_ops, 16);
    KASSERT(!IS_ERR(claimer));
    KEXPECT_EQ(claimer->index, slot, "the claim holds its slot");
    KEXPECT_EQ(hvc_remove(claimer), 0);
    KEXPECT_EQ(hvc_remove(kt_race.hp), 0);
}
