// Test doubles of the kernel services that portable sources call, for the
// host unit tests: allocation through malloc with failure injection, RCU that
// runs callbacks at once, warnings and fatal assertions that the tests can
// observe. Everything else is the real kernel code.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// The processor's string routines (arch/x86/lib) are kernel-only; the portable
// sources reach them under renamed names (tovra/host_names.h), served here by
// the C library before those names are hidden.
extern "C" {
void *tovra_memcpy(void *d, const void *s, size_t n) { return memcpy(d, s, n); }
void *tovra_memmove(void *d, const void *s, size_t n) { return memmove(d, s, n); }
void *tovra_memset(void *d, int c, size_t n) { return memset(d, c, n); }
void *tovra_memchr(const void *s, int c, size_t n) { return (void *)memchr(s, c, n); }
size_t tovra_strlen(const char *s) { return strlen(s); }
size_t tovra_strnlen(const char *s, size_t n) { return strnlen(s, n); }
char *tovra_strcpy(char *d, const char *s) { return strcpy(d, s); }
char *tovra_strncpy(char *d, const char *s, size_t n) { return strncpy(d, s, n); }
char *tovra_strcat(char *d, const char *s) { return strcat(d, s); }
char *tovra_strncat(char *d, const char *s, size_t n) { return strncat(d, s, n); }
int tovra_strcmp(const char *a, const char *b) { return strcmp(a, b); }
int tovra_strncmp(const char *a, const char *b, size_t n) { return strncmp(a, b, n); }
char *tovra_strchr(const char *s, int c) { return (char *)strchr(s, c); }
char *tovra_strstr(const char *a, const char *b) { return (char *)strstr(a, b); }

// No kernel text on the host: every address is in no symbol.
int sprint_symbol(char *buffer, unsigned long address) { return sprintf(buffer, "0x%lx", address); }
int sprint_symbol_no_offset(char *buffer, unsigned long address) { return sprint_symbol(buffer, address); }
int sprint_backtrace(char *buffer, unsigned long address) { return sprint_symbol(buffer, address); }
}
#include "host_doubles.h"
#include <tovra/slab.h>
#include <tovra/vmalloc.h>
#include <tovra/bug.h>
#include <tovra/rcupdate.h>
#include <tovra/srcu.h>
#include <tovra/rwsem.h>
#include <tovra/init.h>
#include <tovra/percpu.h>
#include <tovra/kernel.h>
#include <tovra/jiffies.h>
#include <tovra/sched.h>

static size_t strnlen_host(const char *s, size_t n) { size_t i = 0; while (i < n && s[i]) i++; return i; }

extern "C" {
unsigned long tovra_host_eflags = 0x200;
unsigned long __per_cpu_offset[NR_CPUS];
int host_this_cpu = 0;
int host_alloc_fail_countdown = -1;
int host_live_allocs = 0;
int host_warn_count = 0;
int host_bug_count = 0;
// Host tests set the tick counter themselves.
volatile unsigned long jiffies = 0;
// The 64-bit counter is the 32-bit one: host tests stay below the wrap.
extern "C" u64 get_jiffies_64(void) { return jiffies; }
// One simulated thread: depth 0, no reschedule due.
int host_preempt_count = (int)PREEMPT_ENABLED;
// Host tests run under the user address limit.
static struct thread_info host_thread_info = { .addr_limit = USER_DS };
struct thread_info *host_current_thread_info = &host_thread_info;
static struct task_struct host_task = { .comm = "host-test" };
struct task_struct *host_current_task = &host_task;

// The counter checks count as warnings; a refused decrement is not made.
void preempt_count_overflow(void) { host_warn_count++; }
bool preempt_count_underflows(int) { host_warn_count++; return true; }
// One simulated CPU: nothing can move the test thread.
void migrate_disable(void) {}
void migrate_enable(void) {}
// Everything is built in on the host: a reference always succeeds.
int host_module_refs = 0;
bool try_module_get(struct module *mod) { if (mod) host_module_refs++; return true; }
void module_put(struct module *mod) { if (mod) host_module_refs--; }
}

int host_alloc_fail_next = 0;

static bool alloc_should_fail()
{
    if (host_alloc_fail_next > 0) {
        host_alloc_fail_next--;
        return true;
    }
    if (host_alloc_fail_countdown < 0)
        return false;
    if (host_alloc_fail_countdown == 0)
        return true;
    host_alloc_fail_countdown--;
    return false;
}

// A size header in front of every object lets ksize and krealloc work.
struct host_obj {
    size_t size;
    size_t pad;
};

extern "C" void *__kmalloc(size_t size, gfp_t flags)
{
    if (size == 0)
        return ZERO_SIZE_PTR;
    if (alloc_should_fail())
        return nullptr;
    auto *h = (host_obj *)::malloc(sizeof(host_obj) + size);
    if (!h)
        return nullptr;
    h->size = size;
    host_live_allocs++;
    if (flags & __GFP_ZERO)
        __builtin_memset(h + 1, 0, size);
    else
        __builtin_memset(h + 1, 0xa5, size);  // catch reads of uninitialised memory
    return h + 1;
}

extern "C" void kfree(const void *p)
{
    if (ZERO_OR_NULL_PTR(p))
        return;
    host_live_allocs--;
    ::free((host_obj *)p - 1);
}

extern "C" size_t ksize(const void *p)
{
    if (ZERO_OR_NULL_PTR(p))
        return 0;
    return ((const host_obj *)p - 1)->size;
}

extern "C" void *krealloc(const void *p, size_t n, gfp_t flags)
{
    if (n == 0) {
        kfree(p);
        return ZERO_SIZE_PTR;
    }
    size_t old = ksize(p);
    if (old >= n)
        return (void *)p;
    void *q = __kmalloc(n, flags);
    if (!q)
        return nullptr;
    if (old)
        __builtin_memcpy(q, p, old);
    kfree(p);
    return q;
}

extern "C" void *kmemdup(const void *src, size_t len, gfp_t gfp)
{
    void *p = __kmalloc(len, gfp);
    if (p && len)
        __builtin_memcpy(p, src, len);
    return p;
}

// Virtual allocations come from the same heap, with the same failure injection.
extern "C" void *vzalloc(unsigned long size) { return size ? __kmalloc(size, GFP_KERNEL | __GFP_ZERO) : nullptr; }
extern "C" void *vmalloc(unsigned long size) { return size ? __kmalloc(size, GFP_KERNEL) : nullptr; }
extern "C" void vfree(const void *p) { kfree(p); }

extern "C" char *kstrdup(const char *s, gfp_t gfp)
{
    return s ? (char *)kmemdup(s, __builtin_strlen(s) + 1, gfp) : nullptr;
}

extern "C" char *kstrndup(const char *s, size_t max, gfp_t gfp)
{
    if (!s)
        return nullptr;
    size_t n = strnlen_host(s, max);
    char *p = (char *)__kmalloc(n + 1, gfp);
    if (p) {
        __builtin_memcpy(p, s, n);
        p[n] = 0;
    }
    return p;
}

// One cache is a size and a constructor; objects come from malloc.
struct kmem_cache {
    size_t size;
    void (*ctor)(void *);
};

extern "C" struct kmem_cache *kmem_cache_create(const char *, size_t size, size_t,
                                                unsigned long, void (*ctor)(void *))
{
    auto *c = (kmem_cache *)::malloc(sizeof(kmem_cache));
    c->size = size ? size : 1;
    c->ctor = ctor;
    return c;
}

extern "C" void kmem_cache_destroy(struct kmem_cache *c) { ::free(c); }

extern "C" void *kmem_cache_alloc(struct kmem_cache *c, gfp_t flags)
{
    void *p = __kmalloc(c->size, flags);
    if (p && c->ctor)
        c->ctor(p);
    return p;
}

extern "C" void kmem_cache_free(struct kmem_cache *, void *p) { kfree(p); }

extern "C" void call_rcu(struct callback_head *head, void (*func)(struct callback_head *))
{
    func(head);
}
extern "C" void call_rcu_sched(struct callback_head *head, void (*func)(struct callback_head *))
{
    func(head);
}
int host_grace_periods = 0;
extern "C" void synchronize_rcu(void) { host_grace_periods++; }
extern "C" void rcu_barrier(void) {}

// Sleepable RCU: one global reader depth and a count of grace periods.
int host_srcu_readers = 0;
int host_srcu_grace_periods = 0;
extern "C" int init_srcu_struct(struct srcu_struct *sp)
{
    sp->completed = 0;
    return 0;
}
extern "C" void cleanup_srcu_struct(struct srcu_struct *) {}
extern "C" int __srcu_read_lock(struct srcu_struct *sp)
{
    host_srcu_readers++;
    return (int)(sp->completed & 1);
}
extern "C" void __srcu_read_unlock(struct srcu_struct *, int) { host_srcu_readers--; }
extern "C" void synchronize_srcu(struct srcu_struct *) { host_srcu_grace_periods++; }

// Readers exclude each other as in the kernel: one holder at a time.
static void host_rwsem_take(struct rw_semaphore *s)
{
    BUG_ON(!rt_mutex_cmpxchg(&s->lock, nullptr, TOVRA_HOST_LOCK_OWNER));
}
extern "C" void rt_down_read(struct rw_semaphore *s) { host_rwsem_take(s); }
extern "C" void rt_up_read(struct rw_semaphore *s) { s->lock.owner = nullptr; }
extern "C" void rt_down_write(struct rw_semaphore *s) { host_rwsem_take(s); }
extern "C" void rt_up_write(struct rw_semaphore *s) { s->lock.owner = nullptr; }

// The host tests run as on a booted system.
enum system_states system_state = SYSTEM_RUNNING;

extern "C" void warn_slowpath_null(const char *file, int line)
{
    host_warn_count++;
    ::fprintf(stderr, "WARNING: at %s:%d\n", file, line);
}

extern "C" void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...)
{
    host_warn_count++;
    ::fprintf(stderr, "WARNING: at %s:%d %s\n", file, line, fmt);
}

unsigned long host_taints;

extern "C" void add_taint(unsigned flag, enum lockdep_ok)
{
    host_taints |= 1UL << flag;
}

// A host stack means nothing to the tests: only the call is visible.
extern "C" void dump_stack(void)
{
    ::fprintf(stderr, "dump_stack\n");
}

extern "C" void __bug(const char *file, int line)
{
    host_bug_count++;
    ::fprintf(stderr, "BUG at %s:%d\n", file, line);
    ::abort();
}

extern "C" void panic(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    ::fprintf(stderr, "panic: ");
    ::vfprintf(stderr, fmt, ap);
    ::fprintf(stderr, "\n");
    va_end(ap);
    ::abort();
}

// User copies: user addresses are plain host addresses. A fault can be
// injected after a number of bytes (host_user_fault_countdown).
#include <tovra/uaccess.h>

extern "C" {
int host_user_fault_countdown = -1;
}

static unsigned long host_user_copy(void *to, const void *from, unsigned long n)
{
    unsigned long ok = n;
    if (host_user_fault_countdown >= 0) {
        if ((unsigned long)host_user_fault_countdown < ok)
            ok = host_user_fault_countdown;
        host_user_fault_countdown -= (int)ok;
    }
    __builtin_memcpy(to, from, ok);
    return n - ok;
}

// Ranges are judged by the kernel's own rule before any byte moves; test
// buffers on the host lie below the kernel's part of the address space.
extern "C" unsigned long _copy_from_user(void *to, user_ptr<const void> from, unsigned long n)
{
    unsigned long left = n;
    if (access_ok(VERIFY_READ, from, n))
        left = host_user_copy(to, (const void *)from.addr(), n);
    __builtin_memset((char *)to + (n - left), 0, left);
    return left;
}

extern "C" unsigned long _copy_to_user(user_ptr<void> to, const void *from, unsigned long n)
{
    if (!access_ok(VERIFY_WRITE, to, n))
        return n;
    return host_user_copy((void *)to.addr(), from, n);
}

// Kernel reads that may fault: addresses below 4096 fault, like an unmapped
// first page.
extern "C" long probe_kernel_read(void *dst, const void *src, size_t size)
{
    if ((unsigned long)src < 4096)
        return -EFAULT;
    __builtin_memcpy(dst, src, size);
    return 0;
}

// The library's read of a kernel buffer at a file position (fs/libfs.cpp is
// kernel-only): the same rule over the copy double above.
#include <tovra/libfs.h>
ssize_t simple_read_from_buffer(user_ptr<void> to, size_t count, loff_t *ppos,
                                const void *from, size_t available)
{
    loff_t pos = *ppos;
    if (pos < 0)
        return -EINVAL;
    if ((u64)pos >= available || !count)
        return 0;
    if (count > available - (size_t)pos)
        count = available - (size_t)pos;
    size_t ret = copy_to_user(to, (const char *)from + pos, count);
    if (ret == count)
        return -EFAULT;
    count -= ret;
    *ppos = pos + (loff_t)count;
    return (ssize_t)count;
}

// Pages: the frame number is the host address >> 12 and the direct map is the
// identity, so virt_to_page works on any test buffer and pfn_to_page gives
// descriptors for made-up frames.
#include <tovra/highmem.h>

static struct page host_mem_map[1u << (32 - PAGE_SHIFT)];

extern "C" {
int host_kmap_atomic_depth = 0;
unsigned long page_to_pfn(const struct page *page) { return page - host_mem_map; }
struct page *pfn_to_page(unsigned long pfn) { return &host_mem_map[pfn]; }
void *page_address(const struct page *page) { return (void *)(page_to_pfn(page) << PAGE_SHIFT); }
struct page *virt_to_page(const void *addr) { return pfn_to_page((unsigned long)addr >> PAGE_SHIFT); }
void *kmap(struct page *page) { return page_address(page); }
void kunmap(struct page *) {}
void *kmap_atomic(struct page *page) { host_kmap_atomic_depth++; return page_address(page); }
void __kunmap_atomic(void *) { host_kmap_atomic_depth--; }
}

extern "C" unsigned long __get_free_pages(gfp_t gfp, unsigned int order)
{
    if (alloc_should_fail())
        return 0;
    void *p = ::aligned_alloc(PAGE_SIZE, PAGE_SIZE << order);
    if (p && (gfp & __GFP_ZERO))
        __builtin_memset(p, 0, PAGE_SIZE << order);
    return (unsigned long)p;
}

extern "C" void free_pages(unsigned long addr, unsigned int)
{
    ::free((void *)addr);
}

extern "C" struct page *__alloc_pages_nodemask(gfp_t gfp, unsigned int order,
                                              struct zonelist *, nodemask_t *)
{
    unsigned long addr = __get_free_pages(gfp, order);
    return addr ? virt_to_page((void *)addr) : nullptr;
}

extern "C" void __free_pages(struct page *page, unsigned int order)
{
    free_pages((unsigned long)page_address(page), order);
}

// Module loading: records the request and lets a test act as the loader.
#include <tovra/module.h>

extern "C" {
int host_request_module_count = 0;
char host_request_module_name[64];
int (*host_request_module_hook)(const char *name) = nullptr;
}

extern "C" int __request_module(bool, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    __builtin_vsnprintf(host_request_module_name, sizeof(host_request_module_name), fmt, ap);
    va_end(ap);
    host_request_module_count++;
    return host_request_module_hook ? host_request_module_hook(host_request_module_name) : -ENOENT;
}

// The scheduler clock reads what the test sets; boot and oops state likewise.
extern "C" {
unsigned long long host_local_clock_ns = 0;
u64 local_clock(void) { return host_local_clock_ns; }
u64 __sched_clock_cpu(int) { return host_local_clock_ns; }
int oops_in_progress = 0;
bool early_boot_irqs_disabled = false;
}

// Whether the slab allocator counts as running, and the boot parameter block
// that start-up code reads (zeroed: tests fill what they need).
#include <x86/bootparam.h>
#include <x86/processor.h>
extern "C" {
bool host_slab_available = false;
bool slab_is_available(void) { return host_slab_available; }
struct boot_params boot_params;
struct cpuinfo_x86 boot_cpu_data;
u32 cpu_caps_cleared[NCAPINTS + NBUGINTS];
}

// The entropy pool: a test installs the bytes' source; without one the pool
// hands out zeros.
extern "C" {
void (*host_random_bytes_hook)(void *buf, int nbytes) = nullptr;
void get_random_bytes(void *buf, int nbytes)
{
    if (host_random_bytes_hook)
        host_random_bytes_hook(buf, nbytes);
    else
        __builtin_memset(buf, 0, nbytes);
}
}

#include "host_cpus.h"

// Per-CPU allocations: NR_CPUS copies HOST_PERCPU_UNIT bytes apart. With the
// offsets all 0 every CPU shares the first copy; a test that sets
// __per_cpu_offset[cpu] = cpu * HOST_PERCPU_UNIT gets one copy per CPU.
extern "C" void *__alloc_percpu(size_t size, size_t align)
{
    if (size > HOST_PERCPU_UNIT || alloc_should_fail())
        return nullptr;
    size_t a = align < 16 ? 16 : align;
    void *p = ::aligned_alloc(a, (size_t)NR_CPUS * HOST_PERCPU_UNIT);
    if (p)
        __builtin_memset(p, 0, (size_t)NR_CPUS * HOST_PERCPU_UNIT);
    return p;
}

extern "C" void free_percpu(void *p)
{
    ::free(p);
}

// The CPU topology: each CPU its own sibling and package unless a test says
// otherwise.
#include <x86/topology.h>

static constexpr auto host_own_cpu_masks()
{
    struct table {
        struct cpumask m[NR_CPUS];
    };
    table t{};
    for (unsigned int i = 0; i < NR_CPUS; i++)
        t.m[i].bits[0] = 1UL << i;
    return t;
}

extern "C" {
struct cpumask host_cpu_sibling_map[NR_CPUS];
struct cpumask host_cpu_core_map[NR_CPUS];
}

static int host_topology_init = [] {
    auto t = host_own_cpu_masks();
    for (unsigned int i = 0; i < NR_CPUS; i++)
        host_cpu_sibling_map[i] = host_cpu_core_map[i] = t.m[i];
    return 0;
}();

// Interrupt affinity notifiers: lines below HOST_NR_IRQS have a descriptor;
// a test delivers a change by calling the installed notifier itself.
#include <tovra/interrupt.h>

extern "C" {
struct irq_affinity_notify *host_irq_affinity_notifier[HOST_NR_IRQS];

int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify)
{
    if (irq >= HOST_NR_IRQS)
        return -EINVAL;
    if (notify) {
        notify->irq = irq;
        kref_init(&notify->kref);
        INIT_LIST_HEAD(&notify->list);
    }
    struct irq_affinity_notify *old = host_irq_affinity_notifier[irq];
    host_irq_affinity_notifier[irq] = notify;
    if (old)
        kref_put(&old->kref, old->release);
    return 0;
}
}

// The scheduler as wait queues and completions see it: one thread, so a
// sleep returns at once; a wake-up makes a task in a matching state
// runnable and counts it.
#include <tovra/wait.h>
extern "C" {
int host_wakeups = 0;
void (*host_schedule_hook)(void) = nullptr;
// What other tasks do while the caller sleeps: the hook, once.
void schedule(void)
{
    if (void (*hook)(void) = host_schedule_hook) {
        host_schedule_hook = nullptr;
        hook();
    }
    host_current_task->state = TASK_RUNNING;
}
void io_schedule(void) { schedule(); }
void schedule_preempt_disabled(void) { schedule(); }
// A timed sleep runs the hook like schedule and counts as one jiffy passed.
long schedule_timeout(long timeout)
{
    schedule();
    if (timeout == MAX_SCHEDULE_TIMEOUT)
        return timeout;
    return timeout > 0 ? timeout - 1 : 0;
}
long io_schedule_timeout(long timeout) { return schedule_timeout(timeout); }
// No delay loop: the busy waits of the printk path return at once.
unsigned long preset_lpj;
void __udelay(unsigned long) {}
// The lockup detector only counts the touches of those waits.
int host_nmi_watchdog_touches;
void touch_nmi_watchdog(void) { host_nmi_watchdog_touches++; }
int _cond_resched(void) { return 0; }
int try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags)
{
    if (!(p->state & state))
        return 0;
    p->state = TASK_RUNNING;
    host_wakeups++;
    return 1;
}
int wake_up_state(struct task_struct *p, unsigned int state) { return try_to_wake_up(p, state, 0); }
int wake_up_process(struct task_struct *p) { return try_to_wake_up(p, TASK_NORMAL, 0); }
int default_wake_function(wait_queue_t *wait, unsigned mode, int flags, void *key)
{
    return try_to_wake_up((struct task_struct *)wait->private_, mode, flags);
}
}

// Semaphores for one thread: a unit is free or the caller fails loudly.
#include <tovra/semaphore.h>
extern "C" {
int down_trylock(struct semaphore *sem)
{
    if (!sem->count)
        return 1;
    sem->count--;
    return 0;
}
void down(struct semaphore *sem)
{
    if (down_trylock(sem))
        host_bug_count++;       // would sleep forever: nobody else runs
}
void up(struct semaphore *sem) { sem->count++; }
}

// Interrupt work: queueing only records the work; tests run it themselves.
#include <tovra/irq_work.h>
extern "C" {
struct irq_work *host_irq_work_last;
int host_irq_work_queued;
bool irq_work_queue(struct irq_work *work)
{
    host_irq_work_last = work;
    host_irq_work_queued++;
    return true;
}
}

// The timekeeper, for the portable time-of-day and NTP code.
#include <tovra/timekeeping.h>
#include "time_doubles.h"
#include <tovra/timex.h>
#include <tovra/errno.h>
#include <tovra/capability.h>
#include <tovra/security.h>
extern "C" {
struct timespec host_tk_now;
int host_tk_settime_calls;
int host_tk_inject_calls;
long host_tk_last_inject_sec;
int host_tk_tai;
unsigned long get_seconds(void) { return (unsigned long)host_tk_now.tv_sec; }
ktime_t ktime_get_real(void)
{
    return ktime_t{ (s64)host_tk_now.tv_sec * NSEC_PER_SEC + host_tk_now.tv_nsec };
}
void do_gettimeofday(struct timeval *tv)
{
    tv->tv_sec = host_tk_now.tv_sec;
    tv->tv_usec = host_tk_now.tv_nsec / 1000;
}
int do_settimeofday(const struct timespec *tv)
{
    host_tk_settime_calls++;
    if (tv->tv_sec < 0 || (unsigned long)tv->tv_nsec >= 1000000000UL || tv->tv_sec == 0x7fffffff)
        return -EINVAL;
    host_tk_now = *tv;
    return 0;
}
int timekeeping_inject_offset(struct timespec *ts)
{
    host_tk_inject_calls++;
    host_tk_last_inject_sec = ts->tv_sec;
    host_tk_now.tv_sec += ts->tv_sec;
    return 0;
}
// Permission to set the clock: granted unless a test takes it away.
bool host_may_set_time = true;
// Raw I/O: granted unless a test takes it away.
bool host_may_rawio = true;
// Network administration: granted unless a test takes it away.
bool host_may_net_admin = true;
bool capable(int cap)
{
    if (cap == CAP_SYS_TIME)
        return host_may_set_time;
    if (cap == CAP_SYS_RAWIO)
        return host_may_rawio;
    if (cap == CAP_NET_ADMIN)
        return host_may_net_admin;
    return true;
}

int security_settime(const struct timespec *, const struct timezone *)
{
    return host_may_set_time ? 0 : -EPERM;
}
int do_adjtimex(struct timex *txc)
{
    if (int ret = ntp_validate_timex(txc); ret)
        return ret;
    s32 tai = host_tk_tai;
    int ret = __do_adjtimex(txc, &host_tk_now, &tai);
    host_tk_tai = tai;
    return ret;
}
}

// CPUs never come or go on the host: the chain only keeps its callbacks.
#include <tovra/cpu.h>
extern "C" {
RAW_NOTIFIER_HEAD(cpu_chain);
int register_cpu_notifier(struct notifier_block *nb) { return raw_notifier_chain_register(&cpu_chain, nb); }
void unregister_cpu_notifier(struct notifier_block *nb) { raw_notifier_chain_unregister(&cpu_chain, nb); }
}

// No terminal layer on the host: nobody watches the console list.
#include <tovra/console.h>
extern "C" void console_sysfs_notify(void) {}

// The firmware-map registry (its sysfs side is kernel-only).
extern "C" int firmware_map_add_early(u64, u64, const char *) { return 0; }

// Packets on the host are linear: a copy reaches only bytes inside len, the
// headroom included for negative offsets.
#include <tovra/skbuff.h>
#include <tovra/net_utils.h>
extern "C" int skb_copy_bits(const struct sk_buff *skb, int offset, void *to, int len)
{
    if (len < 0 || offset < -(int)skb_headroom(skb) || offset > (int)skb->len - len ||
        skb->data_len)
        return -EFAULT;
    ::memcpy(to, skb->data + offset, (size_t)len);
    return 0;
}
extern "C" bool __net_get_random_once(void *buf, int nbytes, bool *done, struct static_key *)
{
    if (*done)
        return false;
    get_random_bytes(buf, nbytes);
    *done = true;
    return true;
}

// Timers never fire by themselves: a test calls timer->function. mod_timer
// records the expiry and marks the timer pending.
#include <tovra/timer.h>
extern "C" {
static struct list_head host_timer_pending_mark;
struct timer_list *host_timer_last_armed;
void init_timer_key(struct timer_list *timer, unsigned int flags, const char *, struct lock_class_key *)
{
    *timer = {};
    timer->base = (struct tvec_base *)(unsigned long)flags;
}
int mod_timer(struct timer_list *timer, unsigned long expires)
{
    int was = timer->entry.next != nullptr;
    timer->expires = expires;
    timer->entry.next = &host_timer_pending_mark;
    host_timer_last_armed = timer;
    return was;
}
int del_timer(struct timer_list *timer)
{
    int was = timer->entry.next != nullptr;
    timer->entry.next = nullptr;
    return was;
}
int del_timer_sync(struct timer_list *timer) { return del_timer(timer); }
}

// The routing-netlink lock as a depth count that code under test may drop
// and retake.
#include <tovra/rtnetlink.h>
extern "C" {
int host_rtnl_depth;
int host_rtnl_drops;
void rtnl_lock(void) { host_rtnl_depth++; }
void rtnl_unlock(void) { host_rtnl_depth--; host_rtnl_drops++; }
int rtnl_trylock(void) { host_rtnl_depth++; return 1; }
int rtnl_is_locked(void) { return host_rtnl_depth > 0; }
}

// Network messages are never rate-limited on the host.
#include <tovra/net_utils.h>
extern "C" int net_ratelimit(void) { return 1; }

// TCP's option switches, on as at boot; tests turn them off and back.
extern "C" {
int sysctl_tcp_timestamps = 1;
int sysctl_tcp_window_scaling = 1;
int sysctl_tcp_sack = 1;
}

// TCP's segmentation-offload deferral, as at boot.
extern "C" {
int sysctl_tcp_tso_win_divisor = 3;
}

// TCP's receive-side settings, as at boot.
extern "C" {
int sysctl_tcp_challenge_ack_limit = 100;
int sysctl_tcp_adv_win_scale = 1;
int sysctl_tcp_moderate_rcvbuf = 1;
int sysctl_tcp_rmem[3] = { 4096, 87380, 6291456 };
int sysctl_tcp_wmem[3] = { 4096, 16384, 4194304 };
}

// Host packets are linear: nothing lies past the head buffer, and no device
// registry exists to allocate from.
#include <tovra/netdevice.h>
extern "C" unsigned char *__pskb_pull_tail(struct sk_buff *, int) { return nullptr; }
extern "C" struct net_device *alloc_netdev_mqs(int, const char *, void (*)(struct net_device *),
                                               unsigned int, unsigned int)
{
    return nullptr;
}

// No neighbour table on the host: a late-resolving header builder gets its
// packet back consumed, as when the address is still being resolved.
#include <tovra/arp.h>
extern "C" int arp_find(unsigned char *, struct sk_buff *) { return 1; }

// Layout globals of the direct map, as start-up leaves them by default.
#include <x86/page.h>
#include <x86/processor.h>
extern "C" {
unsigned long __FIXADDR_TOP = 0xfffff000;
unsigned int __VMALLOC_RESERVE = 128 << 20;
unsigned long max_pfn_mapped;
}

// The zone index of movable memory (none unless a test sets one), and the
// calls to kmap_flush_unused (host_kmap_flushes).
#include <tovra/mmzone.h>
extern "C" {
int movable_zone;
int host_kmap_flushes;
void kmap_flush_unused(void) { host_kmap_flushes++; }
}
