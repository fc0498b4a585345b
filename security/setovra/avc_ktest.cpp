// In-kernel tests of the type-enforcement module's hook side in a boot
// that chose it: start-up, the access vector cache's decisions, records,
// permissive grants, resets, statistics and reclaim (also with readers on
// every CPU), booleans and reloads seen through the cache, and the /proc
// attribute hooks.
#include <tovra/ktest.h>
#include <tovra/ktest_audit.h>
#include <tovra/ktest_threads.h>
#include <tovra/common_audit.h>
#include <tovra/completion.h>
#include <tovra/cred.h>
#include <tovra/errno.h>
#include <tovra/kernel.h>
#include <tovra/fs.h>
#include <tovra/fs_file.h>
#include <tovra/fs_iops.h>
#include <tovra/rculist.h>
#include <tovra/security.h>
#include <tovra/ptrace.h>
#include <tovra/sched/signal.h>
#include <tovra/setovra.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <uapi/tovra/fcntl.h>
#include "include/avc.h"
#include "include/objsec.h"
#include "hooks_ktest.h"

namespace {

using namespace setovra_ktest;

struct sids {
    u32 kernel, user, perm, other, bin, etc, secret;
    bool ok() const { return kernel && user && perm && other && bin && etc && secret; }
};

sids the_sids()
{
    return { sid_of("system_u:system_r:kernel_t"), sid_of("system_u:system_r:user_t"),
             sid_of("system_u:system_r:perm_t"),   sid_of("system_u:system_r:other_t"),
             sid_of("system_u:object_r:bin_t"),    sid_of("system_u:object_r:etc_t"),
             sid_of("system_u:object_r:secret_t") };
}

struct avc_cache_stats stats_sum()
{
    struct avc_cache_stats s{};
    int cpu;
    for_each_possible_cpu(cpu) {
        struct avc_cache_stats c = avc_cpu_stats(cpu);
        s.lookups += c.lookups;
        s.misses += c.misses;
        s.allocations += c.allocations;
        s.reclaims += c.reclaims;
        s.frees += c.frees;
    }
    return s;
}

// Whether the key has a node in its chain (the test walks the table).
bool cached(u32 ssid, u32 tsid, u16 tclass)
{
    bool found = false;
    rcu_read_lock();
    for (auto &head : avc_cache.slots) {
        struct avc_node *node;
        hlist_for_each_entry_rcu(node, &head, list)
            if (node->ae.ssid == ssid && node->ae.tsid == tsid && node->ae.tclass == tclass)
                found = true;
    }
    rcu_read_unlock();
    return found;
}

int chained_nodes()
{
    int n = 0;
    rcu_read_lock();
    for (auto &head : avc_cache.slots) {
        struct avc_node *node;
        hlist_for_each_entry_rcu(node, &head, list)
            n++;
    }
    rcu_read_unlock();
    return n;
}

KTEST(setovra_hooks, chosen_at_boot)
{
    KEXPECT_EQ(setovra_is_enabled(), 1);
    KEXPECT_EQ(security_ismaclabel("setovra"), 1);
    KEXPECT_EQ(security_ismaclabel("tessik"), 0);
    // Every credential descends from the start-up task's record.
    auto *tsec = static_cast<struct task_security_struct *>(current_cred()->security);
    KASSERT(tsec);
    KEXPECT_EQ(tsec->sid, (u32)SETOVRA_SID_KERNEL);
    KEXPECT_EQ(current_sid(), (u32)SETOVRA_SID_KERNEL);
    KASSERT(policy_loaded(__kt));
    char *text;
    u32 len;
    KASSERT(security_secid_to_secctx(current_sid(), &text, &len) == 0);
    KEXPECT(!strcmp(text, "system_u:system_r:kernel_t"), "%s", text);
    security_release_secctx(text, len);
}

// The numbers "enforcing=" and "checkreqprot=" take: any base by prefix;
// what is not a number, or does not fit, leaves the switch as it was.
KTEST(setovra_hooks, boot_switch_values)
{
    const struct {
        const char *text;
        int value;
    } cases[] = {
        { "1", 1 }, { "0", 0 }, { "7", 1 }, { "0x10", 1 }, { "0x0", 0 }, { "010", 1 }, { "00", 0 },
        { "4294967295", 1 }, { "4294967296", -EINVAL }, { "18446744073709551616", -EINVAL },
        { "", -EINVAL }, { "on", -EINVAL }, { "1x", -EINVAL }, { "-1", -EINVAL },
    };
    for (const auto &c : cases)
        KEXPECT_EQ(setovra_boot_switch(c.text), c.value, "\"%s\"", c.text);
}

// One check twice in a row: its results and the records each leaves.
struct check_case {
    const char *what;
    int enforcing;
    u32 sids::*src;
    u32 sids::*tgt;
    u32 perm;
    unsigned flags;       // AVC_STRICT: the no-audit check
    int rc1, rc2;
    int records1, records2;
    const char *text;     // in every record
};

const check_case check_cases[] = {
    { "permissive denial", 0, &sids::user, &sids::bin, FILE__WRITE, 0, 0, 0, 1, 0,
      "avc:  denied  { write } for  pid=" },
    { "enforcing denial", 1, &sids::user, &sids::bin, FILE__WRITE, 0, -EACCES, -EACCES, 1, 1,
      "avc:  denied  { write } for  pid=" },
    { "permissive type while enforcing", 1, &sids::perm, &sids::bin, FILE__WRITE, 0, 0, 0, 1, 0,
      "scontext=system_u:system_r:perm_t tcontext=system_u:object_r:bin_t tclass=file" },
    { "not audited", 1, &sids::user, &sids::secret, FILE__WRITE, 0, -EACCES, -EACCES, 0, 0, "avc:" },
    { "audited when allowed", 1, &sids::user, &sids::etc, FILE__READ, 0, 0, 0, 1, 1,
      "avc:  granted  { read } for  pid=" },
    { "allowed, silent", 1, &sids::user, &sids::etc, FILE__WRITE, 0, 0, 0, 0, 0, "avc:" },
    { "two denied, one allowed", 1, &sids::other, &sids::bin, FILE__READ | FILE__WRITE | FILE__GETATTR,
      0, -EACCES, -EACCES, 1, 1, "{ write getattr } for" },
    { "strict while permissive", 0, &sids::user, &sids::bin, FILE__WRITE, AVC_STRICT, -EACCES, -EACCES,
      0, 0, "avc:" },
};

KTEST(setovra_hooks, avc_decisions_and_records)
{
    KASSERT(policy_loaded(__kt));
    sids s = the_sids();
    KASSERT(s.ok());
    for (const check_case &c : check_cases) {
        mode_guard mode(c.enforcing);
        audit_collect records;
        u32 ssid = s.*c.src, tsid = s.*c.tgt;
        int rc[2], n[2];
        for (int i = 0; i < 2; i++) {
            struct av_decision avd;
            rc[i] = c.flags ? avc_has_perm_noaudit(ssid, tsid, SECCLASS_FILE, c.perm, c.flags, &avd)
                            : avc_has_perm(ssid, tsid, SECCLASS_FILE, c.perm, nullptr);
            n[i] = records.count(AUREC_TSM_AUDIT, c.text);
        }
        KEXPECT_EQ(rc[0], c.rc1, "%s", c.what);
        KEXPECT_EQ(rc[1], c.rc2, "%s", c.what);
        KEXPECT_EQ(n[0], c.records1, "%s", c.what);
        KEXPECT_EQ(n[1] - n[0], c.records2, "%s", c.what);
        KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, "avc:"), n[1], "%s: other records", c.what);
    }
}

KTEST(setovra_hooks, avc_record_fields)
{
    KASSERT(policy_loaded(__kt));
    sids s = the_sids();
    KASSERT(s.ok());
    audit_collect records;
    // Bits without a name follow the named ones.
    KEXPECT_EQ(slow_avc_audit(s.user, s.bin, SECCLASS_FD, 0x31, 0x31, 0x31, nullptr, 0), 0);
    KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, "avc:  denied  { use 0x30 } for  pid="), 1);
    KEXPECT_EQ(records.count(AUREC_TSM_AUDIT,
                             "scontext=system_u:system_r:user_t tcontext=system_u:object_r:bin_t tclass=fd"), 1);
    KEXPECT_EQ(slow_avc_audit(s.user, s.bin, SECCLASS_FILE, 2, 0, 0, nullptr, 0), 0);
    KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, "avc:  granted  null for "), 1);
    // A lock-free walk's inode audit is left to the blocking retry.
    struct common_audit_data ad;
    memset(&ad, 0, sizeof(ad));
    ad.type = TSM_AUDIT_DATA_INODE;
    KEXPECT_EQ(slow_avc_audit(s.user, s.bin, SECCLASS_FILE, 4, 4, 4, &ad, MAY_NOT_BLOCK_AUDIT), -ECHILD);
    KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, "avc:"), 2);
}

int callback_result;
int callback_calls;
// When set, the callback makes this check in the middle of the reset, as
// a check still finishing under the old policy would.
u32 callback_check_ssid, callback_check_tsid;
int test_callback(u32 event)
{
    if (event == AVC_CALLBACK_RESET)
        WRITE_ONCE(callback_calls, callback_calls + 1);
    if (callback_check_ssid)
        (void)avc_has_perm(callback_check_ssid, callback_check_tsid, SECCLASS_FILE, FILE__READ, nullptr);
    return callback_result;
}

struct reset_run {
    u32 seqno;
    int rc;
    atomic_t done;
};

int reset_thread(void *p)
{
    auto *r = static_cast<reset_run *>(p);
    r->rc = avc_ss_reset(r->seqno);
    atomic_set(&r->done, 1);
    return wait_for_stop();
}

struct pinned {
    pinned() { migrate_disable(); }
    ~pinned() { migrate_enable(); }
    pinned(const pinned &) = delete;
    pinned &operator=(const pinned &) = delete;
};

KTEST(setovra_hooks, avc_reset_sequence_and_callbacks)
{
    KASSERT(policy_loaded(__kt));
    sids s = the_sids();
    KASSERT(s.ok());
    mode_guard mode(1);
    // Registered first, so it runs before the label caches' callbacks.
    static bool registered;
    if (!registered) {
        KASSERT(avc_add_callback(test_callback, AVC_CALLBACK_RESET) == 0);
        registered = true;
    }
    u32 seq = avc_policy_seqno();
    KEXPECT_EQ(seq, latest_granting);
    KEXPECT_EQ(avc_has_perm(s.user, s.bin, SECCLASS_FILE, FILE__READ, nullptr), 0);
    KEXPECT(cached(s.user, s.bin, SECCLASS_FILE));
    // A lower number flushes and keeps the newest one. The reset runs in a
    // thread that preempts this reader: the reader keeps the flushed nodes
    // it found, nothing is freed before its section ends, and the reset
    // does not return before then.
    rcu_barrier();
    {
        pinned here;
        reset_run run = { seq ? seq - 1 : 0, -1, ATOMIC_INIT(0) };
        struct task_struct *t = locking_ktest::make_fifo_thread(reset_thread, &run, 10, "ktest-avc-reset");
        KASSERT(!IS_ERR(t));
        rcu_read_lock();
        struct avc_node *seen = nullptr, *node;
        for (auto &head : avc_cache.slots)
            hlist_for_each_entry_rcu(node, &head, list)
                if (node->ae.ssid == s.user && node->ae.tsid == s.bin)
                    seen = node;
        unsigned frees = stats_sum().frees;
        int calls = READ_ONCE(callback_calls);
        wake_up_process(t);
        // The thread has run until it waits; the callback tells the
        // cache's nodes are unlinked.
        unsigned long end = jiffies + 30 * HZ;
        while (READ_ONCE(callback_calls) == calls && time_before(jiffies, end))
            cpu_relax();
        KEXPECT_EQ(READ_ONCE(callback_calls), calls + 1);
        KEXPECT(!cached(s.user, s.bin, SECCLASS_FILE));
        KEXPECT_EQ(stats_sum().frees, frees);
        KEXPECT(seen && seen->ae.ssid == s.user && seen->ae.avd.allowed & FILE__READ);
        KEXPECT_EQ(atomic_read(&run.done), 0, "the reset returned inside a reader's section");
        rcu_read_unlock();
        KEXPECT(sleep_until([&] { return atomic_read(&run.done) != 0; }, 30));
        kthread_stop(t);
        KEXPECT_EQ(run.rc, 0);
    }
    KEXPECT_EQ(avc_policy_seqno(), seq);
    // A decision older than the newest notice is used but not cached.
    KEXPECT_EQ(avc_ss_reset(seq + 5), 0);
    KEXPECT_EQ(avc_has_perm(s.user, s.bin, SECCLASS_FILE, FILE__READ, nullptr), 0);
    KEXPECT(!cached(s.user, s.bin, SECCLASS_FILE));
    // Nor is one made while the reset that makes it stale is still running.
    avc_cache.latest_notif = seq;
    callback_check_ssid = s.user;
    callback_check_tsid = s.bin;
    KEXPECT_EQ(avc_ss_reset(seq + 5), 0);
    callback_check_ssid = 0;
    KEXPECT(!cached(s.user, s.bin, SECCLASS_FILE));
    avc_cache.latest_notif = seq;
    // A callback's failure is the reset's result; the others still run.
    int calls = callback_calls;
    callback_result = -EIO;
    KEXPECT_EQ(avc_ss_reset(0), -EIO);
    callback_result = 0;
    KEXPECT_EQ(avc_ss_reset(0), 0);
    KEXPECT_EQ(callback_calls, calls + 2);
    // A reload and a boolean commit each flush the cache and raise the
    // sequence; the boolean's rule is seen at once, SIDs stay valid.
    KEXPECT_EQ(avc_has_perm(s.user, s.bin, SECCLASS_FILE, FILE__WRITE, nullptr), -EACCES);
    KEXPECT_EQ(load_copy(setovra_kt_hooks, sizeof(setovra_kt_hooks)), 0);
    KEXPECT(avc_policy_seqno() > seq);
    KEXPECT(!cached(s.user, s.bin, SECCLASS_FILE));
    KEXPECT_EQ(sid_of("system_u:system_r:user_t"), s.user);
    u32 seq2 = avc_policy_seqno();
    int on = 1;
    KEXPECT_EQ(security_set_bools(1, &on), 0);
    KEXPECT(avc_policy_seqno() > seq2);
    KEXPECT_EQ(avc_has_perm(s.user, s.bin, SECCLASS_FILE, FILE__WRITE, nullptr), 0);
    KEXPECT_EQ(callback_calls, calls + 4);
}

// Keys of distinct classes and targets: each a miss, then a hit.
constexpr int NKEYS_CLASSES = 40;

KTEST(setovra_hooks, avc_statistics_and_reclaim)
{
    KASSERT(policy_loaded(__kt));
    sids s = the_sids();
    KASSERT(s.ok());
    mode_guard mode(0);
    audit_collect records; // denials of the unnamed classes stay queued
    const u32 targets[] = { s.bin, s.etc, s.secret, s.kernel };
    constexpr int NKEYS = NKEYS_CLASSES * 4;
    auto each_key = [&](auto fn) {
        for (u16 c = 1; c <= NKEYS_CLASSES; c++)
            for (u32 t : targets)
                fn(c, t);
    };
    // With room for every node nothing is reclaimed and the second pass
    // only hits.
    avc_cache_threshold = 100000;
    struct avc_cache_stats before = stats_sum();
    each_key([&](u16 c, u32 t) { avc_has_perm(s.user, t, c, 1, nullptr); });
    struct avc_cache_stats mid = stats_sum();
    each_key([&](u16 c, u32 t) { avc_has_perm(s.user, t, c, 1, nullptr); });
    struct avc_cache_stats after = stats_sum();
    int present = 0;
    each_key([&](u16 c, u32 t) { present += cached(s.user, t, c); });
    KEXPECT_EQ(present, NKEYS);
    KEXPECT(mid.lookups - before.lookups >= (unsigned)NKEYS);
    KEXPECT(mid.misses - before.misses >= (unsigned)NKEYS);
    KEXPECT(mid.allocations - before.allocations >= (unsigned)NKEYS);
    KEXPECT(after.lookups - mid.lookups >= (unsigned)NKEYS);
    KEXPECT_EQ(after.reclaims, before.reclaims);
    char *page = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
    KASSERT(page);
    int len = avc_get_hash_stats(page);
    KEXPECT(len > 0 && len < (int)PAGE_SIZE);
    int entries = -1, used = -1, slots = -1, longest = -1;
    const char *e = strstr(page, "entries: "), *b = strstr(page, "buckets used: "), *l = strstr(page, "longest chain: ");
    KASSERT(e && b && l, "%s", page);
    entries = (int)simple_strtoul(e + 9, nullptr, 10);
    used = (int)simple_strtoul(b + 14, nullptr, 10);
    slots = (int)simple_strtoul(strchr(b, '/') + 1, nullptr, 10);
    longest = (int)simple_strtoul(l + 15, nullptr, 10);
    KEXPECT(entries >= NKEYS, "%s", page);
    KEXPECT_EQ(slots, AVC_CACHE_SLOTS);
    KEXPECT(used > 0 && used <= AVC_CACHE_SLOTS && longest >= 1 && used * longest >= entries, "%s", page);
    kfree(page);
    // With no room every allocation reclaims: at most the newest key stays.
    avc_ss_reset(0);
    avc_cache_threshold = 0;
    before = stats_sum();
    each_key([&](u16 c, u32 t) { avc_has_perm(s.user, t, c, 1, nullptr); });
    after = stats_sum();
    present = 0;
    each_key([&](u16 c, u32 t) { present += cached(s.user, t, c); });
    KEXPECT(present <= 1, "%d of the keys kept", present);
    KEXPECT(after.reclaims - before.reclaims >= (unsigned)NKEYS - 1);
    // Reclaimed nodes go back to the cache after a grace period.
    synchronize_rcu();
    rcu_barrier();
    KEXPECT(stats_sum().frees - before.frees >= (unsigned)NKEYS - 1);
}

// Readers on every CPU against resets and a threshold forcing reclaim: each
// answer is the policy's and the node count matches the chains.
struct smp_shared {
    sids s;
    atomic_t go, done, wrong;
    atomic_t resets;                    // begun
    int nthreads;
    bool stop;
    struct completion finished;
    unsigned lookups[16];
};

// Every miss takes the policy lock, and with the threshold at 2 every
// insert reclaims under the slot locks, so eight readers contend all the
// time: a loaded host that stalls a holder's virtual CPU stalls all of
// them (400 rounds each took up to 68 s). What the case is after is the
// rounds that ran while a reset began, and the slower the host, the more
// of its rounds meet one: a reader stops once enough of its own did.
constexpr int AVC_READER_ROUNDS = 400;
constexpr int AVC_READER_RESETS_MET = 20;

int reader_thread(void *arg)
{
    auto *sh = (smp_shared *)arg;
    int me = atomic_inc_return(&sh->go) - 1;
    while (atomic_read(&sh->go) < sh->nthreads)
        cpu_relax();
    int cpu = raw_smp_processor_id();
    unsigned before = avc_cpu_stats(cpu).lookups, mine = 0;
    const u32 tgts[] = { sh->s.bin, sh->s.etc, sh->s.secret };
    int met = 0;
    for (int round = 0; round < AVC_READER_ROUNDS && met < AVC_READER_RESETS_MET; round++) {
        int seq = atomic_read(&sh->resets);
        for (u32 t : tgts) {
            int want_read = 0, want_write = t == sh->s.etc ? 0 : -EACCES;
            if (avc_has_perm(sh->s.user, t, SECCLASS_FILE, FILE__READ, nullptr) != want_read)
                atomic_inc(&sh->wrong);
            if (avc_has_perm(sh->s.user, t, SECCLASS_FILE, FILE__WRITE, nullptr) != want_write)
                atomic_inc(&sh->wrong);
            mine += 2;
        }
        met += atomic_read(&sh->resets) != seq;
    }
    sh->lookups[me] = avc_cpu_stats(cpu).lookups - before >= mine;
    if (atomic_inc_return(&sh->done) == sh->nthreads)
        complete(&sh->finished);
    return 0;
}

KTEST(setovra_hooks, avc_on_every_cpu)
{
    KASSERT(policy_loaded(__kt));
    auto *sh = (smp_shared *)kzalloc(sizeof(smp_shared), GFP_KERNEL);
    KASSERT(sh);
    sh->s = the_sids();
    KASSERT(sh->s.ok());
    mode_guard mode(1);
    audit_collect records;
    avc_cache_threshold = 2;
    init_completion(&sh->finished);
    struct task_struct *tasks[16];
    int n = locking_ktest::make_bound_per_cpu(tasks, 16, 2, [&](int, int cpu) {
        return kthread_create(reader_thread, sh, "avc_reader/%d", cpu);
    });
    KASSERT(n > 0);
    sh->nthreads = n;
    locking_ktest::wake_all(tasks, n);
    while (atomic_read(&sh->done) < n) {
        atomic_inc(&sh->resets);
        avc_ss_reset(0);
        schedule_timeout_uninterruptible(1);
    }
    wait_for_completion(&sh->finished);
    KEXPECT_EQ(atomic_read(&sh->wrong), 0);
    for (int i = 0; i < n; i++)
        KEXPECT_EQ(sh->lookups[i], 1u, "thread %d's CPU counted fewer lookups", i);
    avc_cache_threshold = 100000;
    KEXPECT_EQ(atomic_read(&avc_cache.active_nodes), chained_nodes());
    kfree(sh);
}

int set_attr(const char *name, const char *value)
{
    char buf[128];
    size_t n = strlen(value);
    memcpy(buf, value, n + 1);
    return security_setprocattr(current, (char *)name, buf, n);
}

bool attr_is(const char *name, const char *want)
{
    char *text = nullptr;
    int len = security_getprocattr(current, (char *)name, &text);
    bool ok = want ? len == (int)strlen(want) + 1 || (len > 0 && !strncmp(text, want, strlen(want)))
                   : len == 0;
    if (ok && want)
        ok = !strcmp(text, want);
    kfree(text);
    return ok;
}

KTEST(setovra_hooks, proc_attributes)
{
    KASSERT(policy_loaded(__kt));
    mode_guard mode(1);
    cred_guard creds;
    audit_collect records;
    const char *user = "system_u:system_r:user_t";
    struct {
        const char *name, *value;
        int rc;
        const char *after;   // the attribute's text afterwards, null for none
    } steps[] = {
        { "exec", "system_u:system_r:user_t\n", 24, user },  // newline not counted
        { "exec", "system_u:system_r:nosuch_t", -EINVAL, user },  // not in the policy
        { "exec", "nouser:system_r:user_t", -EINVAL, user },
        { "exec", "\n", 1, nullptr },                          // a lone newline clears
        { "fscreate", "system_u:object_r:etc_t", 23, "system_u:object_r:etc_t" },
        { "fscreate", "x", 1, nullptr },                       // one character clears
        { "bogus", "system_u:system_r:user_t", -EINVAL, nullptr },
        { "current", "system_u:system_r:other_t", -EACCES, "system_u:system_r:kernel_t" },
        { "current", "system_u:system_r:user_t", 24, user },
        { "current", "system_u:system_r:bad_t", -EINVAL, user },
    };
    for (auto &st : steps) {
        KEXPECT_EQ(set_attr(st.name, st.value), st.rc, "%s=%s", st.name, st.value);
        if (strcmp(st.name, "bogus"))
            KEXPECT(attr_is(st.name, st.after), "%s after %s", st.name, st.value);
    }
    KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, "avc:  denied  { dyntransition }"), 1);
    KEXPECT(attr_is("prev", "system_u:system_r:kernel_t"));
    char *text;
    KEXPECT_EQ(security_getprocattr(current, (char *)"bogus", &text), -EINVAL);
}

KTEST(setovra_hooks, signals)
{
    KASSERT(policy_loaded(__kt));
    sids s = the_sids();
    KASSERT(s.ok());
    mode_guard mode(1);
    // On behalf of another subject (secid) to the current task.
    const struct {
        int sig;
        int rc;
        const char *perm;
    } cases[] = {
        { 0, 0, "signull" }, { 9, -EACCES, "sigkill" }, { 17, -EACCES, "sigchld" },
        { 19, -EACCES, "sigstop" }, { 15, -EACCES, "signal" }, { 10, -EACCES, "signal" },
    };
    for (auto &c : cases) {
        audit_collect records;
        char want[64];
        snprintf(want, sizeof(want), "avc:  denied  { %s } for  pid=", c.perm);
        KEXPECT_EQ(security_task_kill(current, nullptr, c.sig, s.user), c.rc, "signal %d", c.sig);
        KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, want), c.rc ? 1 : 0, "signal %d", c.sig);
        KEXPECT_EQ(security_task_kill(current, nullptr, c.sig, 0), 0, "signal %d from the kernel", c.sig);
    }
}

// The task hooks that only check, from user_t on itself (the policy gives
// user_t none of these), each with its permission's record.
KTEST(setovra_hooks, task_checks)
{
    KASSERT(policy_loaded(__kt));
    sids s = the_sids();
    KASSERT(s.ok());
    mode_guard mode(1);
    struct task_struct *me = current;
    struct rlimit lim = me->signal->rlim[RLIMIT_NOFILE];
    struct rlimit same = lim, lower = { lim.rlim_cur, lim.rlim_max - 1 };
    const struct {
        const char *perm, *tclass;
        int (*call)(struct task_struct *, struct rlimit *);
        int rc;
    } cases[] = {
        { "setsched", "process", [](struct task_struct *p, struct rlimit *) { return security_task_setnice(p, 0); }, -EACCES },
        { "setsched", "process", [](struct task_struct *p, struct rlimit *) { return security_task_setioprio(p, 0); }, -EACCES },
        { "setsched", "process", [](struct task_struct *p, struct rlimit *) { return security_task_setscheduler(p); }, -EACCES },
        { "setsched", "process", [](struct task_struct *p, struct rlimit *) { return security_task_movememory(p); }, -EACCES },
        { "getsched", "process", [](struct task_struct *p, struct rlimit *) { return security_task_getscheduler(p); }, -EACCES },
        { "getsched", "process", [](struct task_struct *p, struct rlimit *) { return security_task_getioprio(p); }, -EACCES },
        { "setpgid", "process", [](struct task_struct *p, struct rlimit *) { return security_task_setpgid(p, 0); }, -EACCES },
        { "getpgid", "process", [](struct task_struct *p, struct rlimit *) { return security_task_getpgid(p); }, -EACCES },
        { "getsession", "process", [](struct task_struct *p, struct rlimit *) { return security_task_getsid(p); }, -EACCES },
        { "ptrace", "process", [](struct task_struct *p, struct rlimit *) { return security_ptrace_access_check(p, 2); }, -EACCES },
        { "read", "file", [](struct task_struct *p, struct rlimit *) { return security_ptrace_access_check(p, PTRACE_MODE_READ); }, -EACCES },
        { "setrlimit", "process", [](struct task_struct *p, struct rlimit *r) { return security_task_setrlimit(p, RLIMIT_NOFILE, r); }, -EACCES },
        { "setrlimit", "process", [](struct task_struct *p, struct rlimit *r) { return security_task_setrlimit(p, RLIMIT_NOFILE, r + 1); }, 0 },
    };
    struct rlimit lims[2] = { lower, same };
    for (auto &c : cases) {
        audit_collect records;
        char want[96];
        snprintf(want, sizeof(want), "avc:  denied  { %s } for  pid=", c.perm);
        int rc;
        {
            as_domain as(s.user);
            rc = c.call(me, lims);
        }
        KEXPECT_EQ(rc, c.rc, "%s", c.perm);
        KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, want), c.rc ? 1 : 0, "%s", c.perm);
        snprintf(want, sizeof(want), "tcontext=system_u:system_r:user_t tclass=%s", c.tclass);
        KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, want), c.rc ? 1 : 0, "%s", c.perm);
        KEXPECT_EQ(c.call(me, lims), 0, "%s as the kernel", c.perm);
    }
}

KTEST(setovra_hooks, file_opens)
{
    KASSERT(policy_loaded(__kt));
    sids s = the_sids();
    KASSERT(s.ok());
    const char *path = "/setovra-file";
    KASSERT(open_close(path, O_CREAT | O_RDWR) == 0);
    struct {
        u32 sids::*domain;
        int enforcing, flags, rc, records;
    } cases[] = {
        { &sids::user, 1, O_RDONLY, 0, 0 },
        { &sids::user, 1, O_WRONLY, -EACCES, 1 },
        { &sids::user, 1, O_RDWR, -EACCES, 1 },
        { &sids::user, 0, O_WRONLY, 0, 1 },
        { &sids::perm, 1, O_WRONLY, 0, 1 },
        { &sids::other, 1, O_RDONLY, -EACCES, 1 },
        { &sids::kernel, 1, O_RDWR, 0, 0 },
    };
    for (auto &c : cases) {
        mode_guard mode(c.enforcing);
        audit_collect records;
        int rc;
        {
            as_domain as(s.*c.domain);
            rc = open_close(path, c.flags);
        }
        KEXPECT_EQ(rc, c.rc, "flags %d enforcing %d", c.flags, c.enforcing);
        KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, "tcontext=system_u:object_r:unlabeled_t tclass=file"),
                   c.records, "flags %d enforcing %d", c.flags, c.enforcing);
        KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, " for  pid="), c.records);
        KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, "avc:  denied  { write } for  pid="),
                   c.records && c.flags != O_RDONLY ? 1 : 0);
    }
    // A file opened before a reload is checked again on its next write.
    mode_guard mode(1);
    struct file *f;
    {
        as_domain as(s.user);
        f = filp_open(path, O_RDONLY, 0);
    }
    KASSERT(!IS_ERR(f));
    auto *fsec = static_cast<struct file_security_struct *>(f->f_security);
    KEXPECT_EQ(fsec->sid, s.user);
    KEXPECT_EQ(fsec->pseqno, avc_policy_seqno());
    {
        as_domain as(s.user);
        KEXPECT_EQ(security_file_permission(f, MAY_READ), 0);
        KEXPECT_EQ(load_copy(setovra_kt_hooks, sizeof(setovra_kt_hooks)), 0);
        KEXPECT_EQ(security_file_permission(f, MAY_READ), 0);
        audit_collect records;
        KEXPECT_EQ(security_file_permission(f, MAY_WRITE), -EACCES);
        KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, "avc:  denied  { write } for  pid="), 1);
    }
    // The walk's own check: a lock-free walk leaves the record to its
    // blocking retry; an access() query is recorded only when the policy
    // audits audit_access (the policy does not name it: never).
    {
        as_domain as(s.user);
        audit_collect records;
        struct inode *inode = file_inode(f);
        KEXPECT_EQ(security_inode_permission(inode, MAY_WRITE | MAY_NOT_BLOCK), -ECHILD);
        KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, "avc:"), 0);
        KEXPECT_EQ(security_inode_permission(inode, MAY_WRITE | MAY_ACCESS), -EACCES);
        KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, "avc:"), 0);
        KEXPECT_EQ(security_inode_permission(inode, MAY_WRITE), -EACCES);
        KEXPECT_EQ(security_inode_permission(inode, MAY_READ | MAY_NOT_BLOCK), 0);
        KEXPECT_EQ(records.count(AUREC_TSM_AUDIT, "avc:  denied  { write } for  pid="), 1);
    }
    // Another domain using the descriptor needs fd/use first (allowed: the
    // policy does not name fd), then its own permission.
    {
        as_domain as(s.other);
        KEXPECT_EQ(security_file_permission(f, MAY_READ), -EACCES);
    }
    filp_close(f, nullptr);
}

} // namespace
