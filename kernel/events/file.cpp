// Performance events: perf_event_open and the operations of an event's
// descriptor (read formats, ioctls, poll, asynchronous notification,
// release), the sysctl tunables of sampling and the sample-rate limiter.
#include "internal.h"
#include <tovra/anon_inodes.h>
#include <tovra/file.h>
#include <tovra/fs_file.h>
#include <tovra/fs_inode.h>
#include <tovra/poll.h>
#include <tovra/uaccess.h>
#include <tovra/capability.h>
#include <tovra/trace_events_filter.h>
#include <tovra/ptrace.h>
#include <tovra/cpu.h>
#include <tovra/slab.h>
#include <tovra/sysctl.h>
#include <tovra/ratelimit.h>
#include <tovra/printk.h>
#include <tovra/errno.h>
#include <uapi/tovra/fcntl.h>
#include <tovra/export.h>
#include <tovra/syscalls.h>

extern "C" {
int sysctl_perf_event_paranoid = 1;
int sysctl_perf_event_mlock = 512 + 4;     // KiB per online CPU
int sysctl_perf_event_sample_rate = 100000;
int sysctl_perf_cpu_time_max_percent = 25;
}

using namespace perf;

namespace {

constexpr int DEFAULT_SAMPLE_PERIOD_NS = 10000;

} // namespace

extern "C" {

int perf_sample_period_ns = DEFAULT_SAMPLE_PERIOD_NS;
int perf_sample_allowed_ns = DEFAULT_SAMPLE_PERIOD_NS * 25 / 100;
DEFINE_PER_CPU(u64, running_sample_length);

} // extern "C"

namespace {

void update_perf_cpu_limits()
{
    u64 tmp = (u64)perf_sample_period_ns * (u64)sysctl_perf_cpu_time_max_percent / 100;
    perf_sample_allowed_ns = (int)tmp;
}

// ---- Attribute copy ----------------------------------------------------------------

// The caller learns the size this kernel knows.
int attr_too_big(user_ptr<struct perf_event_attr> uattr)
{
    if (put_user((u32)sizeof(struct perf_event_attr), user_ptr<u32>(uattr.addr() + 4)))
        return -EFAULT;
    return -E2BIG;
}

int copy_attr(user_ptr<struct perf_event_attr> uattr, struct perf_event_attr *attr)
{
    memset(attr, 0, sizeof(*attr));
    if (!access_ok(VERIFY_WRITE, uattr, PERF_ATTR_SIZE_VER0))
        return -EFAULT;
    u32 size;
    if (get_user(size, user_ptr<u32>(uattr.addr() + 4)))
        return -EFAULT;
    if (size > PAGE_SIZE)
        return attr_too_big(uattr);
    if (!size)
        size = PERF_ATTR_SIZE_VER0;
    if (size < PERF_ATTR_SIZE_VER0)
        return attr_too_big(uattr);
    // A newer caller: what this kernel does not know must be zero.
    if (size > sizeof(*attr)) {
        for (u32 off = sizeof(*attr); off < size; off++) {
            u8 val;
            if (get_user(val, user_ptr<u8>(uattr.addr() + off)))
                return -EFAULT;
            if (val)
                return attr_too_big(uattr);
        }
        size = sizeof(*attr);
    }
    if (copy_from_user(attr, uattr, size))
        return -EFAULT;
    attr->size = size;
    if (attr->mmap2 || attr->__reserved_1)
        return -EINVAL;
    if (attr->sample_type & ~(PERF_SAMPLE_MAX - 1))
        return -EINVAL;
    if (attr->read_format & ~(PERF_FORMAT_MAX - 1))
        return -EINVAL;
    if (attr->sample_type & PERF_SAMPLE_BRANCH_STACK) {
        u64 mask = attr->branch_sample_type;
        if (mask & ~(PERF_SAMPLE_BRANCH_MAX - 1))
            return -EINVAL;
        if (!(mask & ~PERF_SAMPLE_BRANCH_PLM_ALL))
            return -EINVAL;
        if (!(mask & PERF_SAMPLE_BRANCH_PLM_ALL)) {
            if (!attr->exclude_user)
                mask |= PERF_SAMPLE_BRANCH_USER;
            if (!attr->exclude_kernel)
                mask |= PERF_SAMPLE_BRANCH_KERNEL;
            if (!attr->exclude_hv)
                mask |= PERF_SAMPLE_BRANCH_HV;
            attr->branch_sample_type = mask;
        }
        if ((mask & (PERF_SAMPLE_BRANCH_KERNEL | PERF_SAMPLE_BRANCH_HV)) &&
            sysctl_perf_event_paranoid > 1 && !capable(CAP_SYS_ADMIN))
            return -EACCES;
    }
    if (attr->sample_type & PERF_SAMPLE_REGS_USER) {
        if (int ret = perf_reg_validate(attr->sample_regs_user))
            return ret;
    }
    if (attr->sample_type & PERF_SAMPLE_STACK_USER) {
        if (attr->sample_stack_user >= 65535 || (attr->sample_stack_user & 7))
            return -EINVAL;
    }
    return 0;
}

// ---- Descriptor operations -------------------------------------------------------------

struct perf_event *file_event(struct file *file)
{
    return (struct perf_event *)file->private_data;
}

extern "C" {
static ssize_t perf_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *)
{
    struct perf_event *event = file_event(file);
    // A pinned group that never fitted reads as end of file.
    if (event->state == PERF_EVENT_STATE_ERROR)
        return 0;
    if (count < event->read_size)
        return -ENOSPC;
    // The group may grow before it is read: read_values checks the room.
    size_t n = (size_t)event->read_size / 8 + 4;
    auto *values = (u64 *)kmalloc(n * sizeof(u64), GFP_KERNEL);
    if (!values)
        return -ENOMEM;
    int nr = read_values(event, values, (int)n);
    ssize_t ret = (ssize_t)nr * 8;
    if (nr < 0 || (size_t)ret > count)
        ret = -ENOSPC;
    else if (copy_to_user(buf, values, (unsigned long)ret))
        ret = -EFAULT;
    kfree(values);
    return ret;
}

static unsigned int perf_poll(struct file *file, struct poll_table_struct *wait)
{
    struct perf_event *event = file_event(file);
    unsigned int events = POLLHUP;
    poll_wait(file, &event->waitq, wait);
    mutex_guard g(&event->mmap_mutex);
    struct perf_ring_buffer *rb = event->rb;
    if (rb)
        events = (unsigned int)atomic_xchg(&rb->poll, 0);
    return events;
}
} // extern "C"

void event_reset(struct perf_event *event)
{
    (void)event_read_fresh(event);    // settles the count
    atomic64_set(&event->count, 0);
    perf_event_update_userpage(event);
}

// Applies func to the event and every inherited copy of it.
void for_each_child(struct perf_event *event, void (*func)(struct perf_event *))
{
    mutex_guard g(&event->child_mutex);
    func(event);
    struct perf_event *child;
    list_for_each_entry(child, &event->child_list, child_list)
        func(child);
}

void for_each_event(struct perf_event *event, void (*func)(struct perf_event *))
{
    struct perf_event_context *ctx = event->ctx;
    mutex_guard g(&ctx->mutex);
    struct perf_event *leader = event->group_leader;
    for_each_child(leader, func);
    struct perf_event *s;
    list_for_each_entry(s, &leader->sibling_list, group_entry)
        for_each_child(s, func);
}

int ioctl_period(struct perf_event *event, user_ptr<u64> arg)
{
    if (!is_sampling_event(event))
        return -EINVAL;
    u64 value;
    if (copy_from_user(&value, arg, sizeof(value)))
        return -EFAULT;
    if (!value)
        return -EINVAL;
    if (event->attr.freq && value > (u64)sysctl_perf_event_sample_rate)
        return -EINVAL;
    perf::event_period(event, value);
    return 0;
}

extern "C" {
static long perf_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    struct perf_event *event = file_event(file);
    void (*func)(struct perf_event *);
    u32 flags = (u32)arg;
    switch (cmd) {
    case PERF_EVENT_IOC_ENABLE:
        func = perf_event_enable;
        break;
    case PERF_EVENT_IOC_DISABLE:
        func = perf_event_disable;
        break;
    case PERF_EVENT_IOC_RESET:
        func = event_reset;
        break;
    case PERF_EVENT_IOC_REFRESH:
        return perf_event_refresh(event, (int)arg);
    case PERF_EVENT_IOC_PERIOD:
        return ioctl_period(event, user_ptr<u64>(arg));
    case PERF_EVENT_IOC_ID: {
        u64 id = event_id_primary(event);
        if (copy_to_user(user_ptr<u64>(arg), &id, sizeof(id)))
            return -EFAULT;
        return 0;
    }
    case PERF_EVENT_IOC_SET_OUTPUT: {
        if ((int)arg == -1)
            return perf_event_set_output(event, nullptr);
        struct fd f = fdget((unsigned)arg);
        if (!f.file)
            return -EBADF;
        int ret = -EBADF;
        if (f.file->f_op == &perf_fops)
            ret = perf_event_set_output(event, file_event(f.file));
        fdput(f);
        return ret;
    }
    case PERF_EVENT_IOC_SET_FILTER: {
        if (event->attr.type != PERF_TYPE_TRACEPOINT)
            return -EINVAL;
        char *filter_str = strndup_user(user_ptr<const char>(arg), PAGE_SIZE);
        if (IS_ERR(filter_str))
            return PTR_ERR(filter_str);
        int ret = ftrace_profile_set_filter(event, (int)event->attr.config, filter_str);
        kfree(filter_str);
        return ret;
    }
    default:
        return -ENOTTY;
    }
    if (flags & PERF_IOC_FLAG_GROUP)
        for_each_event(event, func);
    else
        for_each_child(event, func);
    return 0;
}

static int perf_mmap(struct file *file, struct vm_area_struct *vma) { return mmap_event(file, vma); }

static int perf_release(struct inode *, struct file *file)
{
    event_put(file_event(file));
    return 0;
}

static int perf_fasync(int fd, struct file *filp, int on)
{
    struct inode *inode = file_inode(filp);
    struct perf_event *event = file_event(filp);
    mutex_guard g(&inode->i_mutex);
    int retval = fasync_helper(fd, filp, on, &event->fasync);
    return retval < 0 ? retval : 0;
}
} // extern "C"

} // namespace

const struct file_operations perf::perf_fops = {
    .llseek = no_llseek,
    .read = perf_read,
    .poll = perf_poll,
    .unlocked_ioctl = perf_ioctl,
    .compat_ioctl = perf_ioctl,
    .mmap = perf_mmap,
    .release = perf_release,
    .fasync = perf_fasync,
};

extern "C" {

int perf_event_refresh(struct perf_event *event, int refresh)
{
    if (event->attr.inherit || !is_sampling_event(event))
        return -EINVAL;
    atomic_add(refresh, &event->event_limit);
    perf_event_enable(event);
    return 0;
}
EXPORT_SYMBOL_GPL(perf_event_refresh);

// ---- The system call -----------------------------------------------------------------

extern "C++" {
namespace perf {
pause_point_of<struct perf_event *> open_group_pause;
}
}

namespace {

// The file of a new event, unless joining the group would make a member's
// records too large for their 16-bit size (-E2BIG). Under the mutex of the
// group's context: two opens joining one group at once must not both pass
// on its old size.
long checked_event_file(struct perf_event *group_leader, struct perf_event *event, int f_flags,
                        struct file **filep)
{
    if (group_leader && !group_fits(group_leader, event))
        return -E2BIG;
    struct file *file = anon_inode_getfile("[perf_event]", &perf_fops, event, f_flags);
    if (IS_ERR(file))
        return PTR_ERR(file);
    *filep = file;
    return 0;
}

} // namespace

long sys_perf_event_open(user_ptr<struct perf_event_attr> attr_uptr, pid_t pid, int cpu,
                         int group_fd, unsigned long flags)
{
    constexpr unsigned long known = PERF_FLAG_FD_NO_GROUP | PERF_FLAG_FD_OUTPUT |
                                    PERF_FLAG_PID_CGROUP | PERF_FLAG_FD_CLOEXEC;
    if (flags & ~known)
        return -EINVAL;
    struct perf_event_attr attr;
    if (int err = copy_attr(attr_uptr, &attr))
        return err;
    if (!attr.exclude_kernel && sysctl_perf_event_paranoid > 1 && !capable(CAP_SYS_ADMIN))
        return -EACCES;
    if (attr.freq) {
        if (attr.sample_freq > (u64)sysctl_perf_event_sample_rate)
            return -EINVAL;
    } else if (attr.sample_period & (1ULL << 63)) {
        return -EINVAL;
    }
    if ((flags & PERF_FLAG_PID_CGROUP) && (pid == -1 || cpu == -1))
        return -EINVAL;

    int f_flags = O_RDWR | ((flags & PERF_FLAG_FD_CLOEXEC) ? O_CLOEXEC : 0);
    int event_fd = get_unused_fd_flags((unsigned)f_flags);
    if (event_fd < 0)
        return event_fd;

    long err;
    struct fd group = { nullptr, 0 };
    struct perf_event *group_leader = nullptr, *output_event = nullptr, *event = nullptr;
    struct task_struct *task = nullptr;
    struct perf_event_context *ctx = nullptr, *gctx = nullptr;
    struct pmu *pmu;
    struct file *event_file;
    bool move_group = false;

    if (group_fd != -1) {
        group = fdget((unsigned)group_fd);
        err = -EBADF;
        if (!group.file || group.file->f_op != &perf_fops)
            goto err_fd;
        group_leader = file_event(group.file);
        if (flags & PERF_FLAG_FD_OUTPUT)
            output_event = group_leader;
        if (flags & PERF_FLAG_FD_NO_GROUP)
            group_leader = nullptr;
    }
    if (pid != -1 && !(flags & PERF_FLAG_PID_CGROUP)) {
        rcu_read_lock();
        task = pid ? find_task_by_vpid(pid) : current;
        if (task)
            get_task_struct(task);
        rcu_read_unlock();
        err = -ESRCH;
        if (!task)
            goto err_fd;
        err = -EACCES;
        if (!ptrace_may_access(task, PTRACE_MODE_READ))
            goto err_task;
    }

    get_online_cpus();
    event = event_alloc(&attr, cpu, task, group_leader);
    if (IS_ERR(event)) {
        err = PTR_ERR(event);
        event = nullptr;
        goto err_cpus;
    }
    err = (flags & PERF_FLAG_PID_CGROUP) ? cgroup_connect(pid, event, group_leader) : 0;
    // Accounted either way: freeing undoes it.
    event_account(event);
    if (err)
        goto err_alloc;

    pmu = event->pmu;
    if (group_leader && is_software_event(event) != is_software_event(group_leader)) {
        if (is_software_event(event)) {
            // A software event joins a hardware group in its context.
            pmu = group_leader->pmu;
        } else if (group_leader->group_flags & PERF_GROUP_SOFTWARE) {
            move_group = true;
        }
    }
    ctx = context_get(pmu, task, event->cpu);
    if (IS_ERR(ctx)) {
        err = PTR_ERR(ctx);
        ctx = nullptr;
        goto err_alloc;
    }
    if (task) {
        put_task_struct(task);
        task = nullptr;
    }

    if (output_event) {
        err = perf_event_set_output(event, output_event);
        if (err)
            goto err_context;
    }

    open_group_pause.reached(event);
    // The group is judged under the mutexes its move takes: another open
    // may have moved it since it was looked at above.
    gctx = lock_group_contexts(group_leader, ctx);
    if (group_leader) {
        err = -EINVAL;
        if (group_leader->group_leader != group_leader)
            goto err_locked;
        // A hardware event joined (and moved) the group meanwhile.
        if (move_group && !(group_leader->group_flags & PERF_GROUP_SOFTWARE))
            move_group = false;
        if (move_group) {
            if (gctx->type != ctx->type)
                goto err_locked;
        } else if (gctx != ctx) {
            goto err_locked;
        }
        if (attr.exclusive || attr.pinned)
            goto err_locked;
    }
    err = checked_event_file(group_leader, event, f_flags, &event_file);
    if (err)
        goto err_locked;
    if (move_group) {
        remove_event(group_leader, false);
        reset_state(group_leader);
        struct perf_event *s;
        list_for_each_entry(s, &group_leader->sibling_list, group_entry) {
            remove_event(s, false);
            reset_state(s);
            context_put(gctx);
        }
        context_put(gctx);
        synchronize_rcu();
        install_event(ctx, group_leader, event->cpu);
        context_get_ref(ctx);
        list_for_each_entry(s, &group_leader->sibling_list, group_entry) {
            install_event(ctx, s, event->cpu);
            context_get_ref(ctx);
        }
    }
    install_event(ctx, event, event->cpu);
    unlock_group_contexts(gctx, ctx);
    context_unpin_put(ctx, false);
    put_online_cpus();

    event->owner = current;
    {
        mutex_guard g(&current->perf_event_mutex);
        list_add_tail(&event->owner_entry, &current->perf_event_list);
    }
    event_header_sizes(event);
    if (group.file)
        fdput(group);
    fd_install((unsigned)event_fd, event_file);
    return event_fd;

err_locked:
    unlock_group_contexts(gctx, ctx);
err_context:
    context_unpin_put(ctx, true);
err_alloc:
    event_free(event);
err_cpus:
    put_online_cpus();
err_task:
    if (task)
        put_task_struct(task);
err_fd:
    if (group.file)
        fdput(group);
    put_unused_fd((unsigned)event_fd);
    return err;
}

// ---- Sampling limits ----------------------------------------------------------------------

int perf_proc_update_handler(struct ctl_table *table, int write, user_ptr<void> buffer,
                             size_t *lenp, loff_t *ppos)
{
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (ret || !write)
        return ret;
    perf_sample_rate_set(sysctl_perf_event_sample_rate);
    return 0;
}

void perf_sample_rate_set(int rate)
{
    sysctl_perf_event_sample_rate = rate;
    // Rounded up in 64 bits: near the int's top, rate + HZ - 1 would wrap
    // negative and turn both the throttle and the limiter off.
    max_samples_per_tick = (int)(((s64)rate + HZ - 1) / HZ);
    perf_sample_period_ns = NSEC_PER_SEC / rate;
    update_perf_cpu_limits();
}

int perf_cpu_time_max_percent_handler(struct ctl_table *table, int write, user_ptr<void> buffer,
                                      size_t *lenp, loff_t *ppos)
{
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (ret || !write)
        return ret;
    update_perf_cpu_limits();
    return 0;
}

void perf_sample_event_took(u64 sample_len_ns)
{
    u64 allowed_ns = (u64)READ_ONCE(perf_sample_allowed_ns);
    if (!allowed_ns)
        return;
    // One sample weighs at most twice the allowed time: a vCPU the host
    // stopped inside the handler makes a sample as long as the stall, which
    // alone would halve the rate. A handler slow every time still lifts the
    // average above the allowed time.
    if (sample_len_ns > 2 * allowed_ns)
        sample_len_ns = 2 * allowed_ns;
    u64 local = __this_cpu_read(running_sample_length);
    local -= local / 128;
    local += sample_len_ns;
    __this_cpu_write(running_sample_length, local);
    u64 avg = local / 128;
    if (avg <= allowed_ns || max_samples_per_tick <= 1)
        return;
    max_samples_per_tick = (max_samples_per_tick + 1) / 2;
    sysctl_perf_event_sample_rate = max_samples_per_tick * HZ;
    perf_sample_period_ns = NSEC_PER_SEC / sysctl_perf_event_sample_rate;
    static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
    if (__ratelimit(&rs))
        printk(KERN_WARNING "perf samples too long (%lld > %lld), lowering "
                            "kernel.perf_event_max_sample_rate to %d\n",
               (long long)avg, (long long)allowed_ns, sysctl_perf_event_sample_rate);
    update_perf_cpu_limits();
}

} // extern "C"
