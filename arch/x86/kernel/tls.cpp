// The three TLS descriptors of a thread: set_thread_area, get_thread_area,
// and the register set that ptrace and core dumps use.
#include <tovra/sched.h>
#include <tovra/errno.h>
#include <tovra/preempt.h>
#include <tovra/uaccess.h>
#include <tovra/syscalls.h>
#include <x86/ldt.h>
#include <x86/process.h>
#include <x86/processor.h>

#define GDT_ENTRY_TLS_LAST (GDT_ENTRY_TLS_MIN + GDT_ENTRY_TLS_ENTRIES - 1)

extern "C" {

// The first unused TLS entry of p, as a descriptor-table index.
static int get_free_idx(struct task_struct *p)
{
    for (int i = 0; i < GDT_ENTRY_TLS_ENTRIES; i++)
        if (desc_empty(&p->thread.tls_array[i]))
            return GDT_ENTRY_TLS_MIN + i;
    return -ESRCH;
}

// n records from entry idx on. The copy in this CPU's table must match the
// running thread's array, so no migration in between.
static void set_tls_desc(struct task_struct *p, int idx, const struct user_desc *info, int n)
{
    struct thread_struct *t = &p->thread;
    struct desc_struct *desc = &t->tls_array[idx - GDT_ENTRY_TLS_MIN];

    preempt_disable();
    for (; n > 0; n--, info++, desc++)
        *desc = LDT_empty(info) ? desc_struct{ 0, 0 } : fill_ldt(info);
    if (p == current)
        load_TLS(t);
    preempt_enable();
}

int do_set_thread_area(struct task_struct *p, int idx, user_ptr<struct user_desc> u_info,
                       int can_allocate)
{
    struct user_desc info;
    if (copy_from_user(&info, u_info, sizeof(info)))
        return -EFAULT;

    if (idx == -1)
        idx = (int)info.entry_number;
    if (idx == -1 && can_allocate) {
        idx = get_free_idx(p);
        if (idx < 0)
            return idx;
        if (put_user((unsigned int)idx, user_ptr_cast<unsigned int>(u_info)))
            return -EFAULT;
    }
    if (idx < GDT_ENTRY_TLS_MIN || idx > GDT_ENTRY_TLS_LAST)
        return -EINVAL;

    set_tls_desc(p, idx, &info, 1);
    return 0;
}

long sys_set_thread_area(user_ptr<struct user_desc> u_info)
{
    return do_set_thread_area(current, -1, u_info, 1);
}

int do_get_thread_area(struct task_struct *p, int idx, user_ptr<struct user_desc> u_info)
{
    if (idx == -1) {
        unsigned int nr;
        if (get_user(nr, user_ptr_cast<unsigned int>(u_info)))
            return -EFAULT;
        idx = (int)nr;
    }
    if (idx < GDT_ENTRY_TLS_MIN || idx > GDT_ENTRY_TLS_LAST)
        return -EINVAL;

    struct user_desc info = fill_user_desc((unsigned int)idx,
                                           &p->thread.tls_array[idx - GDT_ENTRY_TLS_MIN]);
    if (copy_to_user(u_info, &info, sizeof(info)))
        return -EFAULT;
    return 0;
}

long sys_get_thread_area(user_ptr<struct user_desc> u_info)
{
    return do_get_thread_area(current, -1, u_info);
}

// Entries up to the last one in use.
int regset_tls_active(struct task_struct *target, const struct user_regset *regset)
{
    struct thread_struct *t = &target->thread;
    int n = GDT_ENTRY_TLS_ENTRIES;
    while (n > 0 && desc_empty(&t->tls_array[n - 1]))
        --n;
    return n;
}

static constexpr unsigned int TLS_BYTES = GDT_ENTRY_TLS_ENTRIES * sizeof(struct user_desc);

static bool regset_range_ok(unsigned int pos, unsigned int count)
{
    return pos % sizeof(struct user_desc) == 0 && count % sizeof(struct user_desc) == 0 &&
           pos < TLS_BYTES && count <= TLS_BYTES - pos;
}

int regset_tls_get(struct task_struct *target, const struct user_regset *regset,
                   unsigned int pos, unsigned int count, void *kbuf, user_ptr<void> ubuf)
{
    if (!regset_range_ok(pos, count))
        return -EINVAL;
    unsigned int first = pos / sizeof(struct user_desc);
    unsigned int n = count / sizeof(struct user_desc);
    for (unsigned int i = 0; i < n; i++) {
        struct user_desc info = fill_user_desc(GDT_ENTRY_TLS_MIN + first + i,
                                               &target->thread.tls_array[first + i]);
        if (kbuf)
            ((struct user_desc *)kbuf)[i] = info;
        else if (copy_to_user(user_ptr_cast<struct user_desc>(ubuf) + i, &info, sizeof(info)))
            return -EFAULT;
    }
    return 0;
}

int regset_tls_set(struct task_struct *target, const struct user_regset *regset,
                   unsigned int pos, unsigned int count, const void *kbuf,
                   user_ptr<const void> ubuf)
{
    struct user_desc infobuf[GDT_ENTRY_TLS_ENTRIES];
    if (!regset_range_ok(pos, count))
        return -EINVAL;
    const struct user_desc *info = infobuf;
    if (kbuf)
        info = (const struct user_desc *)kbuf;
    else if (copy_from_user(infobuf, ubuf, count))
        return -EFAULT;
    set_tls_desc(target, GDT_ENTRY_TLS_MIN + pos / sizeof(struct user_desc), info,
                 count / sizeof(struct user_desc));
    return 0;
}

} // extern "C"
