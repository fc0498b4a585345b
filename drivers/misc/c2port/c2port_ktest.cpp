// The C2 port core against a board whose two lines reach a simulated
// target: the programming path through the class files (identify, enable
// flash access, erase, write, read back), the edges of the flash file,
// the flags, refused writes, a target that never answers and one that
// refuses commands, refused registrations, and registrations racing on
// two CPUs.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/c2port.h>
#include <tovra/device.h>
#include <tovra/sysfs.h>
#include <tovra/kernfs.h>
#include <tovra/completion.h>
#include <tovra/bug.h>
#include <tovra/string.h>
#include <tovra/kthread.h>
#include <tovra/ktest_threads.h>
#include <tovra/mutex.h>
#include "c2port_sim.h"

extern "C" {
extern struct bin_attribute bin_attr_flash_data;
ssize_t access_store(struct device *dev, struct device_attribute *attr, const char *buf,
                     size_t count);
ssize_t c2port_show_dev_id(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t c2port_show_rev_id(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t c2port_store_reset(struct device *dev, struct device_attribute *attr, const char *buf,
                           size_t count);
ssize_t c2port_store_flash_erase(struct device *dev, struct device_attribute *attr,
                                 const char *buf, size_t count);
ssize_t c2port_store_flash_access(struct device *dev, struct device_attribute *attr,
                                  const char *buf, size_t count);
}

namespace {

constinit c2sim::target sim;

using c2sim::board_ops;

constexpr const char *MNT = "/ktc2port";

// A port on the simulated board, and sysfs mounted to reach its files.
struct board {
    ktest_fs::mounted_fs mnt{MNT, "sysfs"};
    struct c2port_device *port = nullptr;
    char dir[64];
    board()
    {
        sim.reset_target();
        char name[] = "ktboard";
        port = c2port_device_register(name, &board_ops, &sim);
        if (IS_ERR(port))
            port = nullptr;
        else
            snprintf(dir, sizeof(dir), "%s/class/c2port/c2port%d", MNT, port->id);
    }
    ~board()
    {
        mnt.unmount();
        c2port_device_unregister(port);
    }
    bool ok() const { return port && mnt.ok(); }

    ssize_t io(const char *file, int flags, char *buf, size_t n)
    {
        char path[128];
        snprintf(path, sizeof(path), "%s/%s", dir, file);
        return ktest_fs::path_io(path, flags, buf, n);
    }
    ssize_t put(const char *file, const char *text)
    {
        return io(file, O_WRONLY, const_cast<char *>(text), strlen(text));
    }
    // The file's text in buf (NUL-terminated): its length or an errno.
    ssize_t get(const char *file, char *buf, size_t size)
    {
        ssize_t n = io(file, O_RDONLY, buf, size - 1);
        buf[n > 0 ? n : 0] = 0;
        return n;
    }
    bool reads(const char *file, const char *want)
    {
        char buf[64];
        return get(file, buf, sizeof(buf)) > 0 && !strcmp(buf, want);
    }
    ssize_t flash_read(loff_t off, char *buf, size_t n)
    {
        return bin_attr_flash_data.read(nullptr, &port->dev->kobj, &bin_attr_flash_data, buf, off,
                                        n);
    }
    ssize_t flash_write(loff_t off, char *buf, size_t n)
    {
        return bin_attr_flash_data.write(nullptr, &port->dev->kobj, &bin_attr_flash_data, buf, off,
                                         n);
    }
};

} // namespace

// The whole programming path through the class files: identify, enable
// flash access, erase, write the flash in pieces and read it back.
KTEST(c2port, programming_through_the_files)
{
    board b;
    KASSERT(b.ok(), "mount %d", b.mnt.err);
    KEXPECT(b.reads("name", "ktboard\n"));
    KEXPECT(b.reads("flash_blocks_num", "4\n"));
    KEXPECT(b.reads("flash_block_size", "64\n"));
    KEXPECT(b.reads("flash_size", "256\n"));
    KEXPECT(b.reads("access", "0\n"));
    static char buf[300], pattern[256], back[256];     // off the stack
    KEXPECT_EQ(b.get("dev_id", buf, sizeof(buf)), -EBUSY);

    KEXPECT_EQ(b.put("access", "1"), 1);
    KEXPECT(b.reads("access", "1\n"));
    KEXPECT(b.reads("dev_id", "12\n"));
    KEXPECT(b.reads("rev_id", "1\n"));
    KEXPECT_EQ(b.put("flash_access", "1\n"), 2);
    KEXPECT(sim.programming, "programming mode not entered");
    KEXPECT(b.reads("flash_access", "1\n"));

    KEXPECT_EQ(b.put("flash_erase", "1"), 1);
    KEXPECT_EQ(b.io("flash_data", O_RDONLY, buf, 256), 128, "one block read at most");
    for (int i = 0; i < 128; i++)
        if ((u8)buf[i] != 0xff) {
            KEXPECT_EQ((u8)buf[i], 0xff, "byte %d after erase", i);
            break;
        }

    // 256 bytes in writes of at most 128, then read back whole.
    for (int i = 0; i < 256; i++)
        pattern[i] = (char)(i * 7 + 3);
    for (loff_t off = 0; off < 256;) {
        ssize_t n = b.flash_write(off, pattern + off, 200);
        KASSERT(n == 128, "%zd at %lld", n, off);
        off += n;
    }
    KEXPECT(!memcmp(sim.flash, pattern, 256), "target flash differs");
    memset(back, 0, sizeof(back));
    for (loff_t off = 0; off < 256;) {
        ssize_t n = b.flash_read(off, back + off, 200);
        KASSERT(n > 0 && n <= 128, "%zd at %lld", n, off);
        off += n;
    }
    KEXPECT(!memcmp(back, pattern, 256), "flash read back differs");
}

// The flash file's edges: a piece is at most 128 bytes, cut at the end;
// nothing past it; an empty read makes no line traffic.
KTEST(c2port, flash_file_edges)
{
    board b;
    KASSERT(b.ok());
    KASSERT(b.put("access", "1") == 1 && b.put("flash_access", "1") == 1);
    char buf[256];
    memset(buf, 0x11, sizeof(buf));
    KEXPECT_EQ(b.flash_read(250, buf, 20), 6);
    KEXPECT_EQ(b.flash_write(250, buf, 20), 6);
    KEXPECT(!memcmp(sim.flash + 250, buf, 6));
    KEXPECT_EQ(b.flash_read(256, buf, 20), 0);
    KEXPECT_EQ(b.flash_read(1000, buf, 20), 0);
    unsigned int strobes = sim.strobes;
    KEXPECT_EQ(b.flash_read(10, buf, 0), 0);
    KEXPECT_EQ(sim.strobes, strobes, "an empty read drove the clock");
    {
        ktest_console_capture cap;
        KEXPECT_EQ(b.flash_write(256, buf, 20), -EINVAL);
        KEXPECT(cap.contains("cannot write ktboard flash"));
    }
}

// Reset clears flash access; switching access off keeps it; text that is
// not a number is refused; flash access needs access.
KTEST(c2port, flags_and_refused_writes)
{
    board b;
    KASSERT(b.ok());
    static const struct {
        const char *file, *text;
        ssize_t result;
    } refused[] = {
        { "access", "abc", -EINVAL },
        { "flash_access", "x1", -EINVAL },
        { "reset", "1", -EBUSY },
        { "flash_erase", "1", -EBUSY },
    };
    for (const auto &r : refused)
        KEXPECT_EQ(b.put(r.file, r.text), r.result, "%s <- %s", r.file, r.text);
    {
        ktest_console_capture cap;
        KEXPECT_EQ(b.put("flash_access", "1"), -EBUSY);
        KEXPECT(cap.contains("cannot enable ktboard flash programming"));
    }
    char buf[16];
    KEXPECT_EQ(b.flash_read(0, buf, 16), -EBUSY);

    KEXPECT_EQ(b.put("access", "1"), 1);
    KEXPECT_EQ(b.put("flash_access", "1"), 1);
    KEXPECT_EQ(b.put("access", "0"), 1);
    KEXPECT(b.reads("flash_access", "1\n"), "access off changed flash access");
    KEXPECT_EQ(b.flash_read(0, buf, 16), -EBUSY);
    KEXPECT_EQ(b.put("access", "7"), 1);
    KEXPECT(b.reads("access", "1\n"));
    KEXPECT_EQ(b.put("reset", "anything"), 8);
    KEXPECT(b.reads("flash_access", "0\n"));
    KEXPECT_EQ(b.flash_read(0, buf, 16), -EBUSY);
}

// A target that never ends a transfer's wait fails every transfer with
// -EIO; one that answers commands with another status fails them with
// -EBUSY; each failure names its operation.
KTEST(c2port, failing_targets)
{
    board b;
    KASSERT(b.ok());
    KASSERT(b.put("access", "1") == 1 && b.put("flash_access", "1") == 1);
    char buf[64];
    sim.reply = 0x0e;
    {
        ktest_console_capture cap;
        KEXPECT_EQ(b.put("flash_erase", "1"), -EBUSY);
        KEXPECT_EQ(b.flash_read(0, buf, 16), -EBUSY);
        KEXPECT_EQ(b.flash_write(0, buf, 16), -EBUSY);
        KEXPECT(cap.contains("cannot erase ktboard flash"));
        KEXPECT(cap.contains("cannot read ktboard flash"));
        KEXPECT(cap.contains("cannot write ktboard flash"));
    }
    sim.reply = 0x0d;
    KEXPECT_EQ(b.flash_read(0, buf, 16), 16, "a good reply again");

    sim.never_ready = true;
    {
        ktest_console_capture cap;
        KEXPECT_EQ(b.get("dev_id", buf, sizeof(buf)), -EIO);
        KEXPECT_EQ(b.put("flash_access", "1"), -EIO);
        KEXPECT(cap.contains("cannot read from ktboard"));
        KEXPECT(cap.contains("cannot enable ktboard flash programming"));
    }
    KEXPECT(b.reads("flash_access", "1\n"), "a failed entry leaves the flag set");
    sim.never_ready = false;
    KEXPECT(b.reads("dev_id", "12\n"), "the frames resynchronise");
}

// A registration without any of the five line operations makes nothing;
// ports take the lowest free number.
KTEST(c2port, registration)
{
    char name[] = "ktbad";
    KEXPECT_EQ(PTR_ERR(c2port_device_register(name, nullptr, nullptr)), -EINVAL);
    for (int i = 0; i < 5; i++) {
        struct c2port_ops ops = board_ops;
        switch (i) {
        case 0: ops.access = nullptr; break;
        case 1: ops.c2d_dir = nullptr; break;
        case 2: ops.c2d_get = nullptr; break;
        case 3: ops.c2d_set = nullptr; break;
        default: ops.c2ck_set = nullptr; break;
        }
        KEXPECT_EQ(PTR_ERR(c2port_device_register(name, &ops, &sim)), -EINVAL, "slot %d", i);
    }
    char n1[] = "one", n2[] = "two", n3[] = "three";
    struct c2port_device *a = c2port_device_register(n1, &board_ops, &sim);
    struct c2port_device *c = c2port_device_register(n2, &board_ops, &sim);
    KASSERT(!IS_ERR(a) && !IS_ERR(c));
    KEXPECT_EQ(c->id, a->id + 1, "a refused registration took a number");
    int freed = a->id;
    c2port_device_unregister(a);
    struct c2port_device *d = c2port_device_register(n3, &board_ops, &sim);
    KASSERT(!IS_ERR(d));
    KEXPECT_EQ(d->id, freed, "the lowest free number");
    c2port_device_unregister(c);
    c2port_device_unregister(d);
    c2port_device_unregister(nullptr);
}

namespace {

// A board of its own flash geometry, registering and removing its port
// over and over on one CPU.
struct sized_board {
    struct c2port_ops ops;
    int mismatches;
    long first_error;           // of a refused registration, or 0
    struct completion done;
};

int register_sized_ports(void *arg)
{
    auto *b = (sized_board *)arg;
    char name[] = "ktsized";
    for (int round = 0; round < 100; round++) {
        struct c2port_device *p = c2port_device_register(name, &b->ops, &sim);
        if (IS_ERR(p)) {
            if (!b->first_error)
                b->first_error = PTR_ERR(p);
            continue;
        }
        struct kernfs_node *kn = kernfs_find_and_get(p->dev->kobj.sd, "flash_data");
        if (!kn || kn->attr.size != (loff_t)b->ops.blocks_num * b->ops.block_size)
            b->mismatches++;
        kernfs_put(kn);
        c2port_device_unregister(p);
    }
    complete(&b->done);
    return 0;
}

} // namespace

// Ports of two sizes registered at once (on two CPUs where there are two):
// each flash_data file is as long as its own port's flash.
KTEST(c2port, racing_registrations_keep_each_flash_file_size)
{
    sized_board boards[2];
    struct task_struct *t[2];
    for (int i = 0; i < 2; i++) {
        boards[i].ops = board_ops;
        boards[i].ops.blocks_num = (u16)(i ? 16 : 4);
        boards[i].mismatches = 0;
        boards[i].first_error = 0;
        init_completion(&boards[i].done);
        t[i] = kthread_create(register_sized_ports, &boards[i], "c2sized%d", i);
        KASSERT(!IS_ERR(t[i]));
        kthread_bind(t[i], (unsigned int)(i % num_online_cpus()));
    }
    for (auto *task : t)
        wake_up_process(task);
    for (auto &b : boards)
        wait_for_completion(&b.done);
    for (int i = 0; i < 2; i++) {
        KEXPECT_EQ(boards[i].first_error, 0, "board %d: a registration refused", i);
        KEXPECT_EQ(boards[i].mismatches, 0, "board %d: a file of the other port's size", i);
    }
}

namespace {

// What a user of the files finds in a port the moment its device appears.
struct seen_at_add {
    struct class_interface intf;
    bool called, had_ops, had_name, refusal_named_the_device;
    ssize_t access_written, flash_access_refused;
};
seen_at_add at_add;

int look_at_new_port(struct device *dev, struct class_interface *)
{
    auto *port = (struct c2port_device *)dev_get_drvdata(dev);
    if (!port || strcmp(port->name, "ktlate"))
        return 0;
    at_add.called = true;
    at_add.had_ops = port->ops != nullptr;
    at_add.had_name = port->name[0] != 0;
    // The port's lines are off: a refusal, named after this device.
    {
        ktest_console_capture cap;
        at_add.flash_access_refused = c2port_store_flash_access(dev, nullptr, "1", 1);
        char want[80];
        snprintf(want, sizeof(want), "%s: cannot enable ktlate flash programming", dev_name(dev));
        at_add.refusal_named_the_device = cap.contains(want);
    }
    // Only a complete port can take the write (it uses the operations).
    if (at_add.had_ops)
        at_add.access_written = access_store(dev, nullptr, "1", 1);
    return 0;
}

} // namespace

// The files are there as soon as the device is: a user who switches the
// port on at once finds it complete and keeps what was written.
KTEST(c2port, a_port_is_complete_when_its_files_appear)
{
    board b;
    KASSERT(b.ok());
    at_add = {};
    at_add.intf.class_ = b.port->dev->class_;
    at_add.intf.add_dev = look_at_new_port;
    KASSERT(class_interface_register(&at_add.intf) == 0);
    char name[] = "ktlate";
    sim.connected = 0;
    struct c2port_device *late = c2port_device_register(name, &board_ops, &sim);
    class_interface_unregister(&at_add.intf);
    KASSERT(!IS_ERR(late));
    KEXPECT(at_add.called);
    KEXPECT(at_add.had_ops && at_add.had_name, "the device appeared before its port was set up");
    KEXPECT_EQ(at_add.flash_access_refused, -EBUSY);
    KEXPECT(at_add.refusal_named_the_device, "the refusal did not name the new device");
    KEXPECT_EQ(at_add.access_written, 1);
    KEXPECT(late->access && sim.connected, "registration undid a write made through the files");
    c2port_device_unregister(late);
}

namespace {

atomic_t clock_edges;

void counting_c2ck_set(struct c2port_device *dev, int level)
{
    atomic_inc(&clock_edges);
    c2sim::board_c2ck_set(dev, level);
}

struct flag_race {
    struct c2port_device *port;
    ssize_t (*op)(struct c2port_device *port);
    ssize_t result;
    atomic_t done;
};

int run_flag_race_op(void *arg)
{
    auto *r = (flag_race *)arg;
    r->result = r->op(r->port);
    atomic_set(&r->done, 1);
    return wait_for_stop();
}

} // namespace

// Each operation that needs the lines tests its flags under the port's
// mutex, which every flag change holds: one that waited there while the
// port was switched off makes no traffic on the lines.
KTEST(c2port, operations_see_flags_changed_while_they_waited)
{
    board b;
    KASSERT(b.ok());
    static char buf[64];
    static const struct {
        const char *what;
        ssize_t (*op)(struct c2port_device *port);
    } ops[] = {
        { "dev_id", [](struct c2port_device *p) { return c2port_show_dev_id(p->dev, nullptr, buf); } },
        { "rev_id", [](struct c2port_device *p) { return c2port_show_rev_id(p->dev, nullptr, buf); } },
        { "reset", [](struct c2port_device *p) { return c2port_store_reset(p->dev, nullptr, "1", 1); } },
        { "erase", [](struct c2port_device *p) { return c2port_store_flash_erase(p->dev, nullptr, "1", 1); } },
        { "flash read", [](struct c2port_device *p) {
              return bin_attr_flash_data.read(nullptr, &p->dev->kobj, &bin_attr_flash_data, buf, 0, 16);
          } },
        { "flash write", [](struct c2port_device *p) {
              return bin_attr_flash_data.write(nullptr, &p->dev->kobj, &bin_attr_flash_data, buf, 0, 16);
          } },
    };
    struct c2port_ops counting = board_ops;
    counting.c2ck_set = counting_c2ck_set;
    b.port->ops = &counting;
    for (const auto &o : ops) {
        KASSERT(b.put("access", "1") == 1 && b.put("flash_access", "1") == 1, "%s", o.what);
        flag_race r = { b.port, o.op, 0, ATOMIC_INIT(0) };
        mutex_lock(&b.port->mutex);
        struct task_struct *t = kthread_run(run_flag_race_op, &r, "c2race");
        KASSERT(!IS_ERR(t));
        locking_ktest::wait_until_blocked_on_or_done(t, &b.port->mutex.lock, &r.done);
        // What writing 0 to "access" does, under the mutex.
        b.port->access = 0;
        board_ops.access(b.port, 0);
        int edges = atomic_read(&clock_edges);
        mutex_unlock(&b.port->mutex);
        while (!atomic_read(&r.done))
            yield();
        kthread_stop(t);
        KEXPECT_EQ(r.result, -EBUSY, "%s", o.what);
        KEXPECT_EQ(atomic_read(&clock_edges), edges, "%s: traffic on a port switched off", o.what);
    }
    b.port->ops = &board_ops;
}
