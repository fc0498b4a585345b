// In-kernel tests of the type-enforcement security server with a policy of
// the builder: a load and its decisions and labels, and interning and
// decisions on every CPU while booleans flip and the policy reloads, and a
// file system's labelling that a reload cannot split.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/completion.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include "services.h"
#include <setovra_ktest_policies.h>

namespace {

// Policy values of the base policy's classes (no kernel vocabulary needed).
constexpr u16 PC_FILE = 1;
constexpr u32 PP_READ = 1, PP_WRITE = 2, PP_EXECUTE = 8;

int load_copy(const unsigned char *p, size_t len)
{
    void *copy = kmemdup(p, len, GFP_KERNEL);
    if (!copy)
        return -ENOMEM;
    int rc = security_load_policy(copy, len);
    kfree(copy);
    return rc;
}

u32 sid_of(const char *text)
{
    u32 sid = 0;
    if (security_context_to_sid(text, (u32)strlen(text), &sid, GFP_KERNEL))
        return 0;
    return sid;
}

// The boot's server holds the base policy (the hook side, once merged,
// loads its own in its boots; this suite runs without it).
bool base_loaded(struct ktest *__kt)
{
    if (!ss_initialized)
        KEXPECT_EQ(load_copy(setovra_kt_base, sizeof(setovra_kt_base)), 0);
    return ss_initialized;
}

KTEST(setovra_ss, load_decide_label)
{
    KASSERT(base_loaded(__kt));
    u32 u = sid_of("user_u:user_r:user_t"), bin = sid_of("system_u:object_r:bin_t");
    KASSERT(u && bin);
    struct av_decision avd;
    security_compute_av_user(u, bin, PC_FILE, &avd);
    KEXPECT_EQ(avd.allowed, 1u | 8u);
    u32 sid;
    KEXPECT_EQ(security_transition_sid_user(sid_of("system_u:system_r:init_t"), bin,
                                            policydb.process_class, nullptr, &sid), 0);
    char *text;
    u32 len;
    KASSERT(security_sid_to_context(sid, &text, &len) == 0);
    KEXPECT(!strcmp(text, "system_u:user_r:user_t"), "%s", text);
    kfree(text);
    // A truncated image changes nothing.
    u32 seq = latest_granting;
    KEXPECT_EQ(load_copy(setovra_kt_base, sizeof(setovra_kt_base) - 1), -EINVAL);
    KEXPECT_EQ(latest_granting, seq);
}

constexpr const char *texts[] = {
    "user_u:user_r:user_t", "user_u:user_r:bounded_t", "system_u:system_r:kernel_t",
    "system_u:system_r:init_t", "system_u:system_r:user_t", "system_u:system_r:bounded_t",
    "system_u:system_r:perm_t", "system_u:user_r:user_t", "system_u:user_r:bounded_t",
    "user_u:object_r:bin_t", "user_u:object_r:etc_t", "user_u:object_r:tmp_t",
    "user_u:object_r:secret_t", "user_u:object_r:user_tmp_t", "system_u:object_r:tmp_t",
    "system_u:object_r:secret_t", "system_u:object_r:user_tmp_t", "user_u:object_r:kernel_t",
    "user_u:object_r:init_t", "user_u:object_r:perm_t",
};
constexpr int NTEXTS = sizeof(texts) / sizeof(texts[0]);
constexpr int MAXT = 16;

struct shared {
    atomic_t go;
    atomic_t interned;
    atomic_t done;
    atomic_t bad_decisions;
    atomic_t errors;
    u32 sids[MAXT][NTEXTS];
    struct completion finished;
    int nthreads;
};

int intern_thread(void *arg)
{
    auto *sh = (shared *)arg;
    int me = atomic_inc_return(&sh->go) - 1;
    while (atomic_read(&sh->go) < sh->nthreads)
        cpu_relax();
    u32 u = 0, tmp = 0;
    for (int round = 0; round < 40; round++)
        for (int k = 0; k < NTEXTS; k++) {
            // All in one order first, so that the CPUs meet on each new context.
            int i = round ? (k + me * 7) % NTEXTS : k;
            u32 sid = sid_of(texts[i]);
            if (!sid)
                atomic_inc(&sh->errors);
            if (round == 0)
                sh->sids[me][i] = sid;
            else if (sh->sids[me][i] != sid)
                atomic_inc(&sh->errors);
            if (round == 0 && k == NTEXTS - 1)
                atomic_inc(&sh->interned);
            if (!u)
                u = sid_of("user_u:user_r:user_t");
            if (!tmp)
                tmp = sid_of("user_u:object_r:tmp_t");
            // The boolean picks one branch: write or execute, never both
            // nor neither, whatever the commit running meanwhile.
            struct av_decision avd;
            security_compute_av_user(u, tmp, PC_FILE, &avd);
            u32 branch = avd.allowed & (PP_WRITE | PP_EXECUTE);
            if (!(avd.allowed & PP_READ) || (branch != PP_WRITE && branch != PP_EXECUTE))
                atomic_inc(&sh->bad_decisions);
        }
    if (atomic_inc_return(&sh->done) == sh->nthreads)
        complete(&sh->finished);
    return 0;
}

KTEST(setovra_ss, intern_and_decide_on_every_cpu)
{
    KASSERT(base_loaded(__kt));
    auto *sh = (shared *)kzalloc(sizeof(shared), GFP_KERNEL);
    KASSERT(sh);
    init_completion(&sh->finished);
    struct task_struct *tasks[MAXT];
    int n = locking_ktest::make_bound_per_cpu(tasks, MAXT, 2, [&](int, int cpu) {
        return kthread_create(intern_thread, sh, "ss_intern/%d", cpu);
    });
    KASSERT(n > 0);
    sh->nthreads = n;
    locking_ktest::wake_all(tasks, n);
    // Every CPU interns the same new contexts at once; then commits and
    // reloads run against the readers (while a reload converts, the live
    // table takes no new contexts, so those exist by then).
    while (atomic_read(&sh->interned) < n)
        schedule_timeout_uninterruptible(1);
    int values[2] = { 0, 1 };
    for (int i = 0; i < 60 && atomic_read(&sh->done) < n; i++) {
        values[0] = i & 1;
        KEXPECT_EQ(security_set_bools(2, values), 0);
        if (i % 20 == 10)
            KEXPECT_EQ(load_copy(setovra_kt_base, sizeof(setovra_kt_base)), 0);
    }
    wait_for_completion(&sh->finished);
    KEXPECT_EQ(atomic_read(&sh->errors), 0);
    KEXPECT_EQ(atomic_read(&sh->bad_decisions), 0);
    // One context, one SID, on every CPU.
    for (int i = 0; i < NTEXTS; i++) {
        for (int t = 1; t < n; t++)
            KEXPECT_EQ(sh->sids[t][i], sh->sids[0][i], "%s", texts[i]);
        for (int j = 0; j < i; j++)
            KEXPECT(sh->sids[0][i] != sh->sids[0][j], "%s %s", texts[i], texts[j]);
    }
    kfree(sh);
}

// The SID table alone, without the policy lock (whose reader side admits
// one task at a time here): CPUs interning the same new contexts at once
// must agree on one SID each, through the rescan under the table's lock.
constexpr int NCTX = 64;

struct table_shared {
    struct sidtab s;
    atomic_t go;
    atomic_t done;
    atomic_t errors;
    int nthreads;
    u32 sids[MAXT][NCTX];
    struct completion finished;
};

int table_thread(void *arg)
{
    auto *sh = (table_shared *)arg;
    int me = atomic_inc_return(&sh->go) - 1;
    while (atomic_read(&sh->go) < sh->nthreads)
        cpu_relax();
    for (int i = 0; i < NCTX; i++) {
        struct context c;
        context_init(&c);
        c.user = 1;
        c.role = 1;
        c.type = (u32)i + 1;
        if (sidtab_context_to_sid(&sh->s, &c, &sh->sids[me][i]))
            atomic_inc(&sh->errors);
    }
    if (atomic_inc_return(&sh->done) == sh->nthreads)
        complete(&sh->finished);
    return 0;
}

KTEST(setovra_ss, sid_table_on_every_cpu)
{
    auto *sh = (table_shared *)kzalloc(sizeof(table_shared), GFP_KERNEL);
    KASSERT(sh);
    KASSERT(sidtab_init(&sh->s) == 0);
    init_completion(&sh->finished);
    struct task_struct *tasks[MAXT];
    int n = locking_ktest::make_bound_per_cpu(tasks, MAXT, 2, [&](int, int cpu) {
        return kthread_create(table_thread, sh, "ss_sidtab/%d", cpu);
    });
    KASSERT(n > 0);
    sh->nthreads = n;
    locking_ktest::wake_all(tasks, n);
    wait_for_completion(&sh->finished);
    KEXPECT_EQ(atomic_read(&sh->errors), 0);
    KEXPECT_EQ(sh->s.nel, (u32)NCTX);
    for (int i = 0; i < NCTX; i++)
        for (int t = 1; t < n; t++)
            KEXPECT_EQ(sh->sids[t][i], sh->sids[0][i], "context %d", i);
    sidtab_destroy(&sh->s);
    kfree(sh);
}

// A file system's labelling comes from one policy: a reload between the
// behaviour lookup and the genfs one waits until both are done.
struct fs_use_race {
    struct task_struct *loader;
    atomic_t loaded;
    int rc;
} fs_race;

int fs_use_loader(void *)
{
    fs_race.rc = load_copy(setovra_kt_fs_use_added, sizeof(setovra_kt_fs_use_added));
    atomic_set(&fs_race.loaded, 1);
    return 0;
}

void reload_in_the_window(const char *)
{
    fs_race.loader = kthread_run(fs_use_loader, nullptr, "ss_fs_use_load");
    if (IS_ERR(fs_race.loader))
        return;
    locking_ktest::wait_until_blocked_on_or_done(fs_race.loader, &policy_rwlock.lock, &fs_race.loaded);
}

KTEST(setovra_ss, fs_use_under_one_policy)
{
    KASSERT(base_loaded(__kt));
    unsigned short behavior = 0;
    u32 sid = 0;
    atomic_set(&fs_race.loaded, 0);
    fs_race.loader = nullptr;
    fs_use_missed_pause.fn = reload_in_the_window;
    WRITE_ONCE(fs_use_missed_pause.task, current);
    KEXPECT_EQ(setovra_fs_use_of("addfs", &behavior, &sid), 0);
    KASSERT(!READ_ONCE(fs_use_missed_pause.task) && !IS_ERR_OR_NULL(fs_race.loader));
    // The base policy's answer: it knows no such file system.
    KEXPECT_EQ(behavior, SETOVRA_FS_USE_NONE);
    KEXPECT_EQ(sid, (u32)SETOVRA_SID_UNLABELED);
    while (!atomic_read(&fs_race.loaded))
        schedule_timeout_uninterruptible(1);
    KEXPECT_EQ(fs_race.rc, 0);
    KEXPECT_EQ(setovra_fs_use_of("addfs", &behavior, &sid), 0);
    KEXPECT_EQ(behavior, 1);
    KEXPECT_EQ(sid, sid_of("system_u:object_r:bin_t"));
    KEXPECT_EQ(load_copy(setovra_kt_base, sizeof(setovra_kt_base)), 0);
}

} // namespace
