// User-mode helpers with a real program (/bin/umh_helper of the test
// initramfs): the results of each wait mode, refused and failed requests
// freeing their request once, the disable states and read sections, and
// module requests with their name and concurrency limits.
#include <tovra/ktest.h>
#include <tovra/kmod.h>
#include <tovra/kthread.h>
#include <tovra/ktest_threads.h>
#include <tovra/ktest_fs.h>
#include <tovra/fs_file.h>
#include <tovra/syscalls.h>
#include <uapi/tovra/fcntl.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/sched.h>
#include <tovra/delay.h>
#include <tovra/sysctl.h>
#include <tovra/cred.h>
#include <tovra/uaccess.h>
#include <tovra/freezer.h>
#include <tovra/signal.h>
#include "power/power_internal.h"

namespace {

const char helper[] = "/bin/umh_helper";
char env_home[] = "HOME=/";
char *envp[] = { env_home, nullptr };

int cleanups;

void count_cleanup(struct subprocess_info *)
{
    cleanups++;
}

int run(char **argv, int wait)
{
    struct subprocess_info *info = call_usermodehelper_setup(
        argv[0], argv, envp, GFP_KERNEL, nullptr, count_cleanup, nullptr);
    if (!info)
        return -ENOMEM;
    return call_usermodehelper_exec(info, wait);
}

int refuse_init(struct subprocess_info *, struct cred *)
{
    return -EPERM;
}

} // namespace

KTEST(kmod, wait_modes_and_results)
{
    char a0[] = "/bin/umh_helper", a1[] = "exit", one[] = "1", zero[] = "0";
    char *exit1[] = { a0, a1, one, nullptr };
    char *exit0[] = { a0, a1, zero, nullptr };
    char missing[] = "/bin/no-such-helper";
    char *nothing[] = { missing, nullptr };

    cleanups = 0;
    KEXPECT_EQ(run(exit1, UMH_WAIT_PROC), 256, "the wait status of exit code 1");
    KEXPECT_EQ(run(exit0, UMH_WAIT_PROC), 0);
    KEXPECT_EQ(run(exit1, UMH_WAIT_EXEC), 0, "started is enough");
    KEXPECT_EQ(run(exit1, UMH_WAIT_PROC | UMH_KILLABLE), 256);
    KEXPECT_EQ(run(nothing, UMH_WAIT_EXEC), -ENOENT);
    KEXPECT_EQ(run(nothing, UMH_WAIT_PROC), -ENOENT);
    KEXPECT_EQ(cleanups, 6, "each request freed once");

    // Not waiting: the helper side frees the request.
    KEXPECT_EQ(run(exit0, UMH_NO_WAIT), 0);
    for (int i = 0; i < 500 && cleanups < 7; i++)
        msleep(10);
    KEXPECT_EQ(cleanups, 7);
    // Killable or not, a caller that does not wait leaves the request.
    KEXPECT_EQ(run(exit0, UMH_NO_WAIT | UMH_KILLABLE), 0);
    for (int i = 0; i < 500 && cleanups < 8; i++)
        msleep(10);
    KEXPECT_EQ(cleanups, 8);

    // The init callback's error, and a request without a path.
    struct subprocess_info *info = call_usermodehelper_setup(
        helper, exit0, envp, GFP_KERNEL, refuse_init, count_cleanup, nullptr);
    KASSERT(info);
    KEXPECT_EQ(call_usermodehelper_exec(info, UMH_WAIT_PROC), -EPERM);
    info = call_usermodehelper_setup(nullptr, exit0, envp, GFP_KERNEL, nullptr, count_cleanup,
                                     nullptr);
    KASSERT(info);
    KEXPECT_EQ(call_usermodehelper_exec(info, UMH_WAIT_PROC), -EINVAL);
    KEXPECT_EQ(cleanups, 10);
    KEXPECT_EQ(call_usermodehelper(helper, exit1, envp, UMH_WAIT_PROC), 256);
}

KTEST(kmod, disabled_helpers)
{
    char a0[] = "/bin/umh_helper", a1[] = "exit", zero[] = "0";
    char *exit0[] = { a0, a1, zero, nullptr };

    KEXPECT_EQ(usermodehelper_read_trylock(), 0);
    usermodehelper_read_unlock();
    KEXPECT_EQ(__usermodehelper_disable(UMH_ENABLED), -EINVAL);

    KEXPECT_EQ(usermodehelper_disable(), 0);
    cleanups = 0;
    KEXPECT_EQ(run(exit0, UMH_WAIT_PROC), -EBUSY);
    KEXPECT_EQ(cleanups, 1, "a refused request is freed");
    KEXPECT_EQ(usermodehelper_read_trylock(), -EAGAIN);
    KEXPECT_EQ(usermodehelper_read_lock_wait(-1), -EINVAL);
    KEXPECT_EQ(usermodehelper_read_lock_wait(5), 0, "times out");
    KEXPECT_EQ(usermodehelper_read_lock_wait(0), 0, "times out at once");
    usermodehelper_enable();

    // Entered, whatever time was left: each section is left once.
    static const long timeouts[] = { 5, 0 };
    for (long timeout : timeouts) {
        KEXPECT(usermodehelper_read_lock_wait(timeout) > 0, "time-out %ld", timeout);
        usermodehelper_read_unlock();
    }
    // No section is left entered: disabling needs the semaphore.
    KEXPECT_EQ(usermodehelper_disable(), 0);
    usermodehelper_enable();
    KEXPECT_EQ(run(exit0, UMH_WAIT_PROC), 0);
}

namespace {

atomic_t slow_started = ATOMIC_INIT(0);
atomic_t slow_done = ATOMIC_INIT(0);

int slow_request(void *)
{
    atomic_inc(&slow_started);
    // A quick request of the case may hold the last place for a moment:
    // wait for it to end rather than give up this request's place.
    while (request_module("ktest-slow") == -ENOMEM)
        msleep(1);
    atomic_inc(&slow_done);
    return 0;
}

// The file the held "ktest-slow" helpers wait for; false when it cannot
// be made.
bool release_slow_helpers(bool release)
{
    const char path[] = "/tmp/kmod-release";
    if (!release) {
        ktest_fs::kernel_ds ds;
        sys_unlink(user_ptr<const char>((unsigned long)path));
        return true;
    }
    struct file *f = filp_open(path, O_WRONLY | O_CREAT, 0644);
    if (IS_ERR(f))
        return false;
    filp_close(f, nullptr);
    return true;
}

} // namespace

KTEST(kmod, module_requests)
{
    char saved[KMOD_PATH_LEN];
    strlcpy(saved, modprobe_path, sizeof(saved));
    strlcpy(modprobe_path, helper, sizeof(modprobe_path));

    KEXPECT_EQ(request_module("ktest-%s", "fail"), 256, "the helper's wait status");
    KEXPECT_EQ(request_module("ktest-ok"), 0);
    KEXPECT_EQ(request_module_nowait("ktest-ok"), 0);

    // 59 characters fit the name buffer with its NUL; 60 do not.
    char name[64];
    memset(name, 'm', sizeof(name));
    name[59] = '\0';
    KEXPECT_EQ(request_module("%s", name), 0);
    name[59] = 'm';
    name[60] = '\0';
    KEXPECT_EQ(request_module("%s", name), -ENAMETOOLONG);

    // Switched off: nothing runs.
    modprobe_path[0] = '\0';
    KEXPECT_EQ(request_module("ktest-fail"), 0);
    strlcpy(modprobe_path, helper, sizeof(modprobe_path));

    // Fifty requests in flight: the next one is a runaway loop.
    KASSERT(max_threads / 2 >= 50);
    release_slow_helpers(false);
    atomic_set(&slow_started, 0);
    atomic_set(&slow_done, 0);
    for (int i = 0; i < 50; i++)
        KASSERT(!IS_ERR(kthread_run(slow_request, nullptr, "kmod_slow/%d", i)));
    KASSERT(yield_until(&slow_started, 50));
    // The held helpers keep their places: once all fifty are counted, the
    // next request is refused. Until then a quick one still goes through.
    int rc = 0;
    for (int i = 0; i < 12000 && rc == 0; i++) {
        rc = request_module("ktest-ok");
        if (rc == 0)
            msleep(10);
    }
    KEXPECT_EQ(rc, -ENOMEM);
    KEXPECT_EQ(atomic_read(&slow_done), 0, "the helpers are still held");
    KASSERT(release_slow_helpers(true));
    KASSERT(yield_until(&slow_done, 50));
    KEXPECT_EQ(request_module("ktest-ok"), 0, "free again");

    strlcpy(modprobe_path, saved, sizeof(modprobe_path));
}

extern "C" struct ctl_table usermodehelper_table[];

namespace {

// Kernel buffers pass as user buffers while this lives.
struct kernel_buffers {
    mm_segment_t fs = get_fs();
    kernel_buffers() { set_fs(KERNEL_DS); }
    ~kernel_buffers() { set_fs(fs); }
};

int cap_write(struct ctl_table *t, const char *text)
{
    kernel_buffers kb;
    size_t len = strlen(text);
    loff_t pos = 0;
    return t->proc_handler(t, 1, as_user_ptr((void *)text), &len, &pos);
}

int cap_read(struct ctl_table *t, char *out, size_t size)
{
    kernel_buffers kb;
    size_t len = size - 1;
    loff_t pos = 0;
    int err = t->proc_handler(t, 0, as_user_ptr((void *)out), &len, &pos);
    out[err ? 0 : len] = '\0';
    return err;
}

} // namespace

KTEST(kmod, capability_limits)
{
    struct ctl_table *bset = &usermodehelper_table[0];
    struct ctl_table *inh = &usermodehelper_table[1];
    KASSERT(!strcmp(bset->procname, "bset") && !strcmp(inh->procname, "inheritable"));
    KEXPECT_EQ(bset->mode, 0600);

    char buf[64];
    KEXPECT_EQ(cap_read(bset, buf, sizeof(buf)), 0);
    KEXPECT(!strcmp(buf, "4294967295\t4294967295\n"), "%s", buf);

    // Only removal: more bits than the set has stay clear. The inheritable
    // limit is changed, as kernel credentials inherit nothing anyway.
    KEXPECT_EQ(cap_write(inh, "4294967295 255"), 0);
    KEXPECT_EQ(cap_read(inh, buf, sizeof(buf)), 0);
    KEXPECT(!strcmp(buf, "4294967295\t255\n"), "%s", buf);
    KEXPECT_EQ(cap_write(inh, "4294967295 4294967295"), 0);
    KEXPECT_EQ(cap_read(inh, buf, sizeof(buf)), 0);
    KEXPECT(!strcmp(buf, "4294967295\t255\n"), "%s", buf);
    KEXPECT_EQ(cap_write(inh, "x"), -EINVAL);

    // Writing needs both capabilities.
    struct cred *weak = prepare_creds();
    KASSERT(weak);
    cap_lower(weak->cap_effective, CAP_SYS_MODULE);
    const struct cred *old = override_creds(weak);
    KEXPECT_EQ(cap_write(bset, "0 0"), -EPERM);
    KEXPECT_EQ(cap_read(bset, buf, sizeof(buf)), 0, "reading needs none");
    revert_creds(old);
    put_cred(weak);
    KEXPECT_EQ(cap_read(bset, buf, sizeof(buf)), 0);
    KEXPECT(!strcmp(buf, "4294967295\t4294967295\n"), "%s", buf);
}

namespace {

struct section_child {
    struct task_struct *task;
    atomic_t phase;     // 2n + 1: entering section n, 2n + 2: it returned
    atomic_t go;        // the second may begin
    int ret[2];
};

// A process: the freezer wakes it with the signal flag, as it does a user
// task in a system call.
int enter_section(void *arg)
{
    auto *c = (section_child *)arg;
    // What the exec of a program would drop (the case's process still has
    // them from start-up).
    current->flags &= ~(PF_KTHREAD | PF_NOFREEZE);
    get_task_struct(current);
    c->task = current;
    for (int n = 0; n < 2; n++) {
        if (n && !sleep_until([&] { return atomic_read(&c->go) != 0; }, 30))
            break;
        atomic_set(&c->phase, 2 * n + 1);
        c->ret[n] = usermodehelper_read_trylock();
        if (!c->ret[n])
            usermodehelper_read_unlock();
        atomic_set(&c->phase, 2 * n + 2);
    }
    return 0;
}

bool asleep(struct task_struct *t)
{
    return READ_ONCE(t->state) != TASK_RUNNING && !READ_ONCE(t->on_rq);
}

section_child *woken_early;

// In the thaw, once the freezing modes ended: the frozen child wakes now,
// as one whose wake-up was already queued does, and leaves the
// refrigerator; it must wait on, not find the helpers disabled.
void wake_child_early()
{
    section_child *c = woken_early;
    wake_up_process(c->task);
    sleep_until([c] { return atomic_read(&c->phase) >= 2 || (!frozen(c->task) && asleep(c->task)); },
                10);
}

} // namespace

// A process waiting for the helpers while the system freezes freezes with
// the others and enters the section once helpers are enabled again. The
// flag the freezer's wake-up leaves set (nothing pending) is no signal:
// the wait goes on rather than failing, and ends when helpers are enabled.
KTEST(kmod, read_section_waits_through_a_freeze)
{
    static section_child c;
    c = {};
    __usermodehelper_set_disable_depth(UMH_FREEZING);
    pid_t pid = kernel_thread(enter_section, &c, SIGCHLD);
    KASSERT(pid > 0, "pid=%d", pid);
    KASSERT(sleep_until([&] { return atomic_read(&c.phase) >= 1; }, 10));
    wait_until_asleep(c.task);
    KEXPECT_EQ(atomic_read(&c.phase), 1, "waits while helpers freeze");

    KEXPECT_EQ(freeze_processes(), 0);
    KEXPECT(frozen(c.task), "frozen in its wait");
    KEXPECT_EQ(atomic_read(&c.phase), 1);
    woken_early = &c;
    freezer_detail::freezing_ended_pause.fn = wake_child_early;
    WRITE_ONCE(freezer_detail::freezing_ended_pause.task, current);
    thaw_processes();
    KEXPECT(!READ_ONCE(freezer_detail::freezing_ended_pause.task), "no pause");
    WRITE_ONCE(freezer_detail::freezing_ended_pause.task, nullptr);
    KEXPECT(sleep_until([&] { return atomic_read(&c.phase) >= 2; }, 10));
    KEXPECT_EQ(c.ret[0], 0, "entered once the helpers were enabled");

    // The state a thawed task finds before the thaw enables helpers: the
    // flag set by the freezer's wake-up, helpers still freezing.
    __usermodehelper_set_disable_depth(UMH_FREEZING);
    atomic_set(&c.go, 1);
    KASSERT(sleep_until([&] {
        int p = atomic_read(&c.phase);
        return p == 4 || (p == 3 && asleep(c.task));
    }, 10));
    KEXPECT_EQ(atomic_read(&c.phase), 3, "the flag left by the freeze ended the wait: %d",
               c.ret[1]);
    // And so does the same wake-up once more.
    if (atomic_read(&c.phase) == 3) {
        unsigned long flags;
        KASSERT(lock_task_sighand(c.task, &flags));
        signal_wake_up_state(c.task, 0);
        unlock_task_sighand(c.task, &flags);
        KEXPECT(sleep_until([&] {
            return atomic_read(&c.phase) == 4 || (!signal_pending_flag(c.task) && asleep(c.task));
        }, 10));
        KEXPECT_EQ(atomic_read(&c.phase), 3, "still waiting (returned %d)", c.ret[1]);
    }
    usermodehelper_enable();
    KEXPECT_EQ(sys_wait4(pid, user_ptr<int>(), 0, user_ptr<struct rusage>()), (long)pid);
    KEXPECT_EQ(c.ret[1], 0);
    put_task_struct(c.task);
}
