// The VGA arbiter on the machine's cards: the listing against the PCI
// devices of class VGA, locks moving the legacy resources between QEMU's
// standard card and the Cirrus card behind a bridge (the command bits, the
// bridge's forwarding and the drivers' interrupt callbacks read back), a
// decode change releasing a lock a waiter needs, ownership only of what a
// card decodes, refusals for devices that are not listed, a user file
// without a target, a target removed while files name it (a VGA function
// of a crafted PCI domain), a file's unlock going through while another
// thread waits in a lock through it, and lockers on every CPU that never
// overlap on the two cards. The two-card cases run in
// the boot with both ("vgaarb_ktest_two").
#include <tovra/atomic.h>
#include <tovra/completion.h>
#include <tovra/delay.h>
#include <tovra/errno.h>
#include <tovra/fs.h>
#include <tovra/kthread.h>
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/pci.h>
#include <tovra/pci_ids.h>
#include <tovra/sched.h>
#include <tovra/vgaarb.h>
#include <uapi/tovra/fcntl.h>
#include "../../pci/fake_domain_ktest.h"

namespace {

struct pci_dev *find(unsigned int bus, unsigned int slot)
{
    struct pci_dev *pdev = pci_get_domain_bus_and_slot(0, bus, PCI_DEVFN(slot, 0));
    pci_dev_put(pdev);      // the arbiter's listing keeps them
    return pdev;
}

struct two_cards {
    struct pci_dev *std, *cirrus, *bridge;
    bool ok() const { return std && cirrus && bridge; }
};

two_cards cards()
{
    return { find(0, 2), find(1, 1), find(0, 5) };
}

u16 config(struct pci_dev *pdev, int where)
{
    u16 v = 0;
    pci_read_config_word(pdev, where, &v);
    return v;
}

bool std_decodes(const two_cards &c)
{
    return (config(c.std, PCI_COMMAND) & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY)) ==
           (PCI_COMMAND_IO | PCI_COMMAND_MEMORY);
}

bool bridge_forwards(const two_cards &c)
{
    return config(c.bridge, PCI_BRIDGE_CONTROL) & PCI_BRIDGE_CTL_VGA;
}

struct irq_log {
    int on, off;
};

void log_irq_state(void *cookie, bool enable)
{
    auto *log = (irq_log *)cookie;
    (enable ? log->on : log->off)++;
}

KTEST(vgaarb, lists_every_vga_device)
{
    unsigned int want = 0;
    struct pci_dev *pdev = nullptr;
    struct vga_device d;
    while ((pdev = pci_get_class(PCI_CLASS_DISPLAY_VGA << 8, pdev))) {
        KEXPECT(vga_arb_device_state(pdev, &d), "%s", pci_name(pdev));
        want++;
    }
    unsigned int listed, decoding;
    vga_arb_counts(&listed, &decoding);
    KEXPECT_EQ(listed, want);
    KEXPECT_EQ(decoding, want);
    if (ktest_booted_with("vgaarb_ktest_two")) {
        KEXPECT_EQ(listed, 2u);
        two_cards c = cards();
        KASSERT(c.ok());
        KASSERT(vga_arb_device_state(c.cirrus, &d));
        KEXPECT(d.bridge_has_one_vga, "alone behind its bridge");
        KASSERT(vga_arb_device_state(c.std, &d));
        KEXPECT(!d.bridge_has_one_vga, "on the root bus: no bridge to switch");
    }
    KEXPECT(vga_default_device() && vga_arb_device_state(vga_default_device(), &d),
            "the default device is listed");
}

KTEST(vgaarb, refuses_devices_it_does_not_list)
{
    struct pci_dev *host = find(0, 0);
    KASSERT(host);
    KEXPECT_EQ(vga_tryget(host, VGA_RSRC_LEGACY_IO), -ENODEV);
    KEXPECT_EQ(vga_get(host, VGA_RSRC_LEGACY_IO, 1), -ENODEV);
    KEXPECT_EQ(vga_client_register(host, nullptr, nullptr, nullptr), -ENODEV);
    vga_put(host, VGA_RSRC_LEGACY_IO);
    vga_set_legacy_decoding(host, 0);
    unsigned int listed, decoding;
    vga_arb_counts(&listed, &decoding);
    KEXPECT_EQ(decoding, listed);
}

KTEST(vgaarb, normal_resources_take_the_legacy_ones)
{
    struct pci_dev *pdev = vga_default_device();
    KASSERT(pdev);
    KASSERT(vga_get(nullptr, VGA_RSRC_NORMAL_IO | VGA_RSRC_NORMAL_MEM, 0) == 0);
    struct vga_device d;
    KASSERT(vga_arb_device_state(pdev, &d));
    KEXPECT_EQ(d.locks, (unsigned)VGA_RSRC_LEGACY_MASK);
    KEXPECT_EQ(d.io_norm_cnt, 1u);
    KEXPECT_EQ(d.io_lock_cnt, 1u);
    KEXPECT_EQ(d.owns & VGA_RSRC_LEGACY_MASK, (unsigned)VGA_RSRC_LEGACY_MASK);
    vga_put(nullptr, VGA_RSRC_NORMAL_IO);
    KASSERT(vga_arb_device_state(pdev, &d));
    KEXPECT_EQ(d.locks, (unsigned)VGA_RSRC_LEGACY_MEM);
    vga_put(nullptr, VGA_RSRC_NORMAL_MEM);
    KASSERT(vga_arb_device_state(pdev, &d));
    KEXPECT_EQ(d.locks, 0u);
    KEXPECT_EQ(d.io_norm_cnt + d.mem_norm_cnt + d.io_lock_cnt + d.mem_lock_cnt, 0u);
    // Ownership is taken away lazily, by the next device's lock.
    KEXPECT_EQ(d.owns & VGA_RSRC_LEGACY_MASK, (unsigned)VGA_RSRC_LEGACY_MASK);
}

KTEST(vgaarb, a_device_owns_only_what_it_decodes)
{
    struct pci_dev *pdev = vga_default_device();
    KASSERT(pdev);
    vga_set_legacy_decoding(pdev, VGA_RSRC_LEGACY_IO);
    struct vga_device d;
    KASSERT(vga_arb_device_state(pdev, &d));
    KEXPECT_EQ(d.owns & VGA_RSRC_LEGACY_MEM, 0u, "a kind it stops decoding is no longer its");
    KASSERT(vga_get(pdev, VGA_RSRC_LEGACY_MASK, 0) == 0);
    KASSERT(vga_arb_device_state(pdev, &d));
    KEXPECT_EQ(d.owns & VGA_RSRC_LEGACY_MASK, (unsigned)VGA_RSRC_LEGACY_IO);
    KEXPECT_EQ(d.locks, (unsigned)VGA_RSRC_LEGACY_MASK, "the lock covers what was asked");
    vga_put(pdev, VGA_RSRC_LEGACY_MASK);
    vga_set_legacy_decoding(pdev, VGA_RSRC_LEGACY_MASK);
    KASSERT(vga_get(pdev, VGA_RSRC_LEGACY_MASK, 0) == 0);
    KASSERT(vga_arb_device_state(pdev, &d));
    KEXPECT_EQ(d.owns & VGA_RSRC_LEGACY_MASK, (unsigned)VGA_RSRC_LEGACY_MASK,
               "decoding both again, it takes both");
    vga_put(pdev, VGA_RSRC_LEGACY_MASK);
}

// A file opened while there is no default device has no target: its read
// says so, and every command that needs one is refused.
KTEST(vgaarb, a_file_without_a_target)
{
    struct pci_dev *saved = vga_default_device();
    KASSERT(saved);
    ktest_fs::mounted_fs dev{"/ktvgaarb", "devtmpfs"};
    KASSERT(dev.ok());
    vga_set_default_device(nullptr);
    struct file *f = filp_open("/ktvgaarb/vga_arbiter", O_RDWR, 0);
    vga_set_default_device(saved);
    KASSERT(!IS_ERR(f));
    ktest_fs::kernel_ds ds;
    char buf[32] = {};
    loff_t pos = 0;
    KEXPECT_EQ(vfs_read(f, as_user_ptr(buf), sizeof(buf) - 1, &pos), 7);
    KEXPECT(!strcmp(buf, "invalid"), "'%s'", buf);
    static const char *const cmds[] = { "lock io", "unlock all", "trylock io+mem", "decodes none" };
    for (const char *cmd : cmds) {
        pos = 0;
        KEXPECT_EQ(vfs_write(f, as_user_ptr(cmd), strlen(cmd), &pos), (ssize_t)-ENODEV, "%s", cmd);
    }
    filp_close(f, nullptr);
}

struct release_watch {
    void (*release)(struct device *);
    int released;
};
release_watch fake_vga;

void watched_release(struct device *dev)
{
    fake_vga.released++;
    fake_vga.release(dev);
}

struct file *open_arbiter()
{
    struct file *f = filp_open("/ktvgaarb/vga_arbiter", O_RDWR, 0);
    return IS_ERR(f) ? nullptr : f;
}

void close_arbiter(struct file *f)
{
    filp_close(f, nullptr);
    flush_delayed_fput();
}

// A VGA device removed while user files have it as their target, one
// opened while it was the default device and one that named it: the
// files find it no longer listed, and it is freed only once the last of
// them closes, so its address never names another device to them.
KTEST(vgaarb, a_removed_target_lives_until_its_files_close)
{
    struct pci_dev *saved = vga_default_device();
    KASSERT(saved);
    ktest_fs::mounted_fs dev{"/ktvgaarb", "devtmpfs"};
    KASSERT(dev.ok());
    KASSERT(new_domain());
    add_fn(0, 0, 0, 0x1234, 0x5678, PCI_CLASS_DISPLAY_VGA << 8, 0);
    struct pci_bus *b = scan_fake_domain();
    KASSERT(b);
    struct pci_dev *pdev = fake_dev(0, 0, 0);
    KASSERT(pdev);
    struct vga_device d;
    KEXPECT(vga_arb_device_state(pdev, &d));
    fake_vga = { pdev->dev.release, 0 };
    pdev->dev.release = watched_release;
    vga_set_default_device(pdev);
    struct file *by_default = open_arbiter();
    vga_set_default_device(saved);
    struct file *by_address = open_arbiter();
    KASSERT(by_default && by_address);
    ktest_fs::kernel_ds ds;
    char line[128];
    snprintf(line, sizeof(line), "target PCI:%04x:00:00.0", FAKE_DOMAIN);
    loff_t pos = 0;
    KEXPECT_EQ(vfs_write(by_address, as_user_ptr((const char *)line), strlen(line), &pos),
               (ssize_t)strlen(line));
    pci_dev_put(pdev);
    remove_fake_domain(b);
    KEXPECT(!vga_arb_device_state(pdev, &d));
    KEXPECT_EQ(fake_vga.released, 0, "freed while files name it");
    struct file *files[] = { by_default, by_address };
    for (struct file *f : files) {
        memset(line, 0, sizeof(line));
        pos = 0;
        KEXPECT_EQ(vfs_read(f, as_user_ptr(line), sizeof(line) - 1, &pos), 7);
        KEXPECT(!strcmp(line, "invalid"), "'%s'", line);
        const char *cmd = "lock io";
        pos = 0;
        KEXPECT_EQ(vfs_write(f, as_user_ptr(cmd), strlen(cmd), &pos), (ssize_t)-ENODEV);
    }
    close_arbiter(by_default);
    KEXPECT_EQ(fake_vga.released, 0, "freed while a file names it");
    close_arbiter(by_address);
    KEXPECT_EQ(fake_vga.released, 1);
    vfree(fd);
    fd = nullptr;
}

KTEST(vgaarb, locks_move_the_legacy_resources)
{
    if (!ktest_booted_with("vgaarb_ktest_two"))
        return;
    two_cards c = cards();
    KASSERT(c.ok());
    // From a known state: each card has had both kinds once, the standard
    // card last.
    struct pci_dev *order[] = { c.cirrus, c.std };
    for (struct pci_dev *pdev : order) {
        KASSERT(vga_get(pdev, VGA_RSRC_LEGACY_MASK, 0) == 0);
        vga_put(pdev, VGA_RSRC_LEGACY_MASK);
    }
    KEXPECT(std_decodes(c));
    KEXPECT(!bridge_forwards(c));
    irq_log std_log = {}, cirrus_log = {};
    KASSERT(vga_client_register(c.std, &std_log, log_irq_state, nullptr) == 0);
    KASSERT(vga_client_register(c.cirrus, &cirrus_log, log_irq_state, nullptr) == 0);

    KASSERT(vga_get(c.cirrus, VGA_RSRC_LEGACY_IO, 0) == 0);
    // Another bus: the bridge bit moves both kinds, so both are taken.
    KEXPECT_EQ(config(c.std, PCI_COMMAND) & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY), 0);
    KEXPECT(bridge_forwards(c));
    KEXPECT_EQ(std_log.off, 1);
    // Switched by its bridge alone: its own interrupts stay.
    KEXPECT_EQ(cirrus_log.on + cirrus_log.off, 0);
    KEXPECT_EQ(vga_tryget(c.std, VGA_RSRC_LEGACY_MEM), -EBUSY);
    // Normal memory of a card that decodes legacy memory takes that too.
    KEXPECT_EQ(vga_tryget(nullptr, VGA_RSRC_NORMAL_MEM), -EBUSY);
    vga_put(c.cirrus, VGA_RSRC_LEGACY_IO);

    // Only what is asked for comes back.
    KEXPECT_EQ(vga_tryget(c.std, VGA_RSRC_LEGACY_MEM), 0);
    KEXPECT_EQ(config(c.std, PCI_COMMAND) & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY),
               PCI_COMMAND_MEMORY);
    KEXPECT(!bridge_forwards(c));
    KEXPECT_EQ(std_log.on, 1);
    vga_put(c.std, VGA_RSRC_LEGACY_MEM);

    KEXPECT(vga_client_register(c.std, nullptr, nullptr, nullptr) == 0);
    KEXPECT(vga_client_register(c.cirrus, nullptr, nullptr, nullptr) == 0);
    KEXPECT_EQ(vga_get(c.std, VGA_RSRC_LEGACY_MASK, 0), 0);
    vga_put(c.std, VGA_RSRC_LEGACY_MASK);
    KEXPECT(std_decodes(c));
}

struct waiter {
    struct pci_dev *pdev;
    int rc;
    bool started;
    struct completion done;
};

int wait_for_card(void *arg)
{
    auto *w = (waiter *)arg;
    WRITE_ONCE(w->started, true);
    w->rc = vga_get(w->pdev, VGA_RSRC_LEGACY_MASK, 0);
    if (!w->rc)
        vga_put(w->pdev, VGA_RSRC_LEGACY_MASK);
    complete(&w->done);
    return 0;
}

KTEST(vgaarb, a_decode_change_releases_the_locks_it_drops)
{
    if (!ktest_booted_with("vgaarb_ktest_two"))
        return;
    two_cards c = cards();
    KASSERT(c.ok());
    KASSERT(vga_get(c.cirrus, VGA_RSRC_LEGACY_MASK, 0) == 0);
    waiter w = { c.std, 1, false, {} };
    init_completion(&w.done);
    struct task_struct *t = kthread_run(wait_for_card, &w, "vgaarb-waiter");
    KASSERT(!IS_ERR(t));
    // The waiter sleeps until the cirrus card's lock goes.
    while (!READ_ONCE(w.started) || READ_ONCE(t->state) != TASK_UNINTERRUPTIBLE)
        schedule_timeout_uninterruptible(1);
    KEXPECT(!completion_done(&w.done));
    unsigned int listed, before, after;
    vga_arb_counts(&listed, &before);
    vga_set_legacy_decoding(c.cirrus, VGA_RSRC_NONE);
    vga_arb_counts(&listed, &after);
    KEXPECT_EQ(after, before - 1);
    wait_for_completion(&w.done);
    KEXPECT_EQ(w.rc, 0);
    struct vga_device d;
    KASSERT(vga_arb_device_state(c.cirrus, &d));
    KEXPECT_EQ(d.locks, 0u);
    KEXPECT_EQ(d.io_lock_cnt + d.mem_lock_cnt, 0u);
    // Its put finds nothing to count down.
    vga_put(c.cirrus, VGA_RSRC_LEGACY_MASK);
    vga_set_legacy_decoding(c.cirrus, VGA_RSRC_LEGACY_MASK);
    vga_arb_counts(&listed, &after);
    KEXPECT_EQ(after, before);
}

ssize_t command(struct file *f, const char *cmd)
{
    ktest_fs::kernel_ds ds;
    loff_t pos = 0;
    return vfs_write(f, as_user_ptr(cmd), strlen(cmd), &pos);
}

struct file_locker {
    struct file *f;
    const char *const *cmds;    // null-ended, written in turn
    ssize_t rc;                 // the last command's result
    struct completion done;
};

int run_commands(void *arg)
{
    auto *l = (file_locker *)arg;
    for (const char *const *c = l->cmds; *c; c++)
        l->rc = command(l->f, *c);
    complete(&l->done);
    return wait_for_stop();
}

// One thread of a program waits in a lock for the standard card, which the
// same file holds; another thread unlocks it through that file. The wait
// must not keep the file's other commands out, or neither thread ever ends
// and the card stays locked for good.
KTEST(vgaarb, a_waiting_user_lock_lets_its_file_unlock_what_it_waits_for)
{
    if (!ktest_booted_with("vgaarb_ktest_two"))
        return;
    two_cards c = cards();
    KASSERT(c.ok());
    ktest_fs::mounted_fs dev{"/ktvgaarb", "devtmpfs"};
    KASSERT(dev.ok());
    struct file *f = open_arbiter();
    KASSERT(f);
    char to_std[40], to_cirrus[40];
    snprintf(to_std, sizeof(to_std), "target PCI:%s", pci_name(c.std));
    snprintf(to_cirrus, sizeof(to_cirrus), "target PCI:%s", pci_name(c.cirrus));
    KEXPECT_EQ(command(f, to_std), (ssize_t)strlen(to_std));
    KEXPECT_EQ(command(f, "trylock io"), 10);
    KEXPECT_EQ(command(f, to_cirrus), (ssize_t)strlen(to_cirrus));

    static const char *const lock[] = { "lock io", nullptr };
    file_locker waiter = { f, lock, 1, {} };
    init_completion(&waiter.done);
    struct task_struct *w = kthread_run(run_commands, &waiter, "vgaarb-ulock");
    KASSERT(!IS_ERR(w));
    wait_until_asleep(w);
    KEXPECT(!completion_done(&waiter.done));

    const char *const unlock[] = { to_std, "unlock io", nullptr };
    file_locker other = { f, unlock, 1, {} };
    init_completion(&other.done);
    struct task_struct *o = kthread_run(run_commands, &other, "vgaarb-uunlock");
    KASSERT(!IS_ERR(o));
    // A guard against the hang only.
    bool through = wait_for_completion_timeout(&other.done, 30 * HZ);
    KEXPECT(through, "the unlock waited for the lock that waits for it");
    if (!through) {
        vga_put(c.std, VGA_RSRC_LEGACY_MASK);
        wait_for_completion(&other.done);
    }
    wait_for_completion(&waiter.done);
    KEXPECT_EQ(other.rc, 9);
    KEXPECT_EQ(waiter.rc, 7);
    struct vga_device d;
    KASSERT(vga_arb_device_state(c.cirrus, &d));
    KEXPECT_EQ(d.locks, (unsigned int)VGA_RSRC_LEGACY_MASK);
    KASSERT(vga_arb_device_state(c.std, &d));
    KEXPECT_EQ(d.locks, 0u);
    kthread_stop(w);
    kthread_stop(o);
    close_arbiter(f);
    KASSERT(vga_arb_device_state(c.cirrus, &d));
    KEXPECT_EQ(d.locks, 0u, "the close releases the lock the waiter got");
    KEXPECT_EQ(vga_get(c.std, VGA_RSRC_LEGACY_MASK, 0), 0);
    vga_put(c.std, VGA_RSRC_LEGACY_MASK);
}

struct contender {
    struct pci_dev *mine;
    struct pci_dev *bridge;
    bool std;
    atomic_t *holders;          // [0] standard card, [1] cirrus
    atomic_t *overlaps;
    atomic_t *routing;          // held, yet the card did not decode
    struct completion done;
};

int contend(void *arg)
{
    auto *c = (contender *)arg;
    for (int i = 0; i < 200; i++) {
        if (vga_get(c->mine, VGA_RSRC_LEGACY_IO, 0))
            break;
        atomic_inc(&c->holders[c->std ? 0 : 1]);
        if (atomic_read(&c->holders[c->std ? 1 : 0]))
            atomic_inc(c->overlaps);
        bool routed = c->std ? (config(c->mine, PCI_COMMAND) & PCI_COMMAND_IO)
                             : (config(c->bridge, PCI_BRIDGE_CONTROL) & PCI_BRIDGE_CTL_VGA);
        if (!routed)
            atomic_inc(c->routing);
        udelay(20);
        atomic_dec(&c->holders[c->std ? 0 : 1]);
        vga_put(c->mine, VGA_RSRC_LEGACY_IO);
    }
    complete(&c->done);
    return 0;
}

KTEST(vgaarb, lockers_on_every_cpu_never_share_the_legacy_resources)
{
    if (!ktest_booted_with("vgaarb_ktest_two"))
        return;
    two_cards c = cards();
    KASSERT(c.ok());
    constexpr int max = 8;
    static contender cs[max];
    atomic_t holders[2] = { ATOMIC_INIT(0), ATOMIC_INIT(0) };
    atomic_t overlaps = ATOMIC_INIT(0), routing = ATOMIC_INIT(0);
    int n = 0, cpu;
    for_each_online_cpu(cpu) {
        for (int k = 0; k < 2 && n < max; k++, n++) {
            cs[n] = { n % 2 ? c.cirrus : c.std, c.bridge, n % 2 == 0, holders, &overlaps, &routing, {} };
            init_completion(&cs[n].done);
            struct task_struct *t = kthread_create(contend, &cs[n], "vgaarb-%d", n);
            KASSERT(!IS_ERR(t));
            kthread_bind(t, cpu);
            wake_up_process(t);
        }
    }
    for (int i = 0; i < n; i++)
        wait_for_completion(&cs[i].done);
    KEXPECT(n >= 2);
    KEXPECT_EQ(atomic_read(&overlaps), 0);
    KEXPECT_EQ(atomic_read(&routing), 0);
    // Leave the standard card decoding for the cases after this one.
    KEXPECT_EQ(vga_get(c.std, VGA_RSRC_LEGACY_MASK, 0), 0);
    vga_put(c.std, VGA_RSRC_LEGACY_MASK);
}

} // namespace
