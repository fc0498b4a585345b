// The user side of machine checks: /dev/mcelog, the "machinecheck" devices
// with the settings and one file per bank, the debugfs controls, the boot
// options and the CPU hot-plug handling of the banks.
#include <x86/mce.h>
#include <x86/cpufeature.h>
#include <x86/msr.h>
#include <x86/processor.h>
#include <x86/smp.h>
#include <tovra/capability.h>
#include <tovra/cpu.h>
#include <tovra/cpumask.h>
#include <tovra/ctype.h>
#include <tovra/debugfs.h>
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/fs.h>
#include <tovra/init.h>
#include <tovra/jiffies.h>
#include <tovra/kstrtox.h>
#include <tovra/libfs.h>
#include <tovra/miscdevice.h>
#include <tovra/mutex.h>
#include <tovra/poll.h>
#include <tovra/printk.h>
#include <tovra/rcupdate.h>
#include <tovra/seq_file.h>
#include <tovra/slab.h>
#include <tovra/smp.h>
#include <tovra/spinlock.h>
#include <tovra/string.h>
#include <tovra/syscore_ops.h>
#include <tovra/uaccess.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/poll.h>
#include "mce_internal.h"

// Hands logged machine-check records to user space and lets an administrator tune how they are
// handled. Records leave through the character device's read, which drains the firmware's store
// one record at a time before it turns to the in-memory log. Settings are shared by all CPUs; a
// write that must reach the hardware or the timers is followed by a cross-call to the online CPUs,
// made under mce_sysfs_mutex. At start-up the bank attributes are filled in first, then the bus,
// the per-CPU devices and the hot-plug notifier are registered; from then on the notifier keeps
// devices, timers and banks in step with CPUs that come and go.
#define MISC_MCELOG_MINOR 227

extern "C" {

extern struct syscore_ops mce_syscore_ops;

// Guards the two open counters below, which open and release change together.
DEFINE_SPINLOCK(mce_chrdev_state_lock);
int mce_chrdev_open_count;
int mce_chrdev_open_exclu;
// Held over a whole read, so two readers cannot copy and clear the same entries or fetch the same
// stored record.
DEFINE_MUTEX(mce_chrdev_read_mutex);
DEFINE_MUTEX(mce_sysfs_mutex);
// When set, set_ignore_ce calls it with mce_sysfs_mutex held, after the flag is raised and before
// the timers are stopped.
void (*mce_ignore_ce_changing_hook)(void);
// Becomes 1 once the firmware's store turned out empty or failed; reads and polls then go straight
// to the in-memory log.
int mce_apei_read_done;
// Null until a callback is registered; until then a write to the device gets -EINVAL.
ssize_t (*mce_write)(struct file *filp, user_ptr<const char> ubuf, size_t usize, loff_t *off);
DEFINE_PER_CPU(struct device *, mce_device);
// A CPU's bit is set after its device and all its files exist, so removal can tell a complete
// device from one that was never made.
struct cpumask mce_device_initialized;
// The driver core joins dev_name and the device's id, so CPU 3 appears as machinecheck3.
struct bus_type mce_subsys = {
    .name = "machinecheck",
    .dev_name = "machinecheck",
};

void register_mce_write_callback(ssize_t (*fn)(struct file *filp, user_ptr<const char> ubuf,
                                               size_t usize, loff_t *off))
{
    mce_write = fn;
}

} // extern "C"

extern "C" {

// One time stamp per CPU, taken by the read's cross-call.
static void collect_tscs(void *data)
{
    ((u64 *)data)[smp_processor_id()] = rdtsc();
}

// Copies out a finished entry, waiting at most 2 jiffies for one still being
// written; false when the copy faulted.
static bool copy_entry(user_ptr<char> &buf, unsigned i, bool *fault)
{
    // An entry that misses the deadline is wiped and buf stays where it is, so the reader gets the
    // following records without a gap.
    unsigned long start = jiffies;
    struct mce *m = &mcelog.entry[i];
    while (!READ_ONCE(m->finished)) {
        if (time_after_eq(jiffies, start + 2)) {
            memset(m, 0, sizeof(*m));
            return false;
        }
        cpu_relax();
    }
    // Keeps the load of finished ahead of the loads of the record's body; otherwise the copy could
    // hold fields from before the writer was done.
    smp_rmb();
    *fault |= copy_to_user(buf, m, sizeof(*m)) != 0;
    buf = buf + sizeof(*m);
    return true;
}

static ssize_t apei_read_one(user_ptr<char> ubuf, size_t usize)
{
    if (usize < sizeof(struct mce))
        return -EINVAL;
    struct mce m;
    u64 record_id;
    // One call delivers at most one stored record. An empty store returns 0, which lets the caller
    // carry on with the in-memory log in the same read.
    ssize_t rc = apei_read_mce(&m, &record_id);
    if (rc <= 0) {
        mce_apei_read_done = 1;
        // An absent store has nothing; only a real error is reported.
        return rc == -ENODEV ? 0 : rc;
    }
    // The record is cleared from the store after the copy succeeded; on a fault it stays there,
    // and since the done flag is not set, the next read tries it again.
    if (copy_to_user(ubuf, &m, sizeof(m)))
        return -EFAULT;
    rc = apei_clear_mce(record_id);
    if (rc) {
        mce_apei_read_done = 1;
        return rc;
    }
    return sizeof(m);
}

} // extern "C"

extern "C" {

ssize_t mce_chrdev_read(struct file *filp, user_ptr<char> ubuf, size_t usize, loff_t *off)
{
    // Allocated before the mutex is taken and freed at out, after the guard's scope has ended. It
    // has one slot per possible CPU number, which is why m->cpu is checked against nr_cpu_ids
    // further down.
    u64 *cpu_tsc = (u64 *)kcalloc(nr_cpu_ids, sizeof(u64), GFP_KERNEL);
    if (!cpu_tsc)
        return -ENOMEM;
    ssize_t ret;
    {
        mutex_guard g(&mce_chrdev_read_mutex);
        if (!mce_apei_read_done) {
            // Any result but 0 ends the read here: a record's size or an error. A reader therefore
            // sees stored records singly, one per call, before the first batch from the log.
            ret = apei_read_one(ubuf, usize);
            if (ret != 0)
                goto out;
        }
        // The log is handed out whole or not at all, so the buffer must have room for every entry
        // even when few are in use. Nothing here advances *off, so repeated reads keep passing the
        // offset test.
        if (*off != 0 || usize < MCE_LOG_LEN * sizeof(struct mce)) {
            ret = -EINVAL;
            goto out;
        }
        user_ptr<char> buf = ubuf;
        bool fault = false;
        unsigned prev = 0;
        unsigned next = READ_ONCE(mcelog.next);
        // Empties the log while CPUs may still be adding to it. The index goes back to 0 only if
        // nobody claimed an entry since it was last read. With next at 3, entries 0 to 2 are
        // copied and cleared; if the exchange then finds 5, it changes nothing and a second round
        // takes 3 and 4, after which 5 is swapped for 0 and the loop ends.
        do {
            for (unsigned i = prev; i < next; i++)
                copy_entry(buf, i, &fault);
            memset(&mcelog.entry[prev], 0, (next - prev) * sizeof(struct mce));
            prev = next;
            next = cmpxchg(&mcelog.next, prev, 0);
        } while (next != prev);
        // Entries a CPU claimed before the reset but finished only now.
        synchronize_sched();
        // Taken after the grace period, so a record with an earlier stamp than its own CPU's
        // belongs to this read. One stamped later was logged after the reset and is left for the
        // next read.
        on_each_cpu(collect_tscs, cpu_tsc, 1);
        for (unsigned i = next; i < MCE_LOG_LEN; i++) {
            struct mce *m = &mcelog.entry[i];
            if (m->finished && m->cpu < nr_cpu_ids && m->tsc < cpu_tsc[m->cpu]) {
                fault |= copy_to_user(buf, m, sizeof(*m)) != 0;
                buf = buf + sizeof(*m);
                smp_rmb();
                memset(m, 0, sizeof(*m));
            }
        }
        // The length is how far buf moved, so skipped entries do not count and an empty log gives
        // 0. A single failed copy turns the whole result into -EFAULT.
        ret = fault ? -EFAULT : (ssize_t)(buf.addr() - ubuf.addr());
    }
out:
    kfree(cpu_tsc);
    return ret;
}

ssize_t mce_chrdev_write(struct file *filp, user_ptr<const char> ubuf, size_t usize,
                         loff_t *off)
{
    if (mce_write)
        return mce_write(filp, ubuf, usize, off);
    return -EINVAL;
}

unsigned int mce_chrdev_poll(struct file *file, poll_table *wait)
{
    // Joins the wait queue before looking at the log; a record that arrives between the two steps
    // then still wakes the caller.
    poll_wait(file, &mce_chrdev_wait, wait);
    if (READ_ONCE(mcelog.next))
        return POLLIN | POLLRDNORM;
    if (!mce_apei_read_done && apei_check_mce())
        return POLLIN | POLLRDNORM;
    return 0;
}

long mce_chrdev_ioctl(struct file *f, unsigned int cmd, unsigned long arg)
{
    user_ptr<int> p(arg);
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    switch (cmd) {
    case MCE_GET_RECORD_LEN:
        return put_user((int)sizeof(struct mce), p);
    case MCE_GET_LOG_LEN:
        return put_user(MCE_LOG_LEN, p);
    case MCE_GETCLEAR_FLAGS: {
        // Fetches and clears in one atomic step, so a flag raised by another CPU lands either in
        // this result or in the next one.
        unsigned flags = xchg(&mcelog.flags, 0u);
        return put_user((int)flags, p);
    }
    default:
        return -ENOTTY;
    }
}

int mce_chrdev_open(struct inode *inode, struct file *file)
{
    {
        spin_guard g(&mce_chrdev_state_lock);
        // An exclusive opener must be alone: O_EXCL fails while anyone has the device open, and
        // every open fails while an exclusive one lasts. Test and update share one lock hold, so
        // two openers cannot both pass.
        if (mce_chrdev_open_exclu || (mce_chrdev_open_count && (file->f_flags & O_EXCL)))
            return -EBUSY;
        if (file->f_flags & O_EXCL)
            mce_chrdev_open_exclu = 1;
        mce_chrdev_open_count++;
    }
    return nonseekable_open(inode, file);
}

int mce_chrdev_release(struct inode *inode, struct file *file)
{
    spin_guard g(&mce_chrdev_state_lock);
    mce_chrdev_open_count--;
    // Can be cleared without asking who closes: if the flag was set, the exclusive opener was the
    // sole user, and otherwise it was 0 already.
    mce_chrdev_open_exclu = 0;
    return 0;
}

} // extern "C"

extern "C" {

static const struct file_operations mce_chrdev_ops = {
    .owner = THIS_MODULE,
    .llseek = no_llseek,
    .read = mce_chrdev_read,
    .write = mce_chrdev_write,
    .poll = mce_chrdev_poll,
    .unlocked_ioctl = mce_chrdev_ioctl,
    .open = mce_chrdev_open,
    .release = mce_chrdev_release,
};

static struct miscdevice mce_chrdev_device = { MISC_MCELOG_MINOR, "mcelog", &mce_chrdev_ops };

// Settings that touch every CPU's banks and timer. They go one at a time:
// a restart between ignore_ce's stop of the timers and its flag would
// start the timers again behind it.
static void mce_restart()
{
    mutex_guard g(&mce_sysfs_mutex);
    on_each_cpu(mce_core::restart_cpu, nullptr, 1);
}

// Leaves the polling timer running, unlike mce_disable_ce, which stops both.
static void mce_disable_cmci(void *)
{
    if (!mce_available(this_cpu_ptr(&cpu_info)))
        return;
    cmci_clear();
}

// Runs on each CPU by cross-call. A non-null argument also starts the timer, as needed after
// mce_disable_ce; with null the timer is left alone because the CMCI switch did not stop it.
static void mce_enable_ce(void *all)
{
    if (!mce_available(this_cpu_ptr(&cpu_info)))
        return;
    cmci_reenable();
    cmci_recheck();
    if (all)
        mce_core::start_timer();
}

static void mce_disable_ce(void *)
{
    if (!mce_available(this_cpu_ptr(&cpu_info)))
        return;
    mce_core::cancel_timer();
    cmci_clear();
}

// The attribute is embedded in its bank, and the same attribute is registered under every CPU's
// device. Whichever CPU's directory is used, the one shared mce_bank is read or changed.
static struct mce_bank *attr_to_bank(struct device_attribute *attr)
{
    return container_of(attr, struct mce_bank, attr);
}

// A bank's control is two stores and two loads here: writers and readers
// go one at a time, so that no value half of one write and half of another
// reaches the banks or a reader.
static ssize_t show_bank(struct device *s, struct device_attribute *attr, char *buf)
{
    mutex_guard g(&mce_sysfs_mutex);
    // Hexadecimal without a prefix, while set_bank takes the base from the input: writing 255 or
    // 0xff reads back as ff.
    return sprintf(buf, "%llx\n", attr_to_bank(attr)->ctl);
}

static ssize_t set_bank(struct device *s, struct device_attribute *attr, const char *buf,
                        size_t size)
{
    unsigned long long v;
    if (kstrtoull(buf, 0, &v) < 0)
        return -EINVAL;
    mutex_guard g(&mce_sysfs_mutex);
    attr_to_bank(attr)->ctl = v;
    mce_core::bank_stored_pause.reached(attr_to_bank(attr));
    // Calls across directly instead of through mce_restart, which would wait for the mutex already
    // held here. The call waits for all CPUs, so the next writer starts once this value has been
    // applied.
    on_each_cpu(mce_core::restart_cpu, nullptr, 1);
    return size;
}

static ssize_t show_trigger(struct device *s, struct device_attribute *attr, char *buf)
{
    spin_guard g(&mce_helper_lock);
    // The length and the bytes are taken under one hold of the lock, so they belong to the same
    // path. The count returned includes the newline but not the final zero.
    size_t n = strlen(mce_helper);
    memcpy(buf, mce_helper, n);
    buf[n] = '\n';
    buf[n + 1] = 0;
    return (ssize_t)n + 1;
}

static ssize_t set_trigger(struct device *s, struct device_attribute *attr, const char *buf,
                    size_t siz)
{
    // Built aside: a concurrent reader or the helper's start never sees a
    // path without its end.
    char path[sizeof(mce_helper)] = {};
    // One byte less than the array is copied, so the zeroed last byte ends even a path that had to
    // be cut.
    strncpy(path, buf, sizeof(path) - 1);
    char *p = strchr(path, '\n');
    if (p)
        *p = 0;
    {
        spin_guard g(&mce_helper_lock);
        // Copies the full array, zeros included, so nothing of a longer earlier path is left
        // behind.
        memcpy(mce_helper, path, sizeof(mce_helper));
    }
    // Counts the path and its newline if there was one: /sbin/x followed by a newline gives 7 + 1
    // = 8.
    return strlen(path) + !!p;
}

static ssize_t show_int(int *v, char *buf)
{
    return sprintf(buf, "%d\n", *v);
}

// Decimal input, negative numbers included. The variable changes after a successful parse, so bad
// text leaves the old setting; no CPU is told about the change.
static ssize_t store_int(int *v, const char *buf, size_t size)
{
    int n;
    if (kstrtoint(buf, 10, &n) < 0)
        return -EINVAL;
    *v = n;
    return size;
}

static ssize_t show_tolerant(struct device *, struct device_attribute *, char *buf)
{
    return show_int(&mca_cfg.tolerant, buf);
}
static ssize_t store_tolerant(struct device *, struct device_attribute *, const char *buf, size_t n)
{
    return store_int(&mca_cfg.tolerant, buf, n);
}

static ssize_t show_monarch_timeout(struct device *, struct device_attribute *, char *buf)
{
    return show_int(&mca_cfg.monarch_timeout, buf);
}
static ssize_t store_monarch_timeout(struct device *, struct device_attribute *, const char *buf,
                              size_t n)
{
    return store_int(&mca_cfg.monarch_timeout, buf, n);
}

static ssize_t show_check_interval(struct device *, struct device_attribute *, char *buf)
{
    return show_int(&check_interval, buf);
}
static ssize_t store_check_interval(struct device *, struct device_attribute *, const char *buf,
                             size_t size)
{
    unsigned long v;
    // Seconds times HZ must stay a jiffies count.
    if (kstrtoul(buf, 0, &v) < 0 || v > ULONG_MAX / HZ / 2)
        return -EINVAL;
    check_interval = (int)v;
    // Follows the store, so the restarted CPUs find the new interval.
    mce_restart();
    return size;
}

static ssize_t show_bool(bool v, char *buf)
{
    return sprintf(buf, "%d\n", v ? 1 : 0);
}

static ssize_t show_dont_log_ce(struct device *, struct device_attribute *, char *buf)
{
    return show_bool(mca_cfg.dont_log_ce, buf);
}
static ssize_t store_dont_log_ce(struct device *, struct device_attribute *, const char *buf,
                          size_t size)
{
    bool v;
    if (strtobool(buf, &v) < 0)
        return -EINVAL;
    mca_cfg.dont_log_ce = v;
    return size;
}

static ssize_t show_ignore_ce(struct device *, struct device_attribute *, char *buf)
{
    return show_bool(mca_cfg.ignore_ce, buf);
}
static ssize_t set_ignore_ce(struct device *, struct device_attribute *, const char *buf,
                             size_t size)
{
    unsigned long long n;
    if (kstrtoull(buf, 0, &n) < 0)
        return -EINVAL;
    mutex_guard g(&mce_sysfs_mutex);
    // Acts on a change alone: !!n reduces the input to 0 or 1, so writing 5 while the switch is on
    // gives 1 ^ 1 = 0 and no CPU is disturbed.
    if (mca_cfg.ignore_ce ^ !!n) {
        if (n) {
            // Set first: a CPU that comes up meanwhile starts no timer.
            mca_cfg.ignore_ce = true;
            // Read once, so the pointer tested is the pointer called even if it is cleared in
            // between.
            if (auto hook = READ_ONCE(mce_ignore_ce_changing_hook))
                hook();
            on_each_cpu(mce_disable_ce, nullptr, 1);
        } else {
            mca_cfg.ignore_ce = false;
            // The flag is dropped before the cross-call; the non-null argument makes each CPU
            // start its timer again too.
            on_each_cpu(mce_enable_ce, (void *)1, 1);
        }
    }
    return size;
}

static ssize_t show_cmci_disabled(struct device *, struct device_attribute *, char *buf)
{
    return show_bool(mca_cfg.cmci_disabled, buf);
}
static ssize_t set_cmci_disabled(struct device *, struct device_attribute *, const char *buf,
                          size_t size)
{
    unsigned long long n;
    if (kstrtoull(buf, 0, &n) < 0)
        return -EINVAL;
    mutex_guard g(&mce_sysfs_mutex);
    if (mca_cfg.cmci_disabled ^ !!n) {
        if (n) {
            on_each_cpu(mce_disable_cmci, nullptr, 1);
            mca_cfg.cmci_disabled = true;
        } else {
            mca_cfg.cmci_disabled = false;
            on_each_cpu(mce_enable_ce, nullptr, 1);
        }
    }
    return size;
}

static struct device_attribute dev_attr_tolerant = __ATTR(tolerant, 0644, show_tolerant,
                                                   store_tolerant);
static struct device_attribute dev_attr_check_interval = __ATTR(check_interval, 0644,
                                                         show_check_interval,
                                                         store_check_interval);
static struct device_attribute dev_attr_trigger = __ATTR(trigger, 0644, show_trigger, set_trigger);
static struct device_attribute dev_attr_monarch_timeout = __ATTR(monarch_timeout, 0644,
                                                          show_monarch_timeout,
                                                          store_monarch_timeout);
static struct device_attribute dev_attr_dont_log_ce = __ATTR(dont_log_ce, 0644, show_dont_log_ce,
                                                      store_dont_log_ce);
static struct device_attribute dev_attr_ignore_ce = __ATTR(ignore_ce, 0644, show_ignore_ce,
                                                    set_ignore_ce);
static struct device_attribute dev_attr_cmci_disabled = __ATTR(cmci_disabled, 0644,
                                                        show_cmci_disabled, set_cmci_disabled);

// Creation, its unwinding and removal all walk this array, so a new setting needs just its entry
// here.
static struct device_attribute *mce_device_attrs[] = {
    &dev_attr_tolerant, &dev_attr_check_interval, &dev_attr_trigger, &dev_attr_monarch_timeout,
    &dev_attr_dont_log_ce, &dev_attr_ignore_ce, &dev_attr_cmci_disabled,
};

// Called by the driver core when the last reference to the device goes. The memory must not be
// freed earlier, as an open file may still hold a reference.
static void mce_device_release(struct device *dev)
{
    kfree(dev);
}

static int mce_device_create(unsigned int cpu)
{
    if (!mce_available(&boot_cpu_data))
        return -EIO;
    struct device *dev = (struct device *)kzalloc(sizeof(*dev), GFP_KERNEL);
    if (!dev)
        return -ENOMEM;
    dev->id = cpu;
    dev->bus = &mce_subsys;
    dev->release = mce_device_release;
    int err = device_register(dev);
    if (err) {
        // After a failed registration the reference is dropped rather than the memory freed
        // directly; mce_device_release then does the freeing.
        put_device(dev);
        return err;
    }
    size_t i = 0;
    int j = 0;
    for (; i < ARRAY_SIZE(mce_device_attrs); i++) {
        err = device_create_file(dev, mce_device_attrs[i]);
        if (err)
            goto error;
    }
    for (; j < mca_cfg.banks; j++) {
        err = device_create_file(dev, &mce_banks[j].attr);
        if (err)
            goto error2;
    }
    cpumask_set_cpu(cpu, &mce_device_initialized);
    per_cpu(mce_device, cpu) = dev;
    return 0;
// Undoes exactly what was made and falls through. If bank 3's file fails, j is 3 and the files of
// banks 2, 1 and 0 go; i has already reached the array's size, so every settings file goes as
// well. A failure in the first loop enters at error with i at the file that was not created, and
// the decrement skips it.
error2:
    while (--j >= 0)
        device_remove_file(dev, &mce_banks[j].attr);
error:
    while (i-- > 0)
        device_remove_file(dev, mce_device_attrs[i]);
    device_unregister(dev);
    return err;
}

static void mce_device_remove(unsigned int cpu)
{
    struct device *dev = per_cpu(mce_device, cpu);
    // The pointer may be null when the bit is clear, so nothing may use dev before this test.
    if (!cpumask_test_cpu(cpu, &mce_device_initialized))
        return;
    for (size_t i = 0; i < ARRAY_SIZE(mce_device_attrs); i++)
        device_remove_file(dev, mce_device_attrs[i]);
    for (int i = 0; i < mca_cfg.banks; i++)
        device_remove_file(dev, &mce_banks[i].attr);
    device_unregister(dev);
    cpumask_clear_cpu(cpu, &mce_device_initialized);
    per_cpu(mce_device, cpu) = nullptr;
}

// On the CPU that goes (or stays after a failed attempt).
static void mce_disable_cpu(void *h)
{
    unsigned long action = *(unsigned long *)h;
    if (!mce_available(this_cpu_ptr(&cpu_info)))
        return;
    mce_core::cancel_timer();
    // With tasks frozen, as in a suspend, CMCI is left as it is; mce_reenable_cpu makes the same
    // test, so the two stay a pair.
    if (!(action & CPU_TASKS_FROZEN))
        cmci_clear();
    mce_core::banks_off();
}

static void mce_reenable_cpu(void *h)
{
    unsigned long action = *(unsigned long *)h;
    if (!mce_available(this_cpu_ptr(&cpu_info)))
        return;
    if (!(action & CPU_TASKS_FROZEN))
        cmci_reenable();
    mce_core::banks_on();
    mce_core::start_timer();
}

static int mce_cpu_callback(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
    unsigned int cpu = (unsigned long)hcpu;
    // Masking the frozen bit sends suspend and resume through the same cases as ordinary hot-plug.
    // The helpers still receive the full action and look at that bit themselves.
    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_ONLINE:
        // The threshold directories sit under this device, so it is made before their callback
        // runs, and at CPU_DEAD they go before it does.
        mce_device_create(cpu);
        if (threshold_cpu_callback)
            threshold_cpu_callback(action, cpu);
        break;
    case CPU_DEAD:
        if (threshold_cpu_callback)
            threshold_cpu_callback(action, cpu);
        mce_device_remove(cpu);
        mce_intel_hcpu_update(cpu);
        break;
    case CPU_DOWN_PREPARE:
        // Must run on the CPU concerned while it is still up. The last argument makes the call
        // wait, which keeps action, a variable on this stack, valid for the other CPU.
        smp_call_function_single(cpu, mce_disable_cpu, &action, 1);
        break;
    case CPU_DOWN_FAILED:
        smp_call_function_single(cpu, mce_reenable_cpu, &action, 1);
        break;
    case CPU_POST_DEAD:
        if (!(action & CPU_TASKS_FROZEN))
            cmci_rediscover();
        break;
    }
    return NOTIFY_OK;
}

static struct notifier_block mce_cpu_notifier = { .notifier_call = mce_cpu_callback };

static void mce_init_banks()
{
    for (int i = 0; i < mca_cfg.banks; i++) {
        struct mce_bank *b = &mce_banks[i];
        struct device_attribute *a = &b->attr;
        snprintf(b->attrname, sizeof(b->attrname), "bank%d", i);
        // The attribute keeps a pointer to the name, so the text lives in the bank itself and not
        // in a local buffer.
        a->attr.name = b->attrname;
        a->attr.mode = 0644;
        a->show = show_bank;
        a->store = set_bank;
    }
}

} // extern "C"

extern "C" {

int __init mcheck_init_device(void)
{
    if (!mce_available(&boot_cpu_data) || !mce_banks)
        return -EIO;
    // Has to come before the first mce_device_create, which registers these attributes by name.
    // The bus likewise comes before the devices that refer to it.
    mce_init_banks();
    int err = subsys_system_register(&mce_subsys, nullptr);
    if (err)
        return err;
    int cpu;
    for_each_online_cpu(cpu) {
        err = mce_device_create(cpu);
        if (err)
            return err;
    }
    register_syscore_ops(&mce_syscore_ops);
    register_cpu_notifier(&mce_cpu_notifier);
    err = misc_register(&mce_chrdev_device);
    if (err)
        return err;
    return mce_core::start_notifier();
}
device_initcall(mcheck_init_device);

} // extern "C"

namespace mce_core {

// set_bank passes this point with its bank after storing the value and before restarting the CPUs,
// with mce_sysfs_mutex held.
pause_point_of<struct mce_bank *> bank_stored_pause;

// Returns 1 when the option was understood and 0 when it was not. The text may begin with an
// equals sign, because the handler is registered for the bare word mce; with nothing after it no
// setting changes.
int parse_option(const char *str)
{
    struct mca_config *cfg = &mca_cfg;
    if (*str == 0)
        return 1;
    if (*str == '=')
        str++;
    if (!strcmp(str, "off")) {
        cfg->disabled = true;
    } else if (!strcmp(str, "no_cmci")) {
        cfg->cmci_disabled = true;
    } else if (!strcmp(str, "dont_log_ce")) {
        cfg->dont_log_ce = true;
    } else if (!strcmp(str, "ignore_ce")) {
        cfg->ignore_ce = true;
    } else if (!strcmp(str, "bootlog") || !strcmp(str, "nobootlog")) {
        cfg->bootlog = (str[0] == 'b');
    } else if (!strcmp(str, "bios_cmci_threshold")) {
        cfg->bios_cmci_threshold = true;
    } else if (isdigit(*str)) {
        // The first number is tolerant, and an optional second one after a comma the timeout:
        // mce=2,500 sets 2 and 500, while mce=2 leaves monarch_timeout alone.
        char *end;
        cfg->tolerant = (int)simple_strtol(str, &end, 0);
        if (*end == ',')
            cfg->monarch_timeout = (int)simple_strtol(end + 1, nullptr, 0);
    } else {
        pr_info("mce: mce argument %s ignored. Please use /sys\n", str);
        return 0;
    }
    return 1;
}

struct dentry *debugfs_dir(void)
{
    // Shared by both debugfs initcalls: whichever runs first creates the directory. A null result
    // is not remembered as final, so the next call tries again.
    static struct dentry *dmce;
    if (!dmce)
        dmce = debugfs_create_dir("mce", nullptr);
    return dmce;
}

} // namespace mce_core

extern "C" {

static int __init mcheck_disable(char *str)
{
    mca_cfg.disabled = true;
    return 1;
}
__setup("nomce", mcheck_disable);

static int __init mcheck_enable(char *str)
{
    return mce_core::parse_option(str);
}
__setup("mce", mcheck_enable);

static int fake_panic_get(void *data, u64 *val)
{
    *val = fake_panic;
    return 0;
}

static int fake_panic_set(void *data, u64 val)
{
    // Clears what an earlier simulated panic left in the counters before the new mode is stored,
    // so the next event starts from zero.
    cpu_missing = 0;
    mce_fake_paniced = 0;
    atomic_set(&mce_executing, 0);
    atomic_set(&mce_callin, 0);
    atomic_set(&global_nwo, 0);
    fake_panic = val;
    return 0;
}

static int fake_panic_open(struct inode *inode, struct file *file)
{
    return simple_attr_open(inode, file, fake_panic_get, fake_panic_set, "%llu\n");
}

static const struct file_operations fake_panic_fops = {
    .llseek = generic_file_llseek,
    .read = simple_attr_read,
    .write = simple_attr_write,
    .open = fake_panic_open,
    .release = simple_attr_release,
};

// The position is the row number in severities, and null past the last row ends the listing.
// s_next steps the position and comes back here, so the bound is checked in one place.
static void *s_start(struct seq_file *f, loff_t *pos)
{
    return *pos < MCE_SEVERITY_ROWS ? &severities[*pos] : nullptr;
}

static void *s_next(struct seq_file *f, void *data, loff_t *pos)
{
    ++*pos;
    return s_start(f, pos);
}

// Nothing to release, since s_start takes no lock.
static void s_stop(struct seq_file *f, void *data)
{
}

static int s_show(struct seq_file *f, void *data)
{
    struct severity *ser = (struct severity *)data;
    seq_printf(f, "%d\t%s\n", ser->covered, ser->msg);
    return 0;
}

static const struct seq_operations severities_seq_ops = {
    .start = s_start,
    .stop = s_stop,
    .next = s_next,
    .show = s_show,
};

} // extern "C"

extern "C" {

int severities_coverage_open(struct inode *inode, struct file *file)
{
    return seq_open(file, &severities_seq_ops);
}

ssize_t severities_coverage_write(struct file *file, user_ptr<const char> ubuf, size_t count,
                                  loff_t *ppos)
{
    // Any write resets the counters, whatever its text; returning count tells the writer that all
    // of it was consumed.
    for (auto &s : severities)
        s.covered = 0;
    return count;
}

} // extern "C"

extern "C" {

static const struct file_operations severities_coverage_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = severities_coverage_write,
    .open = severities_coverage_open,
    .release = seq_release,
};

} // extern "C"

extern "C" {

int __init mcheck_debugfs_init(void)
{
    struct dentry *dmce = mce_core::debugfs_dir();
    if (!dmce)
        return -ENOMEM;
    if (!debugfs_create_file("fake_panic", 0444, dmce, nullptr, &fake_panic_fops))
        return -ENOMEM;
    return 0;
}
late_initcall(mcheck_debugfs_init);

int __init severities_debugfs_init(void)
{
    struct dentry *dmce = mce_core::debugfs_dir();
    if (!dmce)
        return -ENOMEM;
    if (!debugfs_create_file("severities-coverage", 0444, dmce, nullptr,
                             &severities_coverage_fops))
        return -ENOMEM;
    return 0;
}
late_initcall(severities_debugfs_init);

} // extern "C"
