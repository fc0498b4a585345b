// The type-enforcement security server on the host: the policy builder's
// images loaded and queried (decisions, labels, texts, booleans, reloads
// with SID conversion, the status page, the labelling queries), and the
// loader fed malformed, truncated and mutated images: each refused with
// -EINVAL (-EEXIST for a name or key given twice), nothing leaked, the
// running policy unchanged.
#include <gtest/gtest.h>
#include "host_doubles.h"
#include "host_log.h"
#include "services.h"
#include "mls.h"
#include <tovra/audit.h>
#include <tovra/dcache.h>
#include <tovra/kernel.h>
#include <tovra/mm.h>
#include <tovra/slab.h>
#include <tovra/vmalloc.h>
#include "policy_mutate.h"
#include <stdarg.h>
#include <stdio.h>
#include <string>
#include <vector>

// ---- the cache and hook side, as the server sees it
extern "C" {
int setovra_enforcing;
const struct security_class_mapping secclass_map[] = {
    { "file", { "read", "write", "getattr", "execute", "entrypoint", "lock", nullptr } },
    { "process", { "transition", "dyntransition", "signal", "fork", nullptr } },
    { "dir", { "read", "write", "getattr", "execute", "search", "add_name", nullptr } },
    { "tcp_socket", { "create", "bind", "connect", nullptr } },
    { "blk_file", { "read", nullptr } },
    { nullptr, {} },
};
static int avc_resets;
static u32 avc_last_seqno;
int avc_ss_reset(u32 seqno)
{
    avc_resets++;
    avc_last_seqno = seqno;
    return 0;
}
void stvnl_notify_policyload(u32) {}
void setovra_complete_init(void) {}
// The cache's strict answer, decided by the server each time.
int avc_has_perm_noaudit(u32 ssid, u32 tsid, u16 tclass, u32 requested, unsigned,
                         struct av_decision *avd)
{
    security_compute_av(ssid, tsid, tclass, avd);
    return (avd->allowed & requested) == requested ? 0 : -EACCES;
}
}
// The policy read-out buffer: mappable in the kernel, plain memory here.
extern "C" void *vmalloc_user(unsigned long size) { return vzalloc(size); }
static int net_bumps;
void setovra_net_generation_bump(void) { net_bumps++; }

// Audit records: one string each.
static std::vector<std::string> audit_records;
static std::string building;
static char the_buffer;
extern "C" struct audit_buffer *audit_log_start(struct audit_context *, gfp_t, int type)
{
    building = "type=" + std::to_string(type) + " ";
    return (struct audit_buffer *)&the_buffer;
}
extern "C" void audit_log_format(struct audit_buffer *ab, const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    building += buf;
}
extern "C" void audit_log_end(struct audit_buffer *) { audit_records.push_back(building); }
extern "C" void audit_log(struct audit_context *, gfp_t, int type, const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    audit_records.push_back("type=" + std::to_string(type) + " " + buf);
}

namespace {

enum kclass : u16 { K_FILE = 1, K_PROCESS, K_DIR, K_TCP, K_BLK };
// Kernel permission bits of the double's vocabulary.
constexpr u32 FP_READ = 1, FP_WRITE = 2, FP_GETATTR = 4, FP_EXECUTE = 8, FP_ENTRYPOINT = 16, FP_LOCK = 32;
constexpr u32 P_TRANSITION = 1, P_SIGNAL = 4;

std::vector<char> policy(const char *name)
{
    std::string path = std::string(SETOVRA_POLICY_DIR) + "/" + name + ".bin";
    std::vector<char> data;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return data;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        data.insert(data.end(), buf, buf + n);
    fclose(f);
    return data;
}

int heap_in_use() { return host_live_allocs; }

void server_reset()
{
    if (ss_initialized) {
        policydb_destroy(&policydb);
        sidtab_destroy(&sidtab);
        kfree(current_mapping);
        avtab_cache_destroy();
    }
    current_mapping = nullptr;
    current_mapping_size = 0;
    ss_initialized = 0;
    latest_granting = 0;
    setovra_enforcing = 0;
    host_alloc_fail_countdown = -1;
}

int load(const char *name)
{
    std::vector<char> p = policy(name);
    if (p.empty())
        return -1000;
    return security_load_policy(p.data(), p.size());
}

u32 sid_of(const char *text)
{
    u32 sid = 0;
    int rc = security_context_to_sid(text, (u32)strlen(text), &sid, GFP_KERNEL);
    EXPECT_EQ(rc, 0) << text;
    return sid;
}

std::string text_of(u32 sid, bool force = false)
{
    char *s = nullptr;
    u32 len = 0;
    int rc = force ? security_sid_to_context_force(sid, &s, &len) : security_sid_to_context(sid, &s, &len);
    if (rc)
        return "error " + std::to_string(rc);
    std::string r(s);
    kfree(s);
    return r;
}

av_decision decide(const char *s, const char *t, u16 kclass)
{
    av_decision avd;
    security_compute_av(sid_of(s), sid_of(t), kclass, &avd);
    return avd;
}

class SetovraServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        server_reset();
        audit_records.clear();
    }
    void TearDown() override { server_reset(); }
};

// What must hold of the running base policy after a refused load.
void expect_base_running(u32 seqno)
{
    EXPECT_EQ(latest_granting, seqno);
    av_decision avd = decide("user_u:user_r:user_t", "system_u:object_r:bin_t", K_FILE);
    EXPECT_EQ(avd.allowed, FP_READ | FP_EXECUTE);
    // The SID table still grows.
    EXPECT_EQ(sidtab.shutdown, 0);
    static int n;
    const char *fresh[] = { "system_u:object_r:secret_t", "system_u:object_r:tmp_t", "user_u:object_r:tmp_t",
                            "system_u:object_r:bin_t", "user_u:object_r:secret_t", "system_u:user_r:bounded_t" };
    u32 sid = 0;
    const char *t = fresh[n++ % 6];
    EXPECT_EQ(security_context_to_sid(t, (u32)strlen(t), &sid, GFP_KERNEL), 0);
    EXPECT_NE(sid, 0u);
}

// ---------------------------------------------------------------- bitmaps

std::vector<char> words(std::initializer_list<u32> w, std::initializer_list<u64> maps = {})
{
    std::vector<char> v;
    for (u32 x : w)
        v.insert(v.end(), (char *)&x, (char *)&x + 4);
    for (u64 m : maps)
        v.insert(v.end(), (char *)&m, (char *)&m + 8);
    return v;
}

TEST(SetovraEbitmap, ReadEdgeCases)
{
    struct bytes_case {
        std::vector<char> data;
        int rc;
        u32 left;          // bytes left unread after a success
        std::vector<u32> bits;
    };
    auto entry = [](u32 start, u64 map) {
        std::vector<char> v = words({ start });
        v.insert(v.end(), (char *)&map, (char *)&map + 8);
        return v;
    };
    auto cat = [](std::vector<char> a, const std::vector<char> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    std::vector<bytes_case> cases = {
        // Rounded high bit 0 with a count: empty, entries left unread.
        { cat(words({ 64, 0, 1 }), entry(0, 1)), 0, 12, {} },
        // Start bit 64 after 0 lands in the same node (words 2 and 3).
        { cat(cat(words({ 64, 192, 2 }), entry(0, 1)), entry(64, 1ull << 33)), 0, 0, { 0, 97 } },
        // A second entry starting at 0 after 64 comes after it.
        { cat(cat(words({ 64, 192, 2 }), entry(64, 1)), entry(0, 1)), -EINVAL, 0, {} },
        { cat(words({ 32, 64, 1 }), entry(0, 1)), -EINVAL, 0, {} },
        { cat(words({ 64, 64, 1 }), entry(32, 1)), -EINVAL, 0, {} },
        { cat(words({ 64, 64, 1 }), entry(192, 1)), -EINVAL, 0, {} },
        { words({ 64, 64, 2 }), -EINVAL, 0, {} },
        { words({ 64, 64 }), -EINVAL, 0, {} },
        // A high bit whose rounding would wrap.
        { cat(words({ 64, 0xffffffffu, 1 }), entry(0, 1)), -EINVAL, 0, {} },
        { cat(words({ 64, 400, 1 }), entry(320, 0x8000000000000001ull)), 0, 0, { 320, 383 } },
    };
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(i);
        int before = heap_in_use();
        policy_file fp = { cases[i].data.data(), cases[i].data.size() };
        ebitmap e;
        EXPECT_EQ(ebitmap_read(&e, &fp), cases[i].rc);
        std::vector<u32> bits;
        ebitmap_for_each(&e, [&](u32 b) { bits.push_back(b); return 0; });
        EXPECT_EQ(bits, cases[i].bits);
        if (!cases[i].rc) {
            EXPECT_EQ(fp.len, cases[i].left);
        }
        ebitmap_destroy(&e);
        EXPECT_EQ(heap_in_use(), before);
    }
}

TEST(SetovraEbitmap, SetClearContainsWrite)
{
    ebitmap a, b;
    ebitmap_init(&a);
    ebitmap_init(&b);
    ASSERT_EQ(ebitmap_set_bit(&a, 500, 1), 0);
    ASSERT_EQ(ebitmap_set_bit(&a, 3, 1), 0);
    EXPECT_EQ(a.highbit, 576u);
    EXPECT_EQ(ebitmap_get_bit(&a, 500), 1);
    EXPECT_EQ(ebitmap_get_bit(&a, 499), 0);
    ASSERT_EQ(ebitmap_set_bit(&a, 500, 0), 0);
    EXPECT_EQ(a.highbit, 192u);   // the emptied last node went
    ASSERT_EQ(ebitmap_set_bit(&b, 10, 1), 0);
    ASSERT_EQ(ebitmap_set_bit(&a, 10, 1), 0);
    EXPECT_EQ(ebitmap_contains(&a, &b, 10), 1);
    ASSERT_EQ(ebitmap_set_bit(&b, 11, 1), 0);
    EXPECT_EQ(ebitmap_contains(&a, &b, 10), 0);
    ASSERT_EQ(ebitmap_set_bit(&a, 11, 1), 0);
    EXPECT_EQ(ebitmap_contains(&a, &b, 0), 1);
    ebitmap c;
    ASSERT_EQ(ebitmap_cpy(&c, &a), 0);
    EXPECT_EQ(ebitmap_cmp(&c, &a), 1);
    // Written and read back: the same set.
    char buf[128];
    policy_file fp = { buf, sizeof(buf) };
    ASSERT_EQ(ebitmap_write(&c, &fp), 0);
    policy_file rp = { buf, sizeof(buf) - fp.len };
    ebitmap d;
    ASSERT_EQ(ebitmap_read(&d, &rp), 0);
    EXPECT_EQ(ebitmap_cmp(&c, &d), 1);
    // Its only bit cleared, a bitmap writes [64, 0, 0].
    ebitmap e;
    ebitmap_init(&e);
    ASSERT_EQ(ebitmap_set_bit(&e, 7, 1), 0);
    ASSERT_EQ(ebitmap_set_bit(&e, 7, 0), 0);
    fp = { buf, sizeof(buf) };
    ASSERT_EQ(ebitmap_write(&e, &fp), 0);
    EXPECT_EQ(sizeof(buf) - fp.len, 12u);
    EXPECT_EQ(memcmp(buf, words({ 64, 0, 0 }).data(), 12), 0);
    for (ebitmap *x : { &a, &b, &c, &d, &e })
        ebitmap_destroy(x);
}

// ---------------------------------------------------------------- SID table

TEST(SetovraSidtab, InternSearchShutdown)
{
    struct sidtab s;
    ASSERT_EQ(sidtab_init(&s), 0);
    context unl, c1, c2;
    context_init(&unl);
    unl.user = unl.role = unl.type = 1;
    ASSERT_EQ(sidtab_insert(&s, SETOVRA_SID_UNLABELED, &unl), 0);
    EXPECT_EQ(sidtab_insert(&s, SETOVRA_SID_UNLABELED, &unl), -EEXIST);
    context_init(&c1);
    c1.user = 2;
    c1.role = 3;
    c1.type = 4;
    u32 sid1, sid2, again;
    ASSERT_EQ(sidtab_context_to_sid(&s, &c1, &sid1), 0);
    EXPECT_EQ(sid1, 28u);   // never the number of an initial SID
    ASSERT_EQ(sidtab_context_to_sid(&s, &c1, &again), 0);
    EXPECT_EQ(again, sid1);
    // The answer slot may be a policy entry's SID that other readers use:
    // while a second intern of its context runs, it keeps the SID.
    static u32 shared, seen;
    shared = sid1;
    sidtab_context_to_sid_hook = [](struct sidtab *) { seen = shared; };
    int rc = sidtab_context_to_sid(&s, &c1, &shared);
    sidtab_context_to_sid_hook = nullptr;
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(seen, sid1);
    EXPECT_EQ(shared, sid1);
    // Unknown SIDs read as the unlabeled context; an unmapped one too,
    // except through the forcing lookup.
    EXPECT_EQ(sidtab_search(&s, 77)->type, 1u);
    context_init(&c2);
    c2.str = kstrdup("a:b:c", GFP_KERNEL);
    c2.len = 5;
    u64 seq = log_next_seq;
    ASSERT_EQ(sidtab_context_to_sid(&s, &c2, &sid2), 0);
    ASSERT_EQ(sidtab_context_to_sid(&s, &c2, &again), 0);
    EXPECT_EQ(again, sid2);
    std::string log = host_log_since(seq);
    EXPECT_EQ(log.find("Context a:b:c is not valid (left unmapped)"), log.rfind("Context a:b:c"));
    EXPECT_NE(log.find("Context a:b:c is not valid (left unmapped)"), std::string::npos);
    EXPECT_EQ(sidtab_search(&s, sid2)->type, 1u);
    EXPECT_STREQ(sidtab_search_force(&s, sid2)->str, "a:b:c");
    sidtab_shutdown(&s);
    ASSERT_EQ(sidtab_context_to_sid(&s, &c1, &again), 0);
    EXPECT_EQ(again, sid1);
    context c3;
    context_init(&c3);
    c3.type = 9;
    EXPECT_EQ(sidtab_context_to_sid(&s, &c3, &again), -ENOMEM);
    EXPECT_EQ(again, 0u);
    context_destroy(&c2);
    sidtab_destroy(&s);
    struct sidtab s2;
    ASSERT_EQ(sidtab_init(&s2), 0);
    EXPECT_EQ(sidtab_search(&s2, 5), nullptr);   // no unlabeled SID either
    sidtab_destroy(&s2);
}

// ---------------------------------------------------------------- decisions

TEST_F(SetovraServer, BeforeTheFirstLoad)
{
    av_decision avd;
    security_compute_av(40, 41, K_FILE, &avd);
    EXPECT_EQ(avd.allowed, 0xffffffffu);
    u32 sid;
    EXPECT_EQ(security_transition_sid(40, 41, K_PROCESS, nullptr, &sid), 0);
    EXPECT_EQ(sid, 40u);
    EXPECT_EQ(security_transition_sid(40, 41, K_FILE, nullptr, &sid), 0);
    EXPECT_EQ(sid, 41u);
    EXPECT_EQ(text_of(3), "unlabeled");
    EXPECT_EQ(text_of(28), "error -22");
    // Every initial SID's name, the last one included; anything else is the kernel.
    const struct {
        const char *text;
        u32 sid;
    } names[] = { { "kernel", 1 }, { "init", 7 }, { "policy", 25 }, { "devnull", 27 }, { "whatever", 1 } };
    for (const auto &n : names) {
        EXPECT_EQ(security_context_to_sid(n.text, (u32)strlen(n.text), &sid, GFP_KERNEL), 0) << n.text;
        EXPECT_EQ(sid, n.sid) << n.text;
    }
    void *data;
    size_t len;
    EXPECT_EQ(security_read_policy(&data, &len), -EINVAL);
    // Queries that run while the first load is being built still see no
    // policy at all: neither its object contexts, its mapping nor its size.
    static int port_rc, genfs_rc;
    static u32 port_sid;
    static size_t policy_len;
    static u16 blk_class;
    security_load_policy_built_hook = [] {
        u32 s;
        port_rc = security_port_sid(6, 85, &port_sid);
        genfs_rc = security_genfs_sid("proc", "/", K_FILE, &s);
        policy_len = security_policydb_len();
        blk_class = unmap_class(K_BLK);
    };
    int rc = load("base");
    security_load_policy_built_hook = nullptr;
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(port_rc, 0);
    EXPECT_EQ(port_sid, (u32)SETOVRA_SID_PORT);
    EXPECT_EQ(genfs_rc, -ENOENT);
    EXPECT_EQ(policy_len, 0u);
    EXPECT_EQ(blk_class, K_BLK);
    ASSERT_EQ(security_port_sid(6, 85, &sid), 0);
    EXPECT_EQ(text_of(sid), "system_u:object_r:etc_t");
    EXPECT_NE(security_policydb_len(), 0u);
}

TEST_F(SetovraServer, AccessDecisions)
{
    ASSERT_EQ(load("base"), 0);
    struct av_case {
        const char *s, *t;
        u16 kclass;
        u32 allowed;
        u32 auditallow;
    };
    const av_case cases[] = {
        // An allow rule on attributes reaches every type carrying them;
        // "lock" is not in the policy and unknowns are denied.
        { "user_u:user_r:user_t", "system_u:object_r:bin_t", K_FILE, FP_READ | FP_EXECUTE, 0 },
        { "system_u:system_r:init_t", "system_u:object_r:bin_t", K_FILE, FP_READ | FP_ENTRYPOINT, 0 },
        // The user-equality constraint on getattr.
        { "user_u:user_r:user_t", "system_u:object_r:etc_t", K_FILE, FP_READ, FP_READ },
        { "system_u:user_r:user_t", "system_u:object_r:etc_t", K_FILE, FP_READ | FP_GETATTR, FP_READ },
        // The boolean's false branch.
        { "user_u:user_r:user_t", "user_u:object_r:tmp_t", K_FILE, FP_READ | FP_WRITE, 0 },
        // A role change with a role allow keeps transition...
        { "system_u:system_r:init_t", "system_u:user_r:user_t", K_PROCESS, P_TRANSITION | P_SIGNAL, 0 },
        // ... and without one loses it, not the signal.
        { "user_u:user_r:user_t", "system_u:system_r:init_t", K_PROCESS, P_SIGNAL, 0 },
        // A bounded type never exceeds its bound: write to secret_t goes.
        { "system_u:user_r:bounded_t", "system_u:object_r:secret_t", K_FILE, FP_READ, 0 },
        // A kernel class the policy lacks, unknowns denied.
        { "user_u:user_r:user_t", "system_u:object_r:bin_t", K_BLK, 0, 0 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.s) + " -> " + c.t);
        av_decision avd = decide(c.s, c.t, c.kclass);
        EXPECT_EQ(avd.allowed, c.allowed);
        EXPECT_EQ(avd.auditallow, c.auditallow);
        EXPECT_EQ(avd.seqno, latest_granting);
    }
    // dontaudit clears the audit bit of the denial; "lock" (unknown) is
    // audited; bits past the class's six are always set.
    av_decision avd = decide("user_u:user_r:user_t", "system_u:object_r:secret_t", K_FILE);
    EXPECT_EQ(avd.auditdeny & (FP_WRITE | FP_LOCK), FP_LOCK);
    EXPECT_EQ(avd.auditdeny >> 6, 0xffffffffu >> 6);
    // One bounds record per computation, naming the removed permission.
    audit_records.clear();
    decide("system_u:user_r:bounded_t", "system_u:object_r:secret_t", K_FILE);
    ASSERT_EQ(audit_records.size(), 1u);
    EXPECT_NE(audit_records[0].find("type=1401 op=security_compute_av reason=bounds "
                                    "scontext=system_u:user_r:bounded_t tcontext=system_u:object_r:secret_t "
                                    "tclass=file perms=write"), std::string::npos) << audit_records[0];
    // The permissive type's flag.
    EXPECT_EQ(decide("system_u:system_r:perm_t", "system_u:object_r:bin_t", K_FILE).flags, AVD_FLAGS_PERMISSIVE);
    EXPECT_EQ(decide("system_u:system_r:init_t", "system_u:object_r:bin_t", K_FILE).flags, 0u);
    // The policy-numbered variant: class value 1 is "file", no translation.
    security_compute_av_user(sid_of("user_u:user_r:user_t"), sid_of("system_u:object_r:bin_t"), 1, &avd);
    EXPECT_EQ(avd.allowed, 1u | 8u);
}

TEST_F(SetovraServer, UnknownClassesAndPermissions)
{
    ASSERT_EQ(load("allow_unknown"), 0);
    av_decision avd = decide("user_u:user_r:user_t", "system_u:object_r:bin_t", K_BLK);
    EXPECT_EQ(avd.allowed, 0xffffffffu);
    avd = decide("user_u:user_r:user_t", "system_u:object_r:bin_t", K_FILE);
    EXPECT_EQ(avd.allowed, FP_READ | FP_EXECUTE | FP_LOCK);
    server_reset();
    // A policy rejecting unknowns does not load against a vocabulary it lacks.
    EXPECT_EQ(load("reject_unknown"), -EINVAL);
    EXPECT_EQ(ss_initialized, 0);
}

// ---------------------------------------------------------------- labels

TEST_F(SetovraServer, LabellingDecisions)
{
    ASSERT_EQ(load("base"), 0);
    struct label_case {
        const char *s, *t;
        u16 kclass;
        u32 kind;
        const char *name;
        const char *expect;
    };
    const label_case cases[] = {
        // exec: type transition and role transition
        { "system_u:system_r:init_t", "system_u:object_r:bin_t", K_PROCESS, AVTAB_TRANSITION, nullptr,
          "system_u:user_r:user_t" },
        // a file: process user, object_r, the rule's type; the named rule
        // only for its name; no rule: the directory's type
        { "user_u:user_r:user_t", "system_u:object_r:tmp_t", K_FILE, AVTAB_TRANSITION, nullptr,
          "user_u:object_r:user_tmp_t" },
        { "user_u:user_r:user_t", "system_u:object_r:tmp_t", K_FILE, AVTAB_TRANSITION, "special",
          "user_u:object_r:etc_t" },
        { "user_u:user_r:user_t", "system_u:object_r:tmp_t", K_FILE, AVTAB_TRANSITION, "other",
          "user_u:object_r:user_tmp_t" },
        { "user_u:user_r:user_t", "system_u:object_r:bin_t", K_FILE, AVTAB_TRANSITION, nullptr,
          "user_u:object_r:bin_t" },
        // a socket labels like a process
        { "user_u:user_r:user_t", "user_u:user_r:user_t", K_TCP, AVTAB_TRANSITION, nullptr, "user_u:user_r:user_t" },
        // member takes the target's user, change the rule's type
        { "user_u:user_r:user_t", "system_u:object_r:tmp_t", K_DIR, AVTAB_MEMBER, nullptr,
          "system_u:object_r:secret_t" },
        { "user_u:user_r:user_t", "system_u:object_r:etc_t", K_FILE, AVTAB_CHANGE, nullptr, "user_u:object_r:tmp_t" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expect);
        u32 sid = 0;
        u32 ss = sid_of(c.s), ts = sid_of(c.t);
        int rc;
        if (c.kind == AVTAB_TRANSITION) {
            qstr q = {};
            q.name = (const unsigned char *)c.name;
            rc = security_transition_sid(ss, ts, c.kclass, c.name ? &q : nullptr, &sid);
        } else if (c.kind == AVTAB_MEMBER) {
            rc = security_member_sid(ss, ts, unmap_class(c.kclass), &sid);
        } else {
            rc = security_change_sid(ss, ts, unmap_class(c.kclass), &sid);
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(text_of(sid), c.expect);
    }
    // A computed label the policy does not accept: kernel_t cannot enter
    // user_r. Enforcing refuses it, permissive interns it; both report it.
    u32 ks = sid_of("system_u:system_r:kernel_t"), bs = sid_of("system_u:object_r:bin_t"), sid;
    setovra_enforcing = 1;
    audit_records.clear();
    EXPECT_EQ(security_transition_sid(ks, bs, K_PROCESS, nullptr, &sid), -EACCES);
    ASSERT_EQ(audit_records.size(), 1u);
    EXPECT_NE(audit_records[0].find("security_compute_sid:  invalid context system_u:user_r:kernel_t for "
                                    "scontext=system_u:system_r:kernel_t tcontext=system_u:object_r:bin_t "
                                    "tclass=process"), std::string::npos) << audit_records[0];
    setovra_enforcing = 0;
    EXPECT_EQ(security_transition_sid(ks, bs, K_PROCESS, nullptr, &sid), 0);
    EXPECT_EQ(text_of(sid), "system_u:user_r:kernel_t");
    EXPECT_EQ(audit_records.size(), 2u);
}

TEST_F(SetovraServer, ContextTexts)
{
    ASSERT_EQ(load("base"), 0);
    struct text_case {
        const char *text;
        u32 len;   // 0: strlen
        int rc;
        const char *back;
    };
    const text_case cases[] = {
        { "user_u:user_r:user_t", 0, 0, "user_u:user_r:user_t" },
        { "user_u:user_r:usr_t", 0, 0, "user_u:user_r:user_t" },          // alias
        { "user_u:user_r:user_t", 21, 0, "user_u:user_r:user_t" },        // length with the NUL
        { "user_u:user_r:user_t\0x:y", 24, -EINVAL, nullptr },
        { "user_u:object_r:etc_t", 0, 0, "user_u:object_r:etc_t" },
        { "user_u:user_r:etc_t", 0, -EINVAL, nullptr },                    // role lacks the type
        { "user_u:system_r:init_t", 0, -EINVAL, nullptr },                 // user lacks the role
        { "user_u:user_r:domain", 0, -EINVAL, nullptr },                   // an attribute
        { "nobody:user_r:user_t", 0, -EINVAL, nullptr },
        { "user_u:user_r", 0, -EINVAL, nullptr },
        { "user_u", 0, -EINVAL, nullptr },
        { "user_u:user_r:user_t:s0", 0, -EINVAL, nullptr },                // no MLS here
        { "", 1, -EINVAL, nullptr },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        u32 sid = 0;
        u32 len = c.len ? c.len : (u32)strlen(c.text);
        EXPECT_EQ(security_context_to_sid(c.text, len, &sid, GFP_KERNEL), c.rc);
        if (!c.rc) {
            EXPECT_EQ(text_of(sid), c.back);
        }
    }
    u32 sid = 0;
    EXPECT_EQ(security_context_to_sid("x", 0, &sid, GFP_KERNEL), -EINVAL);
    EXPECT_EQ(security_context_to_sid("x", 0xffffffffu, &sid, GFP_KERNEL), -EINVAL);
    // With a default SID the MLS part of a non-MLS text is skipped.
    const char *t = "user_u:user_r:user_t:s0";
    EXPECT_EQ(security_context_to_sid_default(t, (u32)strlen(t), &sid, SETOVRA_SID_KERNEL, GFP_KERNEL), 0);
    EXPECT_EQ(text_of(sid), "user_u:user_r:user_t");
    // Forced: an unknown user is kept as text.
    t = "ghost_u:user_r:user_t";
    ASSERT_EQ(security_context_to_sid_force(t, (u32)strlen(t), &sid), 0);
    EXPECT_EQ(text_of(sid, true), t);
    // Kept with the length it was given: with its NUL it is another text.
    u32 with_nul, tlen = 0;
    ASSERT_EQ(security_context_to_sid_force(t, (u32)strlen(t) + 1, &with_nul), 0);
    EXPECT_NE(with_nul, sid);
    ASSERT_EQ(security_sid_to_context_force(sid, nullptr, &tlen), 0);
    EXPECT_EQ(tlen, strlen(t));
    char *text = nullptr;
    ASSERT_EQ(security_sid_to_context_force(with_nul, &text, &tlen), 0);
    EXPECT_EQ(tlen, strlen(t) + 1);
    EXPECT_STREQ(text, t);
    kfree(text);
    EXPECT_EQ(text_of(sid), "system_u:object_r:unlabeled_t");
    u32 len;
    ASSERT_EQ(security_sid_to_context(sid_of("user_u:user_r:user_t"), nullptr, &len), 0);
    EXPECT_EQ(len, 21u);
}

TEST_F(SetovraServer, MlsTextsAndRanges)
{
    ASSERT_EQ(load("mls"), 0);
    struct text_case {
        const char *text;
        int rc;
        const char *back;
    };
    const text_case cases[] = {
        { "sys_u:object_r:file_t:s0:c0.c5,c7", 0, "sys_u:object_r:file_t:s0:c0.c5,c7" },
        { "sys_u:object_r:file_t:s0:c0,c1", 0, "sys_u:object_r:file_t:s0:c0,c1" },
        { "sys_u:object_r:file_t:s0:c1,c2,c3", 0, "sys_u:object_r:file_t:s0:c1.c3" },
        { "sys_u:object_r:file_t:s0-s1:c2", 0, "sys_u:object_r:file_t:s0-s1:c2" },
        { "sys_u:object_r:file_t:s0-s0", 0, "sys_u:object_r:file_t:s0" },
        { "sys_u:object_r:file_t:s0:c5.c5", -EINVAL, nullptr },
        { "sys_u:object_r:file_t:s0:c9", -EINVAL, nullptr },
        { "sys_u:object_r:file_t:s1-s0", -EINVAL, nullptr },   // high below low
        { "sys_u:object_r:file_t:s2", -EINVAL, nullptr },
        { "sys_u:object_r:file_t", -EINVAL, nullptr },          // no range, no default
        { "sys_u:sys_r:proc_t:s0-s1:c0.c7", 0, "sys_u:sys_r:proc_t:s0-s1:c0.c7" },
        { "sys_u:sys_r:proc_t:s1:c0", 0, "sys_u:sys_r:proc_t:s1:c0" },
        { "lo_u:sys_r:proc_t:s1", -EINVAL, nullptr },           // outside the user's range
        { "lo_u:object_r:file_t:s1", 0, "lo_u:object_r:file_t:s1" },
    };
    // Each text also with a length that counts its NUL, as extended
    // attributes store it.
    for (const auto &c : cases) {
        for (u32 nul : { 0u, 1u }) {
            SCOPED_TRACE(std::string(c.text) + (nul ? " with its NUL" : ""));
            u32 sid = 0;
            EXPECT_EQ(security_context_to_sid(c.text, (u32)strlen(c.text) + nul, &sid, GFP_KERNEL), c.rc);
            if (!c.rc) {
                EXPECT_EQ(text_of(sid), c.back);
            }
        }
    }
    // Without a range the default SID's is taken.
    u32 sid;
    const char *t = "sys_u:object_r:file_t";
    ASSERT_EQ(security_context_to_sid_default(t, (u32)strlen(t), &sid, SETOVRA_SID_UNLABELED, GFP_KERNEL), 0);
    EXPECT_EQ(text_of(sid), "sys_u:object_r:file_t:s0");
    // New files take the process's low level, new processes its range or
    // the range transition.
    u32 ps = sid_of("sys_u:sys_r:proc_t:s0-s1:c0.c7"), fs = sid_of("sys_u:object_r:file_t:s0");
    ASSERT_EQ(security_transition_sid(ps, fs, K_FILE, nullptr, &sid), 0);
    EXPECT_EQ(text_of(sid), "sys_u:object_r:file_t:s0");
    ASSERT_EQ(security_transition_sid(ps, ps, K_PROCESS, nullptr, &sid), 0);
    EXPECT_EQ(text_of(sid), "sys_u:sys_r:proc_t:s0-s1:c0.c7");
    ASSERT_EQ(security_transition_sid(ps, fs, K_PROCESS, nullptr, &sid), 0);
    EXPECT_EQ(text_of(sid), "sys_u:sys_r:proc_t:s1:c1");
    // A user's levels are not checked at load: a reachable context made of
    // them is interned only when the policy accepts it.
    server_reset();
    ASSERT_EQ(load("mls_bad_user_range"), 0);
    u32 from = sid_of("sys_u:sys_r:proc_t:s0-s1:c0.c7");
    u32 nel_before = sidtab.nel, *sids, nel;
    ASSERT_EQ(security_get_user_sids(from, "x_u", &sids, &nel), 0);
    EXPECT_EQ(nel, 0u);
    EXPECT_EQ(sidtab.nel, nel_before);
    ps = sid_of("sys_u:sys_r:proc_t:s0-s1:c0.c7");
    fs = sid_of("sys_u:object_r:file_t:s0");
    // The dominance constraint on write.
    av_decision avd;
    security_compute_av(sid_of("sys_u:sys_r:proc_t:s1:c1"), fs, K_FILE, &avd);
    EXPECT_EQ(avd.allowed, FP_READ);
    // An alias's value is not checked at load: one that is no category's
    // names none, so a span ending at it is refused rather than walked, in
    // a context and in an audit rule alike.
    server_reset();
    ASSERT_EQ(load("mls_cat_alias_far"), 0);
    t = "sys_u:object_r:file_t:s0:c0.cfar";
    EXPECT_EQ(security_context_to_sid(t, (u32)strlen(t), &sid, GFP_KERNEL), -EINVAL);
    void *rule = nullptr;
    EXPECT_EQ(setovra_audit_rule_init(16, Audit_equal, (char *)"s0:c0.cfar", &rule), -EINVAL);
    ASSERT_EQ(setovra_audit_rule_init(16, Audit_equal, (char *)"s0:c0.c8", &rule), 0);
    setovra_audit_rule_free(rule);
}

// ---------------------------------------------------------------- booleans, reload, status

TEST_F(SetovraServer, BooleansSwitchConditionalRules)
{
    ASSERT_EQ(load("base"), 0);
    int n;
    char **names;
    int *values;
    ASSERT_EQ(security_get_bools(&n, &names, &values), 0);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(names[0], "allow_exec");
    EXPECT_EQ(values[0], 0);
    EXPECT_EQ(values[1], 1);
    for (int i = 0; i < n; i++)
        kfree(names[i]);
    kfree(names);
    kfree(values);
    const char *u = "user_u:user_r:user_t", *tmp = "user_u:object_r:tmp_t";
    u32 seq = latest_granting;
    int wrong[1] = { 1 };
    EXPECT_EQ(security_set_bools(1, wrong), -EFAULT);
    EXPECT_EQ(latest_granting, seq);
    EXPECT_EQ(decide(u, tmp, K_FILE).allowed, FP_READ | FP_WRITE);
    audit_records.clear();
    int on[2] = { 7, 1 };
    ASSERT_EQ(security_set_bools(2, on), 0);
    EXPECT_EQ(latest_granting, seq + 1);
    EXPECT_EQ(avc_last_seqno, seq + 1);
    EXPECT_EQ(security_get_bool_value(0), 1);
    EXPECT_EQ(security_get_bool_value(2), -EFAULT);
    EXPECT_EQ(security_get_bool_value(-1), -EFAULT);
    EXPECT_EQ(decide(u, tmp, K_FILE).allowed, FP_READ | FP_EXECUTE);
    ASSERT_EQ(audit_records.size(), 1u);
    EXPECT_EQ(audit_records[0].find("type=1405 bool=allow_exec val=1 old_val=0 auid="), 0u) << audit_records[0];
    // The conditional type rule "allow_exec and b2" is now enabled.
    u32 sid;
    ASSERT_EQ(security_member_sid(sid_of(u), sid_of("system_u:object_r:etc_t"), unmap_class(K_DIR), &sid), 0);
    ASSERT_EQ(security_transition_sid(sid_of(u), sid_of("system_u:object_r:etc_t"), K_DIR, nullptr, &sid), 0);
    EXPECT_EQ(text_of(sid), "user_u:object_r:tmp_t");
    // A commit that changes nothing: no record, a new sequence number.
    ASSERT_EQ(security_set_bools(2, on), 0);
    EXPECT_EQ(audit_records.size(), 1u);
    EXPECT_EQ(latest_granting, seq + 2);
}

TEST_F(SetovraServer, ReloadConvertsSids)
{
    ASSERT_EQ(load("base"), 0);
    u32 usid = sid_of("user_u:user_r:user_t");
    u32 ssid = sid_of("system_u:user_r:user_t");
    int on[2] = { 1, 1 };
    ASSERT_EQ(security_set_bools(2, on), 0);
    u64 seq = log_next_seq;
    ASSERT_EQ(load("nouser"), 0);
    std::string log = host_log_since(seq);
    EXPECT_NE(log.find("Context user_u:user_r:user_t became invalid (unmapped)."), std::string::npos) << log;
    // Without its user the context reads as unlabeled; its text is kept.
    EXPECT_EQ(text_of(usid), "system_u:object_r:unlabeled_t");
    EXPECT_EQ(text_of(usid, true), "user_u:user_r:user_t");
    // Its length counts the NUL, as the mapped text's did.
    u32 len = 0;
    ASSERT_EQ(security_sid_to_context_force(usid, nullptr, &len), 0);
    EXPECT_EQ(len, sizeof("user_u:user_r:user_t"));
    EXPECT_EQ(text_of(ssid), "system_u:user_r:user_t");
    // Booleans by name carry over: the new one keeps its default.
    EXPECT_EQ(security_get_bool_value(0), 1);
    EXPECT_EQ(security_get_bool_value(2), 0);
    EXPECT_EQ(decide("system_u:user_r:user_t", "system_u:object_r:tmp_t", K_FILE).allowed, FP_READ | FP_EXECUTE);
    // A text the next policy rejects as well stays a text.
    ASSERT_EQ(load("nouser"), 0);
    EXPECT_EQ(text_of(usid, true), "user_u:user_r:user_t");
    // Loading the user back maps the text to a context again, same SID.
    seq = log_next_seq;
    ASSERT_EQ(load("base"), 0);
    log = host_log_since(seq);
    EXPECT_NE(log.find("Context user_u:user_r:user_t became valid (mapped)."), std::string::npos) << log;
    EXPECT_EQ(text_of(usid), "user_u:user_r:user_t");
    EXPECT_EQ(sid_of("user_u:user_r:user_t"), usid);
    EXPECT_EQ(decide("user_u:user_r:user_t", "system_u:object_r:bin_t", K_FILE).allowed, FP_READ | FP_EXECUTE);
}

TEST_F(SetovraServer, ReloadKeepsWhatPermissiveModeAccepts)
{
    // Names that stay but no longer fit together: a role losing a type.
    for (int enforce : { 1, 0 }) {
        SCOPED_TRACE(enforce);
        server_reset();
        setovra_enforcing = enforce;
        ASSERT_EQ(load("wide_roles"), 0);
        u32 sid = sid_of("system_u:user_r:tmp_t");
        u64 seq = log_next_seq;
        ASSERT_EQ(load("base"), 0);
        std::string log = host_log_since(seq);
        bool warned = log.find("Context system_u:user_r:tmp_t would be invalid if enforcing") != std::string::npos;
        EXPECT_EQ(warned, !enforce) << log;
        EXPECT_EQ(text_of(sid), enforce ? "system_u:object_r:unlabeled_t" : "system_u:user_r:tmp_t");
        EXPECT_EQ(text_of(sid, true), "system_u:user_r:tmp_t");
    }
}

TEST_F(SetovraServer, ReloadFromPlainToMls)
{
    ASSERT_EQ(load("base"), 0);
    u32 sid = sid_of("user_u:object_r:tmp_t");
    ASSERT_EQ(load("mls"), 0);
    // Nothing of the old names exists: unmapped, the text kept.
    EXPECT_EQ(text_of(sid, true), "user_u:object_r:tmp_t");
    EXPECT_EQ(text_of(sid), "sys_u:object_r:file_t:s0");
}

TEST_F(SetovraServer, StatusPage)
{
    struct page *pg = setovra_kernel_status_page();
    ASSERT_NE(pg, nullptr);
    EXPECT_EQ(setovra_kernel_status_page(), pg);
    auto *st = (setovra_kernel_status *)page_address(pg);
    EXPECT_EQ(st->version, 1u);
    u32 seq = st->sequence;
    EXPECT_EQ(seq % 2, 0u);
    ASSERT_EQ(load("base"), 0);
    EXPECT_EQ(st->sequence, seq + 2);
    EXPECT_EQ(st->policyload, latest_granting);
    EXPECT_EQ(st->deny_unknown, 1u);
    setovra_status_update_setenforce(1);
    EXPECT_EQ(st->sequence, seq + 4);
    EXPECT_EQ(st->enforcing, 1u);
    int on[2] = { 0, 0 };
    ASSERT_EQ(security_set_bools(2, on), 0);
    EXPECT_EQ(st->sequence, seq + 6);
    EXPECT_EQ(st->policyload, latest_granting);
    // A refused load changes nothing.
    EXPECT_EQ(load("bad_magic"), -EINVAL);
    EXPECT_EQ(st->sequence, seq + 6);
}

TEST_F(SetovraServer, PolicyReadBackLoadsAgain)
{
    ASSERT_EQ(load("base"), 0);
    void *data;
    size_t len;
    ASSERT_EQ(security_read_policy(&data, &len), 0);
    // Written twice, the same bytes; loaded, the same decisions.
    void *data2;
    size_t len2;
    ASSERT_EQ(security_read_policy(&data2, &len2), 0);
    ASSERT_EQ(len, len2);
    EXPECT_EQ(memcmp(data, data2, len), 0);
    vfree(data2);
    ASSERT_EQ(security_load_policy(data, len), 0);
    vfree(data);
    EXPECT_EQ(decide("user_u:user_r:user_t", "system_u:object_r:etc_t", K_FILE).allowed, FP_READ);
    EXPECT_EQ(decide("system_u:user_r:bounded_t", "system_u:object_r:secret_t", K_FILE).allowed, FP_READ);
    u32 sid;
    ASSERT_EQ(security_port_sid(6, 85, &sid), 0);
    EXPECT_EQ(text_of(sid), "system_u:object_r:etc_t");
}

TEST_F(SetovraServer, OldVersionLongRuleEncoding)
{
    ASSERT_EQ(load("old19"), 0);
    av_decision avd = decide("u:r:a_t", "u:object_r:b_t", K_FILE);
    EXPECT_EQ(avd.allowed, FP_READ);
    void *data;
    size_t len;
    EXPECT_EQ(security_read_policy(&data, &len), -EINVAL);   // below the writable versions
}

// ---------------------------------------------------------------- queries

TEST_F(SetovraServer, ImageFieldsAsStored)
{
    // A port's protocol keeps 8 bits: 262 is TCP.
    ASSERT_EQ(load("port262"), 0);
    u32 sid;
    ASSERT_EQ(security_port_sid(6, 1000, &sid), 0);
    EXPECT_EQ(text_of(sid), "system_u:object_r:secret_t");
    // Behaviour 7 is one of the image's.
    unsigned short behavior;
    ASSERT_EQ(load("fsuse_7"), 0);
    ASSERT_EQ(setovra_fs_use_of("tmpfs", &behavior, &sid), 0);
    EXPECT_EQ(behavior, 7);
    // Eleven operands overflow the evaluation: both branches stay off,
    // commits or not.
    ASSERT_EQ(load("cond_eleven"), 0);
    const char *u = "user_u:user_r:user_t", *secret = "system_u:object_r:secret_t";
    EXPECT_EQ(decide(u, secret, K_FILE).allowed, FP_READ);
    int values[3] = { 1, 1, 0 };
    ASSERT_EQ(security_set_bools(3, values), 0);
    EXPECT_EQ(decide(u, secret, K_FILE).allowed, FP_READ);
    values[2] = 1;
    ASSERT_EQ(security_set_bools(3, values), 0);
    EXPECT_EQ(decide(u, secret, K_FILE).allowed, FP_READ);
    // A comparison then a not: users differ, so execute stays.
    ASSERT_EQ(load("constraint_not"), 0);
    EXPECT_EQ(decide("user_u:user_r:user_t", "system_u:object_r:bin_t", K_FILE).allowed, FP_READ | FP_EXECUTE);
    EXPECT_EQ(decide("system_u:user_r:user_t", "system_u:object_r:bin_t", K_FILE).allowed, FP_READ);
}

TEST(SetovraAvtab, SlotsForRuleCounts)
{
    const std::pair<u32, u32> cases[] = { { 0, 0 }, { 1, 2 }, { 3, 4 }, { 4, 2 }, { 1000, 256 }, { 100000, 2048 } };
    for (auto [rules, slots] : cases) {
        avtab a;
        avtab_init(&a);
        ASSERT_EQ(avtab_alloc(&a, rules), 0);
        EXPECT_EQ(a.nslot, slots) << rules;
        EXPECT_EQ(a.mask, slots ? slots - 1 : 0) << rules;
        avtab_destroy(&a);
    }
}

TEST_F(SetovraServer, LabellingQueries)
{
    ASSERT_EQ(load("base"), 0);
    u32 sid;
    auto check = [&](int rc, const char *want) {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(text_of(sid), want);
    };
    check(security_port_sid(6, 80, &sid), "system_u:object_r:etc_t");   // the range comes first
    check(security_port_sid(6, 91, &sid), "system_u:object_r:unlabeled_t");
    EXPECT_EQ(sid, (u32)SETOVRA_SID_PORT);
    check(security_netif_sid("eth0", &sid), "system_u:object_r:etc_t");
    security_netif_sid("eth1", &sid);
    EXPECT_EQ(sid, (u32)SETOVRA_SID_NETIF);
    u8 a4[4] = { 10, 1, 2, 3 };
    check(security_node_sid(2, a4, 4, &sid), "system_u:object_r:etc_t");
    EXPECT_EQ(security_node_sid(2, a4, 16, &sid), -EINVAL);
    u8 a6[16] = { 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
    check(security_node_sid(10, a6, 16, &sid), "system_u:object_r:bin_t");
    a6[1] = 0x00;
    security_node_sid(10, a6, 16, &sid);
    EXPECT_EQ(sid, (u32)SETOVRA_SID_NODE);
    check(security_genfs_sid("proc", "//net/x/y", K_DIR, &sid), "system_u:object_r:tmp_t");
    check(security_genfs_sid("proc", "/net/x/y", K_FILE, &sid), "system_u:object_r:bin_t");
    check(security_genfs_sid("proc", "/self", K_FILE, &sid), "system_u:object_r:etc_t");
    EXPECT_EQ(security_genfs_sid("tmpfs", "/", K_FILE, &sid), -ENOENT);
    EXPECT_EQ(sid, (u32)SETOVRA_SID_UNLABELED);
    // File systems: a behaviour entry, genfs, or no labelling support.
    unsigned short behavior;
    for (auto [name, want, wantb] : { std::tuple{ "ext4", "system_u:object_r:etc_t", 1 },
                                      std::tuple{ "sysfs", "system_u:object_r:tmp_t", SETOVRA_FS_USE_GENFS },
                                      std::tuple{ "vfat", "system_u:object_r:unlabeled_t", SETOVRA_FS_USE_NONE } }) {
        ASSERT_EQ(setovra_fs_use_of(name, &behavior, &sid), 0);
        EXPECT_EQ(behavior, wantb) << name;
        EXPECT_EQ(text_of(sid), want);
    }
    // Reachable contexts of a user from init: only those it may enter.
    u32 *sids, nel;
    ASSERT_EQ(security_get_user_sids(sid_of("system_u:system_r:init_t"), "system_u", &sids, &nel), 0);
    std::vector<std::string> got;
    for (u32 i = 0; i < nel; i++)
        got.push_back(text_of(sids[i]));
    kfree(sids);
    EXPECT_EQ(got, (std::vector<std::string>{ "system_u:system_r:user_t", "system_u:system_r:bounded_t",
                                              "system_u:user_r:user_t", "system_u:user_r:bounded_t" }));
    EXPECT_EQ(security_get_user_sids(1, "nobody", &sids, &nel), -EINVAL);
    // Names of the policy's classes and of a class's permissions.
    char **names;
    int n;
    ASSERT_EQ(security_get_permissions("dir", &names, &n), 0);
    ASSERT_EQ(n, 6);
    EXPECT_STREQ(names[0], "read");
    EXPECT_STREQ(names[5], "add_name");
    for (int i = 0; i < n; i++)
        kfree(names[i]);
    kfree(names);
    EXPECT_EQ(security_get_permissions("nosuch", &names, &n), -EINVAL);
    ASSERT_EQ(security_get_classes(&names, &n), 0);
    ASSERT_EQ(n, 4);
    EXPECT_STREQ(names[3], "tcp_socket");
    for (int i = 0; i < n; i++)
        kfree(names[i]);
    kfree(names);
    // Peer labels on a policy without MLS.
    u32 peer = 99;
    EXPECT_EQ(security_net_peersid_resolve(10, 1, 11, &peer), 0);
    EXPECT_EQ(peer, 0u);
    EXPECT_EQ(security_net_peersid_resolve(10, 1, 0, &peer), 0);
    EXPECT_EQ(peer, 10u);
}

TEST_F(SetovraServer, AuditRules)
{
    void *rule;
    EXPECT_EQ(setovra_audit_rule_init(15, Audit_equal, (char *)"user_t", &rule), -EOPNOTSUPP);
    ASSERT_EQ(load("base"), 0);
    EXPECT_EQ(setovra_audit_rule_init(15, Audit_lt, (char *)"user_t", &rule), -EINVAL);
    EXPECT_EQ(setovra_audit_rule_init(15, Audit_equal, (char *)"nosuch_t", &rule), -EINVAL);
    EXPECT_EQ(rule, nullptr);
    EXPECT_EQ(setovra_audit_rule_init(16, Audit_equal, (char *)"s0-s1", &rule), -EINVAL);
    ASSERT_EQ(setovra_audit_rule_init(15, Audit_equal, (char *)"user_t", &rule), 0);
    u32 u = sid_of("user_u:user_r:user_t"), i = sid_of("system_u:system_r:init_t");
    EXPECT_EQ(setovra_audit_rule_match(u, 15, Audit_equal, rule, nullptr), 1);
    EXPECT_EQ(setovra_audit_rule_match(i, 15, Audit_equal, rule, nullptr), 0);
    int on[2] = { 1, 1 };
    ASSERT_EQ(security_set_bools(2, on), 0);
    EXPECT_EQ(setovra_audit_rule_match(u, 15, Audit_equal, rule, nullptr), -ESTALE);
    setovra_audit_rule_free(rule);
    EXPECT_EQ(setovra_audit_rule_match(u, 15, Audit_equal, nullptr, nullptr), -ENOENT);
}

// ---------------------------------------------------------------- malformed images

TEST_F(SetovraServer, MalformedPoliciesRefused)
{
    const char *bad[] = {
        "bad_magic", "bad_version_low", "bad_version_high", "bad_sym_num", "bad_name_len_wrap",
        "bad_name_len_big", "bad_perm_value_33", "bad_perm_value_0", "bad_class_nprim_33", "bad_types_nprim",
        "bad_types_nprim_huge", "bad_roles_nel_huge", "bad_bool_state", "bad_avtab_stype_0",
        "bad_avtab_stype_big", "bad_avtab_ttype", "bad_avtab_class", "bad_avtab_specified_two", "bad_avtab_specified_none",
        "bad_avtab_typedatum", "bad_ftrans_stype", "bad_ftrans_ttype", "bad_ftrans_class", "bad_ftrans_otype",
        "bad_cond_bool_0", "bad_cond_bool_big", "bad_cond_op", "bad_isid_0", "bad_isid_28", "bad_isid_huge",
        "bad_roletr_role", "bad_roletr_type", "bad_roletr_class", "bad_ctx_user", "bad_ctx_type",
        "bad_attrmap_bit", "bad_attrmap_bit_far", "bad_v19_avtab_stype", "bad_v19_avtab_items",
        "bad_type_bounds_loop", "bad_type_bounded_by_attribute", "bad_role_bounds", "bad_user_bounds",
        "bad_genfs_dup", "bad_fsuse_6", "bad_constraint_two_pushes", "bad_constraint_six_names",
        "bad_v18_mls",
    };
    // Refused as a first load, and as a reload under the running policy.
    for (const char *name : bad) {
        SCOPED_TRACE(name);
        std::vector<char> p = policy(name);
        ASSERT_FALSE(p.empty());
        int before = heap_in_use();
        EXPECT_EQ(security_load_policy(p.data(), p.size()), -EINVAL);
        EXPECT_EQ(ss_initialized, 0);
        EXPECT_EQ(heap_in_use(), before);
    }
    ASSERT_EQ(load("base"), 0);
    u32 seqno = latest_granting;
    for (const char *name : bad) {
        SCOPED_TRACE(name);
        std::vector<char> p = policy(name);
        int before = heap_in_use();
        EXPECT_EQ(security_load_policy(p.data(), p.size()), -EINVAL);
        EXPECT_EQ(heap_in_use(), before);
        expect_base_running(seqno);
    }
    // A name or key given twice is refused as such.
    for (const char *name : { "dup_type", "dup_range_trans" }) {
        SCOPED_TRACE(name);
        std::vector<char> p = policy(name);
        ASSERT_FALSE(p.empty());
        int before = heap_in_use();
        EXPECT_EQ(security_load_policy(p.data(), p.size()), -EEXIST);
        EXPECT_EQ(heap_in_use(), before);
        expect_base_running(seqno);
    }
}

TEST_F(SetovraServer, TruncatedAtEveryOffset)
{
    ASSERT_EQ(load("base"), 0);
    u32 seqno = latest_granting;
    for (const char *name : { "base", "mls", "old19" }) {
        std::vector<char> p = policy(name);
        int before = heap_in_use();
        for (size_t len = 0; len < p.size(); len++) {
            // A private copy of exactly len bytes: a read past it is caught.
            std::vector<char> cut(p.begin(), p.begin() + (long)len);
            ASSERT_EQ(security_load_policy(cut.data(), len), -EINVAL) << name << " cut at " << len;
        }
        EXPECT_EQ(heap_in_use(), before) << name;
    }
    expect_base_running(seqno);
}

TEST_F(SetovraServer, EveryWordTooLarge)
{
    // Each 32-bit word in turn made a count far beyond the file (or a value
    // beyond every table): refused, or a policy that still makes sense.
    ASSERT_EQ(load("base"), 0);
    u32 seqno = latest_granting;
    for (const char *name : { "base", "mls" }) {
        const std::vector<char> p = policy(name);
        for (u32 big : { 0xffffffffu, 0x7fffffffu, 0x00100000u }) {
            for (size_t off = 0; off + 4 <= p.size(); off += 4) {
                std::vector<char> m = p;
                memcpy(&m[off], &big, 4);
                int before = heap_in_use();
                int rc = security_load_policy(m.data(), m.size());
                if (rc == 0) {
                    ASSERT_EQ(load("base"), 0);
                    seqno = latest_granting;
                    continue;
                }
                ASSERT_TRUE(rc == -EINVAL || rc == -EEXIST) << name << " word at " << off << " = " << big << ": " << rc;
                ASSERT_EQ(heap_in_use(), before) << name << " word at " << off;
                ASSERT_EQ(latest_granting, seqno);
            }
        }
    }
    expect_base_running(seqno);
}

TEST_F(SetovraServer, FailedReloadKeepsThePolicyAndTheTable)
{
    ASSERT_EQ(load("base"), 0);
    sid_of("user_u:user_r:user_t");
    sid_of("user_u:object_r:tmp_t");
    std::vector<char> p = policy("nouser");
    u32 seqno = latest_granting;
    int n = 0;
    for (;; n++) {
        int before = heap_in_use();
        host_alloc_fail_countdown = n;
        int rc = security_load_policy(p.data(), p.size());
        host_alloc_fail_countdown = -1;
        if (rc == 0)
            break;
        ASSERT_TRUE(rc == -ENOMEM || rc == -EINVAL) << "allocation " << n << ": " << rc;
        EXPECT_EQ(heap_in_use(), before) << "allocation " << n;
        expect_base_running(seqno);
        ASSERT_LT(n, 100000);
    }
    EXPECT_GT(n, 100);
    EXPECT_EQ(latest_granting, seqno + 1);
}

TEST_F(SetovraServer, MutatedPoliciesNeverHurt)
{
    ASSERT_EQ(load("base"), 0);
    const std::vector<char> images[2] = { policy("base"), policy("mls") };
    u32 seed = 0x5e7a11ce;
    int loaded = 0;
    for (int round = 0; round < 3000; round++) {
        std::vector<char> m = images[round % 2];
        size_t len = m.size();
        policy_mutate(m.data(), &len, seed);
        m.resize(len);
        SCOPED_TRACE(round);
        int before = heap_in_use();
        u32 seqno = latest_granting;
        int rc = security_load_policy(m.data(), m.size());
        if (rc == 0) {
            // Some mutations leave a sound policy: back to the base one.
            loaded++;
            ASSERT_EQ(load("base"), 0);
            continue;
        }
        ASSERT_TRUE(rc == -EINVAL || rc == -EEXIST) << rc;
        ASSERT_EQ(heap_in_use(), before);
        ASSERT_EQ(latest_granting, seqno);
    }
    expect_base_running(latest_granting);
    // Most mutants are refused; the loop did reach the loader's later stages.
    EXPECT_LT(loaded, 3000 / 2);
}

} // namespace
