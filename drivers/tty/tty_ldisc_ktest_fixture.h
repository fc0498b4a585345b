#pragma once
// A terminal line that is registered nowhere, for the in-kernel tests of
// the discipline, flip-buffer and port code: a driver object, a port and a
// terminal wired together. The test holds an extra terminal reference for
// the terminal's whole life, so that no put here queues its release.
#include <tovra/tty.h>
#include <tovra/tty_flip.h>
#include <tovra/errno.h>
#include <tovra/slab.h>
#include <tovra/string.h>

namespace tty_ktest {

struct fake_line {
    struct tty_driver driver;
    struct tty_port port;
    struct tty_struct *tty;
    int set_ldisc_calls;
    int flush_calls;
};

inline struct fake_line *fake_of(struct tty_struct *tty)
{
    return (struct fake_line *)tty->driver_data;
}

inline int fake_write(struct tty_struct *tty, const unsigned char *buf, int count) { return count; }
inline int fake_write_room(struct tty_struct *tty) { return 4096; }
inline void fake_flush_buffer(struct tty_struct *tty) { fake_of(tty)->flush_calls++; }
inline void fake_set_ldisc(struct tty_struct *tty) { fake_of(tty)->set_ldisc_calls++; }

inline const struct tty_operations fake_tty_ops = {
    .write = fake_write,
    .write_room = fake_write_room,
    .flush_buffer = fake_flush_buffer,
    .set_ldisc = fake_set_ldisc,
};

// Returns nullptr when memory is short.
inline struct fake_line *fake_line_create(unsigned long driver_flags)
{
    auto *l = (struct fake_line *)kzalloc(sizeof(struct fake_line), GFP_KERNEL);
    struct tty_struct *tty = alloc_tty_struct();
    if (!l || !tty) {
        kfree(l);
        kfree(tty);
        return nullptr;
    }
    l->driver.magic = TTY_DRIVER_MAGIC;
    kref_init(&l->driver.kref);
    l->driver.name = "ldtest";
    l->driver.num = 1;
    l->driver.flags = driver_flags;
    l->driver.ops = &fake_tty_ops;
    l->driver.init_termios = tty_std_termios;
    tty_port_init(&l->port);

    // The core's initialisation attaches an unopened N_TTY.
    initialize_tty_struct(tty, &l->driver, 0);
    kref_get(&tty->kref);   // the test's own reference
    tty->termios = l->driver.init_termios;
    tty->receive_room = 65536;
    tty->driver_data = l;
    tty->port = &l->port;
    l->tty = tty;
    return l;
}

// Opens the discipline, connects the port to the terminal.
inline int fake_line_open(struct fake_line *l)
{
    int r = tty_ldisc_setup(l->tty, nullptr);
    if (r == 0)
        l->port.itty = l->tty;
    return r;
}

inline void fake_line_destroy(struct fake_line *l)
{
    if (!l)
        return;
    struct tty_struct *tty = l->tty;
    WRITE_ONCE(l->port.itty, nullptr);
    tty_port_destroy(&l->port);
    tty_ldisc_release(tty, nullptr);
    free_tty_struct(tty);
    kfree(l);
}

} // namespace tty_ktest
