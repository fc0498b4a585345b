// The firmware loader: images from the initial RAM file system's
// /lib/firmware (cmake/usertests.cmake puts them there), names that would
// leave it, and the user-space fallback driven through the loading
// device's sysfs files: concurrent requests sharing one load, aborts, the
// timeout and asynchronous requests.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/firmware.h>
#include <tovra/completion.h>
#include <tovra/delay.h>
#include <tovra/device.h>
#include <tovra/kthread.h>
#include <tovra/sched.h>
#include <tovra/string.h>
#include <tovra/kernel.h>
#include <tovra/slab.h>
#include <tovra/kmod.h>
#include <tovra/suspend.h>
#include <tovra/workqueue.h>
#include <uapi/tovra/stat.h>
#include "firmware_cache.h"

extern "C" {
extern char fw_path_para[256];
extern void (*fw_read_file_contents_sized_hook)(struct file *file);
extern void (*fw_load_woken_hook)(const char *name);
extern struct mutex fw_lock;
void kill_requests_without_uevent(void);
}

namespace {

constexpr const char *MNT = "/ktfwsys";

// A registered device that asks for the images. It lives on the heap: an
// asynchronous request drops its reference after the case may have ended.
struct test_device {
    struct device *devp = nullptr;
    bool added = false;
    static void release(struct device *dev) { kfree(dev); }
    test_device()
    {
        devp = (struct device *)kzalloc(sizeof(struct device), GFP_KERNEL);
        if (!devp)
            return;
        device_initialize(devp);
        devp->release = release;
        // A device an asynchronous request still holds keeps its name.
        static int serial;
        if (dev_set_name(devp, "fwtest%d", ++serial) == 0)
            added = device_add(devp) == 0;
    }
    ~test_device()
    {
        if (!devp)
            return;
        if (added)
            device_del(devp);
        put_device(devp);
    }
    struct device *dev() const { return devp; }
};

bool same_bytes(const struct firmware *fw, const char *want, size_t n)
{
    return fw && fw->size == n && !memcmp(fw->data, want, n);
}

// The big image: 320 copies of the hex digits.
bool is_big_image(const struct firmware *fw)
{
    if (!fw || fw->size != 320 * 16)
        return false;
    for (size_t i = 0; i < fw->size; i++)
        if (fw->data[i] != "0123456789abcdef"[i % 16])
            return false;
    return true;
}

KTEST(firmware, direct_loads)
{
    test_device td;
    KASSERT(td.added);
    struct row {
        const char *name;
        int ret;
        const char *want;   // contents, or null for the big image
    } rows[] = {
        { "tovra/fw-big.bin", 0, nullptr },
        // updates/ comes first: the main directory's copy is never read.
        { "tovra/fw-update.bin", 0, "updated image" },
        // An empty file is skipped, the next directory's copy is taken.
        { "tovra/fw-empty.bin", 0, "image after an empty one" },
        { "tovra/none.bin", -ENOENT, "" },
        // A directory opens but is no image.
        { "tovra", -ENOTTY, "" },
    };
    for (const row &r : rows) {
        const struct firmware *fw = (const struct firmware *)1;
        int ret = request_firmware_direct(&fw, r.name, td.dev());
        KEXPECT_EQ(ret, r.ret, "%s", r.name);
        if (r.ret) {
            KEXPECT(fw == nullptr, "%s", r.name);
            continue;
        }
        if (r.want)
            KEXPECT(same_bytes(fw, r.want, strlen(r.want)), "%s", r.name);
        else
            KEXPECT(is_big_image(fw), "%s", r.name);
        release_firmware(fw);
    }
    release_firmware(nullptr);
    KEXPECT_EQ(request_firmware_direct(nullptr, "tovra/fw-big.bin", td.dev()), -EINVAL);
}

// Names that leave the search directories are refused before any file is
// opened (and before a loading device could be made for them); the first
// resolves to /bin/hello from /lib/firmware.
KTEST(firmware, names_outside_refused)
{
    const char *names[] = { "../../bin/hello", "/bin/hello", "tovra/../tovra/fw-big.bin", "..",
                            "" };
    for (const char *name : names) {
        const struct firmware *fw = (const struct firmware *)1;
        KEXPECT_EQ(request_firmware(&fw, name, nullptr), -EINVAL, "\"%s\"", name);
        KEXPECT(fw == nullptr, "\"%s\"", name);
    }
    // Dots inside a name are fine.
    const struct firmware *fw;
    KEXPECT_EQ(request_firmware_direct(&fw, "tovra/../", nullptr), -EINVAL);
    KEXPECT_EQ(request_firmware_direct(&fw, "tovra/..fw-big.bin", nullptr), -ENOENT);
}

struct requester {
    const char *name;
    struct device *dev;
    bool direct;
    const struct firmware *fw;
    int ret;
    struct completion done;
};

int request_thread(void *arg)
{
    auto *r = (requester *)arg;
    r->ret = r->direct ? request_firmware_direct(&r->fw, r->name, r->dev)
                       : request_firmware(&r->fw, r->name, r->dev);
    complete(&r->done);
    return 0;
}

struct task_struct *start_request(requester *r, const char *name, struct device *dev,
                                  bool direct = false)
{
    r->name = name;
    r->dev = dev;
    r->direct = direct;
    r->fw = nullptr;
    r->ret = 1;
    init_completion(&r->done);
    return kthread_run(request_thread, r, "fwreq");
}

// Generous: a hang guard, not a timing check.
bool finished(requester *r) { return wait_for_completion_timeout(&r->done, 60 * HZ) != 0; }

void fw_file(char *path, size_t n, const char *name, const char *file)
{
    snprintf(path, n, "%s/class/firmware/%s/%s", MNT, name, file);
}

// Waits until the loading device of name is in sysfs.
bool wait_for_loading_device(const char *name)
{
    char path[128];
    fw_file(path, sizeof(path), name, "loading");
    for (int i = 0; i < 6000; i++) {
        struct file *f = filp_open(path, O_RDONLY, 0);
        if (!IS_ERR(f)) {
            filp_close(f, nullptr);
            return true;
        }
        msleep(10);
    }
    return false;
}

ssize_t write_file(const char *name, const char *file, const char *text)
{
    char path[128];
    fw_file(path, sizeof(path), name, file);
    return ktest_fs::path_io(path, O_WRONLY, const_cast<char *>(text), strlen(text));
}

ssize_t read_file(const char *name, const char *file, char *buf, size_t n)
{
    char path[128];
    fw_file(path, sizeof(path), name, file);
    memset(buf, 0, n);
    return ktest_fs::path_io(path, O_RDONLY, buf, n - 1);
}

struct sysfs_fixture {
    ktest_fs::mounted_fs mnt{MNT, "sysfs"};
    ~sysfs_fixture() { loading_timeout = 60; }
};

// Two requests for one missing image: one loading device, one write of the
// image satisfies both, and they share the buffer. Data written before the
// load starts is discarded; "data" reads back what was written so far.
KTEST(firmware, user_fallback_shared)
{
    sysfs_fixture fx;
    KASSERT(fx.mnt.ok());
    test_device td;
    KASSERT(td.added);
    const char *name = "tovra-fallback.bin";
    requester a, b;
    start_request(&a, name, td.dev());
    KASSERT(wait_for_loading_device(name));
    struct task_struct *tb = start_request(&b, name, td.dev());
    KASSERT(!IS_ERR(tb));
    // b waits on the shared buffer (or would have made a second device,
    // which fails on the name).
    locking_ktest::wait_until_asleep(tb);

    char buf[256];
    // The variables user space is told (event and "uevent" file alike).
    KEXPECT(read_file(name, "uevent", buf, sizeof(buf)) > 0);
    KEXPECT(strstr(buf, "FIRMWARE=tovra-fallback.bin\n") && strstr(buf, "TIMEOUT=60\n") &&
                strstr(buf, "ASYNC=0\n"),
            "uevent reads %s", buf);
    KEXPECT_EQ(write_file(name, "data", "junk"), 4);
    KEXPECT_EQ(write_file(name, "loading", "1"), 1);
    KEXPECT_EQ(read_file(name, "loading", buf, sizeof(buf)), 2);
    KEXPECT(!strcmp(buf, "1\n"), "loading reads %s", buf);
    KEXPECT_EQ(write_file(name, "data", "image from user space"), 21);
    KEXPECT_EQ(read_file(name, "data", buf, sizeof(buf)), 21);
    KEXPECT(!strcmp(buf, "image from user space"), "data reads %s", buf);
    KEXPECT_EQ(write_file(name, "loading", "0"), 1);

    KASSERT(finished(&a));
    KASSERT(finished(&b));
    KEXPECT_EQ(a.ret, 0);
    KEXPECT_EQ(b.ret, 0);
    KEXPECT(same_bytes(a.fw, "image from user space", 21));
    KEXPECT(same_bytes(b.fw, "image from user space", 21));
    KEXPECT(a.fw && b.fw && a.fw->priv == b.fw->priv, "one shared buffer");
    release_firmware(a.fw);
    release_firmware(b.fw);
    // The loading device is gone with the load.
    char path[128];
    fw_file(path, sizeof(path), name, "loading");
    struct file *f = filp_open(path, O_RDONLY, 0);
    KEXPECT(IS_ERR(f));
    if (!IS_ERR(f))
        filp_close(f, nullptr);
}

// Ends of a user-space load that give the requester no image.
KTEST(firmware, user_fallback_aborts)
{
    sysfs_fixture fx;
    KASSERT(fx.mnt.ok());
    struct row {
        const char *what;
        const char *steps[3];   // writes to "loading", in order
    } rows[] = {
        { "abort", { "1", "-1", nullptr } },
        { "unexpected value", { "1", "2", nullptr } },
        { "finished without data", { "1", "0", nullptr } },
        { "finished without starting", { "0", nullptr, nullptr } },
    };
    const char *name = "tovra-abort.bin";
    for (const row &r : rows) {
        requester q;
        start_request(&q, name, nullptr);
        KASSERT(wait_for_loading_device(name), "%s", r.what);
        for (const char *s : r.steps)
            if (s)
                write_file(name, "loading", s);
        KASSERT(finished(&q), "%s", r.what);
        KEXPECT_EQ(q.ret, -ENOENT, "%s", r.what);
        KEXPECT(q.fw == nullptr, "%s", r.what);
    }
}

// The class's timeout: negative values become 0; with 1 second the
// requester fails once the timeout work aborts the load.
KTEST(firmware, user_fallback_timeout)
{
    sysfs_fixture fx;
    KASSERT(fx.mnt.ok());
    char path[64], buf[16] = {};
    snprintf(path, sizeof(path), "%s/class/firmware/timeout", MNT);
    KEXPECT_EQ(ktest_fs::path_io(path, O_WRONLY, const_cast<char *>("-5"), 2), 2);
    KEXPECT_EQ(ktest_fs::path_io(path, O_RDONLY, buf, sizeof(buf) - 1), 2);
    KEXPECT(!strcmp(buf, "0\n"), "timeout reads %s", buf);
    // Numbers past an int saturate, never wrap into a short or long time-out.
    static const struct {
        const char *text;
        int secs;
    } writes[] = {
        { "30\n", 30 },
        { "2147483647", INT_MAX },
        { "4294967297", INT_MAX },
        { "99999999999999999999999", INT_MAX },
        { "-2147483648", 0 },
        { "-2147483649", 0 },
        { "-99999999999999999999999", 0 },
    };
    for (const auto &w : writes) {
        ssize_t n = (ssize_t)strlen(w.text);
        KEXPECT_EQ(ktest_fs::path_io(path, O_WRONLY, const_cast<char *>(w.text), (size_t)n), n);
        KEXPECT_EQ(loading_timeout, w.secs, "after %s", w.text);
    }
    KEXPECT_EQ(ktest_fs::path_io(path, O_WRONLY, const_cast<char *>("1"), 1), 1);
    KEXPECT_EQ(loading_timeout, 1);

    const struct firmware *fw = (const struct firmware *)1;
    KEXPECT_EQ(request_firmware(&fw, "tovra-timeout.bin", nullptr), -ENOENT);
    KEXPECT(fw == nullptr);
}

// A direct load that fails ends the requests that joined it. The "path"
// parameter, searched first, names a directory holding a FIFO: the first
// request's open waits there until the case opens the other end, so the
// second request surely joins the loading buffer.
KTEST(firmware, failed_direct_load_ends_joiners)
{
    constexpr const char *dir = "/ktfwfifo";
    constexpr const char *fifo = "/ktfwfifo/tovra-fifo.bin";
    KASSERT(ktest_fs::ensure_dir(dir) == 0);
    {
        ktest_fs::kernel_ds ds;
        long err = sys_mknod(as_user_ptr(fifo), S_IFIFO | 0600, 0);
        KASSERT(err == 0 || err == -EEXIST, "mknod: %ld", err);
    }
    strlcpy(fw_path_para, dir, sizeof(fw_path_para));

    requester a, b;
    struct task_struct *ta = start_request(&a, "tovra-fifo.bin", nullptr, true);
    KASSERT(!IS_ERR(ta));
    locking_ktest::wait_until_asleep(ta);
    struct task_struct *tb = start_request(&b, "tovra-fifo.bin", nullptr, true);
    KASSERT(!IS_ERR(tb));
    locking_ktest::wait_until_asleep(tb);
    // The FIFO opens, is no regular file, and no directory has the image.
    struct file *w = filp_open(fifo, O_WRONLY | O_NONBLOCK, 0);
    KEXPECT(!IS_ERR(w));
    if (!IS_ERR(w))
        filp_close(w, nullptr);
    KASSERT(finished(&a));
    KEXPECT_EQ(a.ret, -ENOENT);
    KASSERT(finished(&b), "the joined request still waits");
    KEXPECT_EQ(b.ret, -ENOENT);
    KEXPECT(b.fw == nullptr);
    fw_path_para[0] = 0;
    ktest_fs::kernel_ds ds;
    sys_unlink(as_user_ptr(fifo));
}

// A file cut to nothing between taking its size and reading it is a short
// read: that directory fails with -EIO and the search goes on (here to the
// main directory's copy), not an empty image that ends it.
struct inode *cut_inode;
long cut_err = 1;

void cut_file_to_nothing(struct file *file)
{
    if (file_inode(file) != cut_inode)
        return;
    fw_read_file_contents_sized_hook = nullptr;
    cut_err = vfs_truncate(&file->f_path, 0);
}

KTEST(firmware, file_cut_short_while_read)
{
    constexpr const char *file = "/ktfwcut/tovra/fw-big.bin";
    KASSERT(ktest_fs::ensure_dir("/ktfwcut") == 0);
    KASSERT(ktest_fs::ensure_dir("/ktfwcut/tovra") == 0);
    struct file *f = filp_open(file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    KASSERT(!IS_ERR(f));
    loff_t pos = 0;
    {
        ktest_fs::kernel_ds ds;
        KEXPECT_EQ(vfs_write(f, as_user_ptr((char *)"soon gone"), 9, &pos), 9);
    }
    cut_inode = file_inode(f);
    strlcpy(fw_path_para, "/ktfwcut", sizeof(fw_path_para));
    fw_read_file_contents_sized_hook = cut_file_to_nothing;
    const struct firmware *fw = nullptr;
    int ret = request_firmware_direct(&fw, "tovra/fw-big.bin", nullptr);
    fw_read_file_contents_sized_hook = nullptr;
    KEXPECT_EQ(cut_err, 0L, "the cut file was never read, or not cut");
    fw_path_para[0] = 0;
    KEXPECT_EQ(ret, 0);
    KEXPECT(is_big_image(fw));
    release_firmware(fw);
    filp_close(f, nullptr);
    ktest_fs::kernel_ds ds;
    sys_unlink(as_user_ptr(file));
}

// Any number of seconds the class accepts is a time-out in ticks that the
// helpers' wait takes as one: the largest waits for good.
KTEST(firmware, timeout_in_ticks_never_wraps)
{
    struct sysfs_fixture fx;
    static const struct {
        int secs;
        unsigned long ticks;
    } cases[] = {
        { 1, HZ },
        { 60, 60 * HZ },
        { 0, MAX_SCHEDULE_TIMEOUT },
        { (int)(MAX_SCHEDULE_TIMEOUT / HZ), MAX_SCHEDULE_TIMEOUT / HZ * HZ },
        { (int)(MAX_SCHEDULE_TIMEOUT / HZ) + 1, MAX_SCHEDULE_TIMEOUT },
        { INT_MAX, MAX_SCHEDULE_TIMEOUT },
    };
    for (const auto &c : cases) {
        loading_timeout = c.secs;
        unsigned long t = firmware_loading_timeout();
        KEXPECT_EQ(t, c.ticks, "%d s", c.secs);
        KEXPECT((long)t > 0, "%d s gave %ld", c.secs, (long)t);
    }
}

// With user-mode helpers disabled (system sleep) a request fails at once
// with a warning; an asynchronous one waits up to the timeout.
KTEST(firmware, helpers_disabled)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    struct sysfs_fixture fx;
    KASSERT(usermodehelper_disable() == 0);
    const struct firmware *fw = (const struct firmware *)1;
    KEXPECT_EQ(request_firmware_direct(&fw, "tovra/fw-big.bin", nullptr), -EAGAIN);
    KEXPECT(fw == nullptr);

    loading_timeout = 1;
    struct nowait_state {
        const struct firmware *fw = (const struct firmware *)1;
        struct completion done;
    } st;
    init_completion(&st.done);
    KEXPECT_EQ(request_firmware_nowait(nullptr, true, "tovra/fw-big.bin", nullptr, GFP_KERNEL,
                                       &st,
                                       [](const struct firmware *f, void *c) {
                                           auto *s = (nowait_state *)c;
                                           s->fw = f;
                                           complete(&s->done);
                                       }),
               0);
    bool done = wait_for_completion_timeout(&st.done, 60 * HZ) != 0;
    usermodehelper_enable();
    KASSERT(done);
    KEXPECT(st.fw == nullptr);
}

struct nowait_result {
    const struct firmware *fw;
    void *context;
    struct completion done;
};

void nowait_cont(const struct firmware *fw, void *context)
{
    auto *r = (nowait_result *)context;
    r->fw = fw;
    r->context = context;
    complete(&r->done);
}

// Around a sleep the images devices used are held: a driver gets its image
// while user space and the disks are away (no helper could run), until the
// cache is emptied after the sleep.
KTEST(firmware, images_cached_around_sleep)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    test_device td;
    KASSERT(td.added);
    const char *name = "tovra/fw-update.bin", *want = "updated image";
    const struct firmware *fw = nullptr;
    KASSERT(request_firmware(&fw, name, td.dev()) == 0);
    release_firmware(fw);   // nothing holds the image now

    KEXPECT_EQ(fw_pm_notify(&fw_cache.pm_notify, PM_SUSPEND_PREPARE, nullptr), 0);
    KASSERT(usermodehelper_disable() == 0);
    const unsigned long modes[] = { 0, PM_POST_SUSPEND };
    for (unsigned long mode : modes) {
        if (mode)
            fw_pm_notify(&fw_cache.pm_notify, mode, nullptr);
        fw = nullptr;
        KEXPECT_EQ(request_firmware(&fw, name, td.dev()), 0, "mode %lu", mode);
        KEXPECT(same_bytes(fw, want, strlen(want)), "mode %lu", mode);
        release_firmware(fw);
    }
    // Emptied: the request must load, and cannot (the one warning).
    flush_delayed_work(&fw_cache.work);
    fw = (const struct firmware *)1;
    KEXPECT_EQ(request_firmware(&fw, name, td.dev()), -EAGAIN);
    KEXPECT(fw == nullptr);
    usermodehelper_enable();
}

// A sleep ends the loads nobody was told about; their loading devices are
// detached with that, though their files stay until the requester removes
// them. Held in that window, the device takes no image, and a later
// request for the name fails as the aborted load did.
namespace {

struct completion killed_woken, killed_go;

void hold_killed_load(const char *name)
{
    if (strcmp(name, "tovra-killed.bin"))
        return;
    fw_load_woken_hook = nullptr;
    complete(&killed_woken);
    wait_for_completion(&killed_go);
}

} // namespace

KTEST(firmware, load_ended_by_sleep_stays_ended)
{
    sysfs_fixture fx;
    KASSERT(fx.mnt.ok());
    const char *name = "tovra-killed.bin";
    init_completion(&killed_woken);
    init_completion(&killed_go);
    nowait_result r = {};
    init_completion(&r.done);
    KASSERT(request_firmware_nowait(nullptr, false, name, nullptr, GFP_KERNEL, &r, nowait_cont) ==
            0);
    KASSERT(wait_for_loading_device(name));
    fw_load_woken_hook = hold_killed_load;
    // The sleep notifier's abort alone: its image caching would wait for
    // what the held requester holds.
    {
        mutex_guard g(&fw_lock);
        kill_requests_without_uevent();
    }
    bool held = wait_for_completion_timeout(&killed_woken, 60 * HZ) != 0;
    fw_load_woken_hook = nullptr;
    KASSERT(held);

    char buf[16];
    KEXPECT_EQ(write_file(name, "loading", "1"), 1);
    KEXPECT_EQ(write_file(name, "data", "late"), (ssize_t)-ENODEV);
    KEXPECT_EQ(write_file(name, "loading", "0"), 1);
    KEXPECT_EQ(read_file(name, "loading", buf, sizeof(buf)), 2);
    KEXPECT(!strcmp(buf, "0\n"), "loading reads %s", buf);
    // Joins the aborted buffer, which the loader still holds.
    const struct firmware *fw = (const struct firmware *)1;
    KEXPECT_EQ(request_firmware_direct(&fw, name, nullptr), -ENOENT);
    KEXPECT(fw == nullptr);

    complete(&killed_go);
    KASSERT(wait_for_completion_timeout(&r.done, 60 * HZ) != 0);
    KEXPECT(r.fw == nullptr);
}

KTEST(firmware, nowait)
{
    test_device td;
    KASSERT(td.added);
    nowait_result r = {};
    init_completion(&r.done);
    KEXPECT_EQ(request_firmware_nowait(nullptr, true, "tovra/fw-update.bin", td.dev(), GFP_KERNEL,
                                       &r, nowait_cont),
               0);
    KASSERT(wait_for_completion_timeout(&r.done, 60 * HZ) != 0);
    KEXPECT(r.context == &r);
    KEXPECT(same_bytes(r.fw, "updated image", 13));
    release_firmware(r.fw);

    // A refused name reaches the callback as no image.
    nowait_result bad = {};
    init_completion(&bad.done);
    KEXPECT_EQ(request_firmware_nowait(nullptr, false, "../../bin/hello", td.dev(), GFP_KERNEL,
                                       &bad, nowait_cont),
               0);
    KASSERT(wait_for_completion_timeout(&bad.done, 60 * HZ) != 0);
    KEXPECT(bad.fw == nullptr);
}

} // namespace
