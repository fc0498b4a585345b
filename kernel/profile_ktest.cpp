// The profiler through /proc/profile on a proc mount of the cases' own:
// hits that overflow the per-CPU hash pages still add up exactly, the file's
// header word, offsets and end, the refused 4-byte write and the clearing
// write, ticks counted only for CPUs in /proc/irq/prof_cpu_mask, the
// "profile=" values, and the notifier chains. A boot without "profile="
// gets CPU profiling at 4 bytes per counter from the first case.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/ktest_fs.h>
#include <tovra/profile.h>
#include <tovra/cpumask.h>
#include <tovra/notifier.h>
#include <tovra/jiffies.h>
#include <tovra/vmalloc.h>
#include <tovra/sched.h>
#include <tovra/string.h>
#include <tovra/cpu.h>
#include <tovra/kthread.h>
#include <tovra/mutex.h>
#include <tovra/percpu.h>

extern "C" {
extern atomic_t *prof_buffer;
extern unsigned long prof_len;
extern int prof_shift;
extern struct cpumask prof_cpu_mask;
extern char _stext[], _etext[];
extern struct mutex profile_flip_mutex;
struct profile_hit;
DECLARE_PER_CPU(struct profile_hit *, cpu_profile_hits[2]);
DECLARE_PER_CPU(int, cpu_profile_flip);
}

namespace {

constexpr const char *MNT = "/ktprofile";

struct profile_fixture {
    ktest_fs::mounted_fs mnt{MNT, "proc"};
    struct cpumask saved_mask = prof_cpu_mask;
    profile_fixture()
    {
        if (!prof_on) {
            char opt[] = "2";
            profile_setup(opt);
            profile_init();
            create_proc_profile();
        }
        // No tick counts unless a case asks for them.
        cpumask_clear(&prof_cpu_mask);
    }
    ~profile_fixture() { prof_cpu_mask = saved_mask; }
    bool ok() const { return mnt.ok() && prof_on == CPU_PROFILING && prof_buffer; }
};

ssize_t profile_io(int flags, loff_t pos, void *buf, size_t n)
{
    struct file *f = filp_open("/ktprofile/profile", flags, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    ssize_t r;
    {
        ktest_fs::kernel_ds ds;
        r = flags == O_RDONLY ? vfs_read(f, as_user_ptr((char *)buf), n, &pos)
                              : vfs_write(f, as_user_ptr((const char *)buf), n, &pos);
    }
    filp_close(f, nullptr);
    flush_delayed_fput();
    return r;
}

ssize_t clear_profile()
{
    char c = 0;
    return profile_io(O_WRONLY, 0, &c, 1);
}

// Words 0..n-1 of the file into w: the bytes read.
ssize_t read_words(u32 *w, size_t n)
{
    return profile_io(O_RDONLY, 0, w, n * 4);
}

void *text_at(unsigned long counter)
{
    return _stext + (counter << prof_shift);
}

} // namespace

// More distinct counters than a hash page holds: pages spill into the
// counters and the read flushes the rest; every hit is counted once.
KTEST(profile, hits_add_up_through_the_hash_pages)
{
    profile_fixture fx;
    KASSERT(fx.ok(), "mount %d, prof_on %d", fx.mnt.err, prof_on);
    KEXPECT_EQ(clear_profile(), 1);
    constexpr unsigned int N = 700;
    KASSERT(prof_len > N * 7 + 1);
    for (int round = 0; round < 3; round++)
        for (unsigned int k = 0; k < N; k++)
            profile_hits(CPU_PROFILING, text_at(k * 7), k % 5 + 1);
    // Before the text and after it: the first and the last counter.
    profile_hits(CPU_PROFILING, _etext + 4096, 9);
    profile_hits(CPU_PROFILING, (void *)((unsigned long)_stext - 8), 5);
    // Other kinds of profiling count nothing here.
    profile_hits(SCHED_PROFILING, text_at(3), 100);

    size_t words = prof_len + 1;
    auto *w = (u32 *)vmalloc(words * 4);
    KASSERT(w);
    KEXPECT_EQ(read_words(w, words), (ssize_t)(words * 4));
    KEXPECT_EQ(w[0], 1u << prof_shift);
    unsigned int bad = 0;
    for (unsigned int k = 0; k < N; k++)
        if (w[1 + k * 7] != 3 * (k % 5 + 1) && bad++ < 5)
            KEXPECT_EQ(w[1 + k * 7], 3 * (k % 5 + 1), "counter %u", k * 7);
    KEXPECT_EQ(w[1 + 3], 0);
    // Addresses outside the text, before or after it, count in the last.
    KEXPECT_EQ(w[prof_len], 9 + 5);

    // A 4-byte write is refused and keeps the counts; any other clears them.
    u32 multiplier = 2;
    KEXPECT_EQ(profile_io(O_WRONLY, 0, &multiplier, 4), -EINVAL);
    KEXPECT_EQ(read_words(w, 2), 8);
    KEXPECT_EQ(w[1], 3);
    profile_hits(CPU_PROFILING, text_at(1), 1);      // still in a hash page
    KEXPECT_EQ(clear_profile(), 1);
    KEXPECT_EQ(read_words(w, words), (ssize_t)(words * 4));
    unsigned long nonzero = 0;
    for (size_t i = 1; i < words; i++)
        nonzero += w[i] != 0;
    KEXPECT_EQ(nonzero, 0);
    vfree(w);
}

// The header word may be read a byte at a time from any offset; reads end
// at the file's size.
KTEST(profile, offsets_and_end)
{
    profile_fixture fx;
    KASSERT(fx.ok());
    KEXPECT_EQ(clear_profile(), 1);
    profile_hits(CPU_PROFILING, text_at(0), 0x01020304);
    u8 b[6];
    KEXPECT_EQ(profile_io(O_RDONLY, 2, b, 6), 6);
    u32 step = 1u << prof_shift;
    KEXPECT_EQ(b[0], (step >> 16) & 0xff);
    KEXPECT_EQ(b[1], step >> 24);
    KEXPECT_EQ(b[2], 0x04);
    KEXPECT_EQ(b[5], 0x01);
    loff_t size = (loff_t)(prof_len + 1) * 4;
    KEXPECT_EQ(profile_io(O_RDONLY, size - 2, b, 6), 2);
    KEXPECT_EQ(profile_io(O_RDONLY, size, b, 6), 0);
    KEXPECT_EQ(clear_profile(), 1);
}

namespace {

// Sum of all counters after spinning in the kernel for `ticks` jiffies.
u64 spin_and_count(unsigned long ticks, u32 *w, size_t words)
{
    unsigned long end = jiffies + ticks;
    while (time_before(jiffies, end))
        cpu_relax();
    if (read_words(w, words) != (ssize_t)(words * 4))
        return ~0ULL;
    u64 sum = 0;
    for (size_t i = 1; i < words; i++)
        sum += w[i];
    return sum;
}

ssize_t write_mask(const char *text)
{
    return ktest_fs::path_io("/ktprofile/irq/prof_cpu_mask", O_WRONLY, const_cast<char *>(text),
                             strlen(text));
}

} // namespace

// Ticks on a CPU outside prof_cpu_mask are not counted; inside it, kernel
// ticks are.
KTEST(profile, ticks_follow_the_cpu_mask)
{
    profile_fixture fx;
    KASSERT(fx.ok());
    size_t words = prof_len + 1;
    auto *w = (u32 *)vmalloc(words * 4);
    KASSERT(w);
    char text[64] = {};
    ssize_t n = ktest_fs::path_io("/ktprofile/irq/prof_cpu_mask", O_RDONLY, text, sizeof(text) - 1);
    KEXPECT(n >= 2 && strspn(text, "0") == (size_t)n - 1 && text[n - 1] == '\n', "%s", text);
    KEXPECT_EQ(clear_profile(), 1);
    KEXPECT_EQ(spin_and_count(5, w, words), 0);

    KEXPECT_EQ(write_mask("ffffffff\n"), 9);
    KEXPECT(cpumask_test_cpu(smp_processor_id(), &prof_cpu_mask));
    KEXPECT_EQ(clear_profile(), 1);
    u64 sum = spin_and_count(5, w, words);
    KEXPECT(sum >= 1 && sum != ~0ULL, "%llu hits in 5 ticks", (unsigned long long)sum);
    KEXPECT_EQ(write_mask("xyz"), -EINVAL);

    KEXPECT_EQ(write_mask("0"), 1);
    KEXPECT_EQ(clear_profile(), 1);
    KEXPECT_EQ(spin_and_count(5, w, words), 0);
    vfree(w);
}

namespace {

struct going_cpu {
    unsigned int cpu;
    int result;
    atomic_t done;
};

int take_cpu_down(void *arg)
{
    auto *g = (going_cpu *)arg;
    g->result = cpu_down(g->cpu);
    atomic_set(&g->done, 1);
    while (!kthread_should_stop())
        schedule_timeout_interruptible(1);
    return 0;
}

bool has_hit_pages(unsigned int cpu)
{
    return per_cpu(cpu_profile_hits, cpu)[0] && per_cpu(cpu_profile_hits, cpu)[1];
}

} // namespace

// A reader's flush walks the online CPUs' hit pages while a CPU may go
// down: here the flush is held in the middle (its lock taken) while another
// thread takes a CPU down. The CPU's pages must outlast the flush, and go
// once it is over; the CPU comes back with new ones.
KTEST(profile, a_going_cpu_keeps_its_hit_pages_until_the_flush_ends)
{
    profile_fixture fx;
    KASSERT(fx.ok());
    unsigned int cpu = locking_ktest::last_cpu_but_boot();
    if (cpu == (unsigned int)nr_cpu_ids)
        return;
    KASSERT(has_hit_pages(cpu));

    going_cpu g = {cpu, -1, ATOMIC_INIT(0)};
    mutex_lock(&profile_flip_mutex);
    struct task_struct *t = kthread_run(take_cpu_down, &g, "profile-cpu-down");
    if (IS_ERR(t)) {
        mutex_unlock(&profile_flip_mutex);
        KASSERT(!IS_ERR(t));
    }
    // Either the going CPU's clean-up waits for the flush, or it has freed
    // the pages under it.
    for (int i = 0; !atomic_read(&g.done) && !rt_mutex_has_waiters(&profile_flip_mutex.lock) &&
                    i < 60 * HZ;
         i++)
        schedule_timeout_uninterruptible(1);
    KEXPECT(!cpu_online(cpu));
    KEXPECT(has_hit_pages(cpu), "CPU %u's hit pages freed during a flush", cpu);
    mutex_unlock(&profile_flip_mutex);
    for (int i = 0; !atomic_read(&g.done) && i < 60 * HZ; i++)
        schedule_timeout_uninterruptible(1);
    KEXPECT(atomic_read(&g.done));
    kthread_stop(t);
    KEXPECT_EQ(g.result, 0);
    KEXPECT(!per_cpu(cpu_profile_hits, cpu)[0] && !per_cpu(cpu_profile_hits, cpu)[1]);
    KEXPECT_EQ(cpu_up(cpu), 0);
    KEXPECT(has_hit_pages(cpu));
}

namespace {

void hit_counter_5(void *unused)
{
    profile_hits(CPU_PROFILING, text_at(5), 1);
}

} // namespace

// A CPU that comes back up starts on its first hit page while the others
// are on their second: a read still takes the hits of every CPU.
KTEST(profile, a_cpu_back_up_is_read_from_the_page_it_left)
{
    profile_fixture fx;
    KASSERT(fx.ok());
    unsigned int cpu = locking_ktest::last_cpu_but_boot();
    if (cpu == (unsigned int)nr_cpu_ids)
        return;
    u32 w[7];
    if (per_cpu(cpu_profile_flip, 0) == 0)
        KEXPECT_EQ(read_words(w, 1), 4);
    KEXPECT_EQ(per_cpu(cpu_profile_flip, 0), 1);
    KEXPECT_EQ(cpu_down(cpu), 0);
    KEXPECT_EQ(cpu_up(cpu), 0);
    cpumask_clear(&prof_cpu_mask);
    KEXPECT_EQ(per_cpu(cpu_profile_flip, cpu), 0);
    KEXPECT_EQ(clear_profile(), 1);
    KEXPECT_NE(per_cpu(cpu_profile_flip, 0), per_cpu(cpu_profile_flip, cpu));
    KEXPECT_EQ(smp_call_function_single(0, hit_counter_5, nullptr, 1), 0);
    KEXPECT_EQ(smp_call_function_single((int)cpu, hit_counter_5, nullptr, 1), 0);
    KEXPECT_EQ(read_words(w, 7), 28);
    KEXPECT_EQ(w[6], 2, "the hits of CPU 0 and CPU %u", cpu);
    KEXPECT_EQ(clear_profile(), 1);
}

// The option's values: the kind and the shift they give, or nothing.
KTEST(profile, option_values)
{
    static const struct {
        const char *value;
        int on, shift;
        const char *message;
    } cases[] = {
        { "2", CPU_PROFILING, 2, "kernel profiling enabled (shift: 2)" },
        { "schedule,3", SCHED_PROFILING, 3, "kernel schedule profiling enabled (shift: 3)" },
        { "qeb,5", QEB_PROFILING, 5, "kernel QEB profiling enabled (shift: 5)" },
        { "schedule", SCHED_PROFILING, -1, "kernel schedule profiling enabled" },
        { "sleep", 0, -1, "kernel sleep profiling requires CONFIG_SCHEDSTATS" },
        { "bogus", 0, -1, nullptr },
        { "32", 0, -1, nullptr },
        { "-1", 0, -1, nullptr },
    };
    int saved_on = prof_on, saved_shift = prof_shift;
    for (const auto &c : cases) {
        char opt[32];
        strlcpy(opt, c.value, sizeof(opt));
        int on, shift;
        {
            ktest_console_capture cap;
            // Nothing counts meanwhile: the option only changes the two words.
            unsigned long flags;
            local_irq_save(flags);
            prof_on = 0;
            prof_shift = 7;
            int r = profile_setup(opt);
            on = prof_on;
            shift = prof_shift;
            prof_on = saved_on;
            prof_shift = saved_shift;
            local_irq_restore(flags);
            KEXPECT_EQ(r, 1, "%s", c.value);
            const char *text = cap.finish();
            if (c.message)
                KEXPECT(strstr(text, c.message), "%s: no \"%s\"", c.value, c.message);
        }
        KEXPECT_EQ(on, c.on, "%s", c.value);
        KEXPECT_EQ(shift, c.shift < 0 ? 7 : c.shift, "%s", c.value);
    }
}

namespace {

int exit_calls, munmap_calls, free_calls;
unsigned long munmap_addr;
struct task_struct *freed;

// Other tasks exit, unmap and are freed meanwhile: only the case's own
// events count.
int on_munmap(struct notifier_block *nb, unsigned long ev, void *v)
{
    if ((unsigned long)v != 0x12345000 && (unsigned long)v != 0x1000)
        return NOTIFY_DONE;
    munmap_calls++;
    munmap_addr = (unsigned long)v;
    return NOTIFY_DONE;
}

int on_exit_task(struct notifier_block *nb, unsigned long ev, void *v)
{
    if (v != current)
        return NOTIFY_DONE;
    exit_calls++;
    return NOTIFY_DONE;
}

int on_free(struct notifier_block *nb, unsigned long ev, void *v)
{
    if (v != current)
        return NOTIFY_DONE;
    free_calls++;
    freed = (struct task_struct *)v;
    return NOTIFY_OK;
}

} // namespace

// The chains reach their listeners; a listener that takes a task's freeing
// says so through the result.
KTEST(profile, notifier_chains)
{
    struct notifier_block mn = { .notifier_call = on_munmap };
    struct notifier_block en = { .notifier_call = on_exit_task };
    struct notifier_block fn = { .notifier_call = on_free };
    KEXPECT_EQ(profile_event_register((enum profile_type)2, &mn), -EINVAL);
    KEXPECT_EQ(profile_event_register(PROFILE_MUNMAP, &mn), 0);
    KEXPECT_EQ(profile_event_register(PROFILE_TASK_EXIT, &en), 0);
    munmap_calls = exit_calls = free_calls = 0;
    profile_munmap(0x12345000);
    KEXPECT_EQ(munmap_calls, 1);
    KEXPECT_EQ(munmap_addr, 0x12345000);
    KEXPECT_EQ(exit_calls, 0);
    profile_task_exit(current);
    KEXPECT_EQ(exit_calls, 1);
    KEXPECT_EQ(profile_event_unregister(PROFILE_MUNMAP, &mn), 0);
    KEXPECT_EQ(profile_event_unregister(PROFILE_TASK_EXIT, &en), 0);
    KEXPECT_EQ(profile_event_unregister((enum profile_type)2, &en), -EINVAL);
    profile_munmap(0x1000);
    KEXPECT_EQ(munmap_calls, 1);

    KEXPECT_EQ(profile_handoff_task(current), 0);
    KEXPECT_EQ(task_handoff_register(&fn), 0);
    KEXPECT_EQ(profile_handoff_task(current), 1);
    KEXPECT(freed == current);
    KEXPECT_EQ(task_handoff_unregister(&fn), 0);
    KEXPECT_EQ(profile_handoff_task(current), 0);
    KEXPECT_EQ(free_calls, 1);
}
