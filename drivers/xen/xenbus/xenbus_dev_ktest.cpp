// /dev/xen/xenbus opened from the kernel, against the simulated store.
#include "../xenstore_sim_ktest.h"
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/fs_file.h>
#include <tovra/uaccess.h>
#include <tovra/xen/xenbus.h>
#include <uapi/tovra/fcntl.h>

namespace {

struct xb_file {
    struct file *f = nullptr;
    long err = 0;
    explicit xb_file(int flags = O_RDWR)
    {
        f = filp_open("/ktxen/xen/xenbus", flags, 0);
        if (IS_ERR(f)) {
            err = PTR_ERR(f);
            f = nullptr;
        }
    }
    ~xb_file() { close(); }
    void close()
    {
        if (f) {
            filp_close(f, nullptr);
            flush_delayed_fput();
            f = nullptr;
        }
    }
    ssize_t write(const void *p, size_t n)
    {
        ktest_fs::kernel_ds ds;
        loff_t pos = 0;
        return vfs_write(f, as_user_ptr((const char *)p), n, &pos);
    }
    ssize_t read(void *p, size_t n)
    {
        ktest_fs::kernel_ds ds;
        loff_t pos = 0;
        return vfs_read(f, as_user_ptr((char *)p), n, &pos);
    }
    // One message: header then body.
    ssize_t send(u32 type, u32 tx, const void *body, u32 len)
    {
        char buf[128];
        struct xsd_sockmsg h = { type, 0, tx, len };
        memcpy(buf, &h, sizeof(h));
        memcpy(buf + sizeof(h), body, len);
        return write(buf, sizeof(h) + len);
    }
    // Reads one whole reply; returns its type, the body NUL-terminated.
    int receive(char *body, size_t size, u32 *len = nullptr)
    {
        struct xsd_sockmsg h;
        if (read(&h, sizeof(h)) != (ssize_t)sizeof(h) || h.len >= size)
            return -1;
        if (h.len && read(body, h.len) != (ssize_t)h.len)
            return -1;
        body[h.len] = 0;
        if (len)
            *len = h.len;
        return (int)h.type;
    }
};

} // namespace

KTEST(hvsim_xen_xenbus_dev, requests_watches_and_close)
{
    KASSERT(xs_sim::active());
    ktest_fs::mounted_fs dev{"/ktxen", "devtmpfs"};
    xb_file x;
    KASSERT(x.f, "open: %ld", x.err);
    xs_sim::write("ktest/dev/v", "abc");

    // A read written in three pieces runs once, when its last byte arrives.
    char msg[64];
    struct xsd_sockmsg h = { XS_READ, 0, 0, 11 };
    memcpy(msg, &h, sizeof(h));
    memcpy(msg + sizeof(h), "ktest/dev/v", 11);
    unsigned long reads = xs_sim::requests(XS_READ);
    KEXPECT_EQ(x.write(msg, 12), 12);
    KEXPECT_EQ(x.write(msg + 12, 4), 4);
    KEXPECT_EQ(xs_sim::requests(XS_READ), reads);
    KEXPECT_EQ(x.write(msg + 16, 11), 11);
    KEXPECT_EQ(xs_sim::requests(XS_READ), reads + 1);
    char body[256];
    KEXPECT_EQ(x.receive(body, sizeof(body)), XS_READ);
    KEXPECT(!strcmp(body, "abc"), "'%s'", body);

    // A watch answers OK, then sends the store's events with the user's token.
    KEXPECT_EQ(x.send(XS_WATCH, 0, "ktest/dev\0mytok", 16), 16 + 16);
    KEXPECT_EQ(x.receive(body, sizeof(body)), XS_WATCH);
    KEXPECT(!strcmp(body, "OK"));
    u32 len = 0;
    KEXPECT_EQ(x.receive(body, sizeof(body), &len), XS_WATCH_EVENT);
    KEXPECT(len == 16 && !memcmp(body, "ktest/dev\0mytok", 16));
    xs_sim::write("ktest/dev/w", "1");
    KEXPECT_EQ(x.receive(body, sizeof(body), &len), XS_WATCH_EVENT);
    KEXPECT(len == 18 && !memcmp(body, "ktest/dev/w\0mytok", 18));

    // A transaction left open and the watch are both gone after close.
    KEXPECT_EQ(x.send(XS_TRANSACTION_START, 0, "", 1), 17);
    KEXPECT_EQ(x.receive(body, sizeof(body)), XS_TRANSACTION_START);
    u32 tx = simple_strtoul(body, nullptr, 10);
    KEXPECT(tx != 0);
    KEXPECT_EQ(x.send(XS_WRITE, tx, "ktest/dev/t\0x", 13), 29);
    KEXPECT_EQ(x.receive(body, sizeof(body)), XS_WRITE);
    KEXPECT_EQ(xs_sim::watches_on("ktest/dev"), 1);
    x.close();
    KEXPECT_EQ(xs_sim::watches_on("ktest/dev"), 0);
    char v[8];
    KEXPECT_EQ(xs_sim::read("ktest/dev/t", v, sizeof(v)), -ENOENT);

    // The store refuses the aborted transaction's id from now on.
    xb_file y;
    KASSERT(y.f);
    KEXPECT_EQ(y.send(XS_READ, tx, "ktest/dev/v", 12), 28);
    KEXPECT_EQ(y.receive(body, sizeof(body)), XS_ERROR);
    KEXPECT(!strcmp(body, "ENOENT"), "'%s'", body);
    xs_sim::rm("ktest/dev");
}

KTEST(hvsim_xen_xenbus_dev, bad_messages_are_refused)
{
    KASSERT(xs_sim::active());
    ktest_fs::mounted_fs dev{"/ktxen", "devtmpfs"};
    xb_file x(O_RDWR | O_NONBLOCK);
    KASSERT(x.f, "open: %ld", x.err);
    char body[64];
    KEXPECT_EQ(x.read(body, sizeof(body)), -EAGAIN);

    // A header announcing 5000 bytes: -E2BIG, and the buffer starts over.
    struct xsd_sockmsg h = { XS_READ, 0, 0, 5000 };
    KEXPECT_EQ(x.write(&h, sizeof(h)), -E2BIG);
    struct wcase {
        u32 type;
        const char *body;
        u32 len;
        ssize_t rv;
    };
    const wcase cases[] = {
        { XS_WATCH, "path-only", 10, -EILSEQ },
        { XS_WATCH, "p\0t", 3, -EILSEQ },
        { XS_UNWATCH, "never\0set", 10, 26 },           // still answers OK
        { XS_TRANSACTION_END, "T", 2, -ESRCH },          // not this file's transaction
    };
    for (const auto &c : cases)
        KEXPECT_EQ(x.send(c.type, 77, c.body, c.len), c.rv, "type %u '%s'", c.type, c.body);
    // A zero-byte read with a reply queued returns at once.
    KEXPECT_EQ(x.read(body, 0), 0);
    KEXPECT_EQ(x.receive(body, sizeof(body)), XS_UNWATCH);
    KEXPECT(!strcmp(body, "OK"));
    KEXPECT_EQ(x.read(body, sizeof(body)), -EAGAIN);
}

// An end whose reply the ring lost: the transaction stays the file's and
// counted once, so closing the file gives the count back exactly once and
// a suspend goes ahead.
KTEST(hvsim_xen_xenbus_dev, end_with_a_lost_reply_is_counted_once)
{
    KASSERT(xs_sim::active());
    ktest_fs::mounted_fs dev{"/ktxen", "devtmpfs"};
    xb_file x;
    KASSERT(x.f, "open: %ld", x.err);
    char body[64];
    KEXPECT_EQ(x.send(XS_TRANSACTION_START, 0, "", 1), 17);
    KEXPECT_EQ(x.receive(body, sizeof(body)), XS_TRANSACTION_START);
    u32 tx = simple_strtoul(body, nullptr, 10);
    KASSERT(tx != 0);
    xs_sim::corrupt_next_reply_to(XS_TRANSACTION_END);
    KEXPECT_EQ(x.send(XS_TRANSACTION_END, tx, "T", 2), -EIO);
    x.close();
    // No way to give back a count taken twice: a failure leaves the
    // suspend waiting.
    KEXPECT(xs_sim::suspend_goes_ahead(nullptr), "the suspend waits for a transaction");
}
