// The harness's starter of user programs: a kernel thread that executes a
// test program of the initial RAM file system (/bin/NAME) through execve,
// as a child of the caller, with the caller's descriptors (the console).
// Used only by tests and the benchmark program.
#include <tovra/fs.h>
#include <tovra/namei.h>
#include <tovra/binfmts.h>
#include <tovra/tty.h>
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/sched.h>
#include <tovra/mutex.h>
#include <tovra/syscalls.h>
#include <tovra/uaccess.h>
#include <tovra/mount.h>
#include <tovra/path.h>
#include <tovra/freezer.h>
#include "../../kernel/ktest/uprog.h"

namespace {

constexpr unsigned max_args = 16;
constexpr size_t max_path = 64;

struct start_request {
    char path[max_path];
    const char *argv[max_args + 1];
};

// One harness run at a time; the capture is filled by the console's tap.
DEFINE_MUTEX(uprog_run_mutex);
struct uprog_capture *active_capture;
DEFINE_RAW_SPINLOCK(capture_lock);

const char *const envp[] = { "UPROG=1", "HOME=/", nullptr };

void capture_tap(const char *buf, size_t n)
{
    raw_spin_guard_irqsave c(&capture_lock);
    if (struct uprog_capture *cap = active_capture) {
        size_t take = min(cap->size - cap->len, n);
        memcpy(cap->buf + cap->len, buf, take);
        cap->len += take;
        cap->truncated |= take < n;
    }
}

// The child: a kernel thread until execve succeeds; then its return goes
// to the new program. A failed exec ends it with the error as its exit
// code (the return path sees kernel segments and exits).
int uprog_thread(void *arg)
{
    const struct start_request *rq = (const struct start_request *)arg;
    // The arguments are kernel memory; a successful exec sets the user limit.
    set_fs(KERNEL_DS);
    return do_execve(getname_kernel(rq->path),
                     user_ptr<const user_ptr<const char>>((unsigned long)rq->argv),
                     user_ptr<const user_ptr<const char>>((unsigned long)envp));
}

// Fills rq for /bin/NAME with argv; 0 or a negative errno.
int prepare(struct start_request *rq, const char *name, const char *const *argv)
{
    if (!name || strchr(name, '/') || snprintf(rq->path, sizeof(rq->path), "/bin/%s", name) >=
                                          (int)sizeof(rq->path))
        return -ENOENT;
    rq->argv[0] = name;
    if (argv && argv[0]) {
        for (unsigned argc = 0; argv[argc]; argc++) {
            if (argc == max_args)
                return -E2BIG;
            rq->argv[argc] = argv[argc];
        }
    }
    return 0;
}

// Every program finds proc on /proc and sysfs on /sys, as under an init,
// whichever program runs first in the boot.
void mount_kernel_filesystems()
{
    static const struct {
        const char *dir, *type, *probe;
    } fs[] = { { "/proc", "proc", "/proc/self" }, { "/sys", "sysfs", "/sys/kernel" } };
    for (const auto &f : fs) {
        struct path p;
        if (kern_path(f.probe, 0, &p) == 0) {
            path_put(&p);
            continue;
        }
        mm_segment_t old = get_fs();
        set_fs(KERNEL_DS);
        sys_mkdir(as_user_ptr(f.dir), 0555);
        set_fs(old);
        long err = do_mount(f.type, f.dir, f.type, 0, nullptr);
        if (err)
            pr_warn("uprog: %s on %s: error %ld\n", f.type, f.dir, err);
    }
}

} // namespace

pid_t uprog_start(const char *name, const char *const *argv)
{
    struct start_request rq = {};
    if (int err = prepare(&rq, name, argv))
        return err;
    // CLONE_VFORK: the request on this stack lives until the exec is done.
    return kernel_thread(uprog_thread, &rq, CLONE_VFORK | SIGCHLD);
}

struct uprog_result uprog_run(const char *name, const char *const *argv, struct uprog_capture *cap)
{
    struct start_request rq = {};
    if (int err = prepare(&rq, name, argv))
        return { 0, err };

    mutex_guard g(&uprog_run_mutex);
    mount_kernel_filesystems();
    {
        raw_spin_guard_irqsave c(&capture_lock);
        active_capture = cap;
    }
    console_dev_set_tap(capture_tap);
    struct uprog_result res = { 0, 0 };
    pid_t pid = kernel_thread(uprog_thread, &rq, SIGCHLD);
    if (pid < 0) {
        res.error = pid;
    } else {
        // The status is written to a kernel variable: the kernel limit for
        // the call.
        int status = 0;
        mm_segment_t fs = get_fs();
        set_fs(KERNEL_DS);
        // A program that freezes the system (hibernation) must not wait for its starter.
        freezer_do_not_count();
        long r = sys_wait4(pid, as_user_ptr(&status), 0, nullptr);
        freezer_count();
        set_fs(fs);
        if (r != pid)
            res.error = r < 0 ? (int)r : -ECHILD;
        res.status = status;
    }
    console_dev_set_tap(nullptr);
    {
        raw_spin_guard_irqsave c(&capture_lock);
        active_capture = nullptr;
    }
    return res;
}
