// The crypto registry in the running kernel: lookups by name and priority,
// registration checks, unknown and malformed names, request larvals waited
// on from several CPUs, the front ends' key checks and alignment bounces,
// and /proc/crypto.
#include "crypto_ktest.h"
#include <tovra/crypto/aes.h>
#include <tovra/crypto/hash.h>
#include <tovra/delay.h>
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/module.h>
#include <tovra/pid_namespace.h>
#include <tovra/scatterlist.h>
#include "testmgr.h"

using crypto_ktest::list_entries;

namespace {

// Test ciphers write their own mark into every block, so a case can tell
// which implementation a transform runs.
void mark_encrypt(struct crypto_tfm *tfm, u8 *dst, const u8 *src)
{
    memset(dst, (u8)tfm->__crt_alg->cra_priority, tfm->__crt_alg->cra_blocksize);
}

int null_setkey(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
    return 0;
}

// A fresh test cipher descriptor (registration writes into it).
void make_cipher(struct crypto_alg *alg, const char *name, const char *driver, int priority)
{
    memset(alg, 0, sizeof(*alg));
    alg->cra_flags = CRYPTO_ALG_TYPE_CIPHER;
    alg->cra_blocksize = 16;
    alg->cra_priority = priority;
    strlcpy(alg->cra_name, name, CRYPTO_MAX_ALG_NAME);
    strlcpy(alg->cra_driver_name, driver, CRYPTO_MAX_ALG_NAME);
    alg->cra_cipher.cia_min_keysize = 1;
    alg->cra_cipher.cia_max_keysize = 32;
    alg->cra_cipher.cia_setkey = null_setkey;
    alg->cra_cipher.cia_encrypt = mark_encrypt;
    alg->cra_cipher.cia_decrypt = mark_encrypt;
}

// Which test cipher a name resolves to: its mark, or a negative errno.
int resolve(const char *name)
{
    struct crypto_cipher *tfm = crypto_alloc_cipher(name, 0, 0);
    if (IS_ERR(tfm))
        return (int)PTR_ERR(tfm);
    u8 block[16] = {};
    crypto_cipher_encrypt_one(tfm, block, block);
    crypto_free_cipher(tfm);
    return block[0];
}


} // namespace

KTEST(crypto, lookup_prefers_driver_name_then_priority_then_newest)
{
    static struct crypto_alg low, high, same_a, same_b;
    make_cipher(&low, "ktcipher", "ktcipher-low", 100);
    make_cipher(&high, "ktcipher", "ktcipher-high", 120);
    make_cipher(&same_a, "ktsame", "ktsame-a", 50);
    make_cipher(&same_b, "ktsame", "ktsame-b", 50);
    struct crypto_alg *all[] = { &low, &high, &same_a, &same_b };
    for (auto *a : all)
        KASSERT(crypto_register_alg(a) == 0, "%s", a->cra_driver_name);

    const struct { const char *name; int mark; } cases[] = {
        { "ktcipher", 120 },        // the higher priority
        { "ktcipher-low", 100 },    // a driver name wins outright
        { "ktcipher-high", 120 },
        { "ktsame", 50 },
    };
    for (const auto &c : cases)
        KEXPECT_EQ(resolve(c.name), c.mark, "%s", c.name);
    struct crypto_alg *alg = crypto_alg_mod_lookup("ktsame", 0, 0);
    KASSERT(!IS_ERR(alg));
    KEXPECT(alg == &same_b, "equal priorities: the newer, got %s", alg->cra_driver_name);
    crypto_mod_put(alg);

    for (auto *a : all)
        KEXPECT_EQ(crypto_unregister_alg(a), 0);
    KEXPECT_EQ(resolve("ktcipher"), -ENOENT);
    KEXPECT_EQ(crypto_unregister_alg(&low), -ENOENT);
    KEXPECT_EQ(list_entries("ktcipher") + list_entries("ktsame"), 0);
}

KTEST(crypto, registration_checks)
{
    static struct crypto_alg alg, other;
    struct {
        const char *what;
        void (*change)(struct crypto_alg *);
        int err;
    } refused[] = {
        { "alignment mask 5", [](struct crypto_alg *a) { a->cra_alignmask = 5; }, -EINVAL },
        { "block size 513", [](struct crypto_alg *a) { a->cra_blocksize = 513; }, -EINVAL },
        { "priority -1", [](struct crypto_alg *a) { a->cra_priority = -1; }, -EINVAL },
        { "56-byte name, no driver name",
          [](struct crypto_alg *a) {
              memset(a->cra_name, 'n', 56);
              a->cra_name[56] = 0;
              a->cra_driver_name[0] = 0;
          },
          -ENAMETOOLONG },
        { "generic name equal to a driver name",
          [](struct crypto_alg *a) { strlcpy(a->cra_name, "ktother-drv", CRYPTO_MAX_ALG_NAME); },
          -EEXIST },
        { "driver name equal to a generic name",
          [](struct crypto_alg *a) { strlcpy(a->cra_driver_name, "ktother", CRYPTO_MAX_ALG_NAME); },
          -EEXIST },
    };
    make_cipher(&other, "ktother", "ktother-drv", 0);
    KASSERT(crypto_register_alg(&other) == 0);
    for (const auto &c : refused) {
        make_cipher(&alg, "ktreg", "ktreg-drv", 0);
        c.change(&alg);
        KEXPECT_EQ(crypto_register_alg(&alg), c.err, "%s", c.what);
        KEXPECT_EQ(crypto_unregister_alg(&alg), -ENOENT, "refused, then removed: %s", c.what);
    }
    KEXPECT_EQ(list_entries("ktreg"), 0);

    // 55 bytes and "-generic" just fit.
    make_cipher(&alg, "", "", 0);
    memset(alg.cra_name, 'n', 55);
    KASSERT(crypto_register_alg(&alg) == 0);
    KEXPECT_EQ(strlen(alg.cra_driver_name), 63u);
    KEXPECT(!strcmp(alg.cra_driver_name + 55, "-generic"), "%s", alg.cra_driver_name);
    KEXPECT(alg.cra_flags & CRYPTO_ALG_TESTED);
    // Registered a second time while a user holds it: refused, and the live
    // descriptor keeps its tested bit and its count of references.
    struct crypto_alg *held = crypto_alg_mod_lookup(alg.cra_driver_name, 0, 0);
    KASSERT(held == &alg, "%ld", IS_ERR(held) ? PTR_ERR(held) : 0L);
    int refs = atomic_read(&alg.cra_refcnt);
    KEXPECT_EQ(crypto_register_alg(&alg), -EEXIST, "the same descriptor twice");
    KEXPECT(alg.cra_flags & CRYPTO_ALG_TESTED, "still tested");
    KEXPECT_EQ(atomic_read(&alg.cra_refcnt), refs);
    crypto_mod_put(held);
    KEXPECT_EQ(crypto_unregister_alg(&alg), 0);
    KEXPECT_EQ(crypto_unregister_alg(&other), 0);
}

// Names nobody provides and names no template parser accepts end in
// -ENOENT and leave nothing on the list.
KTEST(crypto, unknown_and_malformed_names)
{
    char longname[200];
    memset(longname, 'x', sizeof(longname) - 1);
    longname[sizeof(longname) - 1] = 0;
    const char *names[] = {
        "ktnothing", "hmac(", "(aes)", "cbc()", "cbc(aes", "cbc(aes]", "cbc(,aes)",
        "nosuchtmpl(aes)", "cbc(ktnothing)", longname,
    };
    for (const char *name : names) {
        struct crypto_tfm *tfm = crypto_alloc_base(name, 0, 0);
        KEXPECT_EQ(PTR_ERR(tfm), -ENOENT, "\"%.20s\"", name);
        struct crypto_shash *sh = crypto_alloc_shash(name, 0, 0);
        KEXPECT_EQ(PTR_ERR(sh), -ENOENT, "\"%.20s\"", name);
        KEXPECT_EQ(crypto_has_alg(name, 0, 0), 0, "\"%.20s\"", name);
        KEXPECT_EQ(list_entries(name), 0, "\"%.20s\"", name);
    }
    struct crypto_tfm *none = crypto_alloc_base(nullptr, 0, 0);
    KEXPECT_EQ(PTR_ERR(none), -ENOENT);
}

namespace {

struct larval_waiter {
    struct crypto_alg *got;
    atomic_t *started;
};

int wait_on_name(void *arg)
{
    auto *w = (larval_waiter *)arg;
    atomic_inc(w->started);
    w->got = crypto_larval_lookup("ktlarval", CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
    return wait_for_stop();
}

} // namespace

// A request larval: waiters on other CPUs sleep on it until an algorithm of
// its name passes its test and the larval is resolved; every waiter then
// holds its own reference on that algorithm.
KTEST(crypto, request_larval_wakes_waiters_on_every_cpu)
{
    struct crypto_alg *larval =
        crypto_larval_lookup("ktlarval", CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
    KASSERT(!IS_ERR(larval) && crypto_is_larval(larval));
    KEXPECT_EQ(list_entries("ktlarval"), 1);

    constexpr int N = 4;
    atomic_t started = ATOMIC_INIT(0);
    larval_waiter w[N];
    struct task_struct *t[N];
    for (int i = 0; i < N; i++) {
        w[i] = { nullptr, &started };
        t[i] = kthread_create(wait_on_name, &w[i], "ktlarval/%d", i);
        KASSERT(!IS_ERR(t[i]));
        kthread_bind(t[i], (unsigned int)i % num_online_cpus());
        wake_up_process(t[i]);
    }
    KASSERT(yield_until(&started, N));
    for (int i = 0; i < N; i++)
        wait_until_asleep(t[i]);
    for (int i = 0; i < N; i++)
        KEXPECT(w[i].got == nullptr, "waiter %d ended before the larval did", i);
    {
        // The larval's record: the caller's and the list's references and
        // one for each waiter.
        static char buf[16384];
        int n = ktest_fs::read_under(init_pid_ns.proc_mnt, "crypto", buf, sizeof(buf));
        KEXPECT(n > 0, "%d", n);
        const char *record = "name         : ktlarval\ndriver       : \nmodule       : kernel\n"
                             "priority     : -1\nrefcnt       : 6\nselftest     : unknown\n"
                             "type         : larval\nflags        : 0x11\n\n";
        KEXPECT(n > 0 && strstr(buf, record), "missing:\n%s", record);
    }

    static struct crypto_alg alg;
    make_cipher(&alg, "ktlarval", "ktlarval-drv", 7);
    KASSERT(crypto_register_alg(&alg) == 0);
    KEXPECT(((struct crypto_larval *)larval)->adult == &alg);
    crypto_mod_put(larval);
    crypto_larval_kill(larval);
    for (int i = 0; i < N; i++) {
        kthread_stop(t[i]);
        KEXPECT(w[i].got == &alg, "waiter %d got %p", i, w[i].got);
        if (!IS_ERR_OR_NULL(w[i].got))
            crypto_mod_put(w[i].got);
    }
    // The registry's own reference is all that is left.
    KEXPECT_EQ(atomic_read(&alg.cra_refcnt), 1);
    KEXPECT_EQ(crypto_unregister_alg(&alg), 0);
    KEXPECT_EQ(list_entries("ktlarval"), 0);
}

KTEST(crypto, builtin_algorithms_answer_the_standard_examples)
{
    struct crypto_cipher *aes = crypto_alloc_cipher("aes", 0, 0);
    KASSERT(!IS_ERR(aes), "%ld", PTR_ERR(aes));
    KEXPECT(!strcmp(crypto_tfm_alg_driver_name(crypto_cipher_tfm(aes)), "aes-generic"));
    KEXPECT(crypto_tfm_alg(crypto_cipher_tfm(aes))->cra_flags & CRYPTO_ALG_TESTED);
    for (const auto &v : aes_enc_tv_template) {
        u8 out[16];
        KASSERT(crypto_cipher_setkey(aes, (const u8 *)v.key, v.klen) == 0);
        crypto_cipher_encrypt_one(aes, out, (const u8 *)v.input);
        KEXPECT(!memcmp(out, v.result, 16), "key length %d", v.klen);
        crypto_cipher_decrypt_one(aes, out, out);
        KEXPECT(!memcmp(out, v.input, 16), "key length %d", v.klen);
    }
    crypto_free_cipher(aes);

    const struct { const char *name, *driver, *digest; unsigned int size; } hashes[] = {
        { "md5", "md5-generic", "\x90\x01\x50\x98\x3c\xd2\x4f\xb0\xd6\x96\x3f\x7d\x28\xe1\x7f\x72", 16 },
        { "sha1", "sha1-generic",
          "\xa9\x99\x3e\x36\x47\x06\x81\x6a\xba\x3e\x25\x71\x78\x50\xc2\x6c\x9c\xd0\xd8\x9d", 20 },
    };
    for (const auto &h : hashes) {
        struct crypto_shash *tfm = crypto_alloc_shash(h.name, 0, 0);
        KASSERT(!IS_ERR(tfm), "%s: %ld", h.name, PTR_ERR(tfm));
        KEXPECT(!strcmp(crypto_tfm_alg_driver_name(crypto_shash_tfm(tfm)), h.driver));
        KEXPECT_EQ(crypto_shash_digestsize(tfm), h.size);
        SHASH_DESC_ON_STACK(desc, tfm);
        desc->tfm = tfm;
        desc->flags = 0;
        u8 out[20];
        KEXPECT_EQ(crypto_shash_digest(desc, (const u8 *)"abc", 3, out), 0);
        KEXPECT(!memcmp(out, h.digest, h.size), "%s", h.name);
        KEXPECT_EQ(crypto_shash_setkey(tfm, (const u8 *)"k", 1), -ENOSYS, "%s", h.name);
        crypto_free_shash(tfm);
    }
}

KTEST(crypto, cipher_key_lengths)
{
    struct crypto_cipher *aes = crypto_alloc_cipher("aes", 0, 0);
    KASSERT(!IS_ERR(aes));
    static const u8 key[40] = {};
    const struct { unsigned int len; int err; } cases[] = {
        { 0, -EINVAL }, { 15, -EINVAL }, { 33, -EINVAL },    // the front end's range
        { 20, -EINVAL }, { 17, -EINVAL },                    // the key schedule
        { 16, 0 }, { 24, 0 }, { 32, 0 },
    };
    for (const auto &c : cases) {
        crypto_cipher_set_flags(aes, CRYPTO_TFM_RES_BAD_KEY_LEN);   // a stale result
        KEXPECT_EQ(crypto_cipher_setkey(aes, key, c.len), c.err, "length %u", c.len);
        bool flagged = crypto_cipher_get_flags(aes) & CRYPTO_TFM_RES_BAD_KEY_LEN;
        KEXPECT_EQ(flagged, c.err != 0, "length %u", c.len);
    }
    crypto_free_cipher(aes);
}

namespace {

// A hash over 4-byte-aligned data only: it counts the calls that break
// the promise.
atomic_t misaligned_calls;

int sum_init(struct shash_desc *desc)
{
    *(u32 *)shash_desc_ctx(desc) = 0;
    return 0;
}

int sum_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
    if ((unsigned long)data & 3)
        atomic_inc(&misaligned_calls);
    auto *sum = (u32 *)shash_desc_ctx(desc);
    for (unsigned int i = 0; i < len; i++)
        *sum = *sum * 31 + data[i];
    return 0;
}

int sum_final(struct shash_desc *desc, u8 *out)
{
    if ((unsigned long)out & 3)
        atomic_inc(&misaligned_calls);
    memcpy(out, shash_desc_ctx(desc), 4);
    return 0;
}

} // namespace

// Misaligned buffers reach algorithms with an alignment mask only through
// the front ends' bounces, with the results of aligned ones.
KTEST(crypto, misaligned_buffers_are_bounced)
{
    static struct shash_alg sum = {
        .init = sum_init,
        .update = sum_update,
        .final = sum_final,
        .descsize = 4,
        .digestsize = 4,
        .base = { .cra_blocksize = 1, .cra_alignmask = 3, .cra_name = "ktsum" },
    };
    atomic_set(&misaligned_calls, 0);
    KASSERT(crypto_register_shash(&sum) == 0);
    struct crypto_shash *tfm = crypto_alloc_shash("ktsum", 0, 0);
    KASSERT(!IS_ERR(tfm));
    SHASH_DESC_ON_STACK(desc, tfm);
    desc->tfm = tfm;
    desc->flags = 0;
    alignas(4) u8 data[40], out[8];
    for (int i = 0; i < 40; i++)
        data[i] = (u8)(i * 7 + 1);
    u32 want;
    KEXPECT_EQ(crypto_shash_digest(desc, data + 4, 20, (u8 *)&want), 0);
    for (unsigned int off = 1; off < 4; off++) {
        KEXPECT_EQ(crypto_shash_init(desc), 0);
        memmove(data + 4 + off, data + 4, 20);
        KEXPECT_EQ(crypto_shash_update(desc, data + 4 + off, 20), 0);
        KEXPECT_EQ(crypto_shash_final(desc, out + off), 0);
        memmove(data + 4, data + 4 + off, 20);
        KEXPECT(!memcmp(out + off, &want, 4), "offset %u", off);
    }
    KEXPECT_EQ(atomic_read(&misaligned_calls), 0);
    crypto_free_shash(tfm);
    KEXPECT_EQ(crypto_unregister_shash(&sum), 0);

    // AES has mask 3: a block and a key one byte off give the same output.
    struct crypto_cipher *aes = crypto_alloc_cipher("aes", 0, 0);
    KASSERT(!IS_ERR(aes));
    const auto &v = aes_enc_tv_template[3];
    alignas(4) u8 key[33], in[17], res[17];
    memcpy(key + 1, v.key, 32);
    memcpy(in + 1, v.input, 16);
    KEXPECT_EQ(crypto_cipher_setkey(aes, key + 1, 32), 0);
    crypto_cipher_encrypt_one(aes, res + 1, in + 1);
    KEXPECT(!memcmp(res + 1, v.result, 16));
    crypto_free_cipher(aes);

    static struct shash_alg big = {
        .init = sum_init, .update = sum_update, .final = sum_final,
        .descsize = 513, .digestsize = 4,
        .base = { .cra_blocksize = 1, .cra_name = "ktbig" },
    };
    KEXPECT_EQ(crypto_register_shash(&big), -EINVAL, "descsize 513");
}

KTEST(crypto, proc_crypto_lists_every_algorithm)
{
    static char buf[16384];
    int n = ktest_fs::read_under(init_pid_ns.proc_mnt, "crypto", buf, sizeof(buf));
    KASSERT(n > 0, "%d", n);
    const char *records[] = {
        "name         : aes\ndriver       : aes-generic\nmodule       : kernel\n"
        "priority     : 100\nrefcnt       : 1\nselftest     : passed\n"
        "type         : cipher\nblocksize    : 16\nmin keysize  : 16\nmax keysize  : 32\n\n",
        "name         : sha1\ndriver       : sha1-generic\nmodule       : kernel\n"
        "priority     : 0\nrefcnt       : 1\nselftest     : passed\n"
        "type         : shash\nblocksize    : 64\ndigestsize   : 20\n\n",
        "name         : md5\ndriver       : md5-generic\nmodule       : kernel\n"
        "priority     : 0\nrefcnt       : 1\nselftest     : passed\n"
        "type         : shash\nblocksize    : 64\ndigestsize   : 16\n\n",
    };
    for (const char *r : records)
        KEXPECT(strstr(buf, r), "missing:\n%s", r);
    n = ktest_fs::read_under(init_pid_ns.proc_mnt, "sys/crypto/fips_enabled", buf, sizeof(buf));
    KEXPECT_EQ(n, 2);
    KEXPECT(!strcmp(buf, "0\n"), "%s", buf);
}

namespace {

int again_init(struct crypto_tfm *tfm)
{
    return -EAGAIN;
}

} // namespace

// A constructor answering -EAGAIN shoots its algorithm down; allocation
// goes on with the next best of the name, and with none left ends in
// -ENOENT.
KTEST(crypto, allocation_moves_past_a_refusing_constructor)
{
    static struct crypto_alg refusing, fallback;
    make_cipher(&refusing, "ktagain", "ktagain-refusing", 20);
    refusing.cra_init = again_init;
    make_cipher(&fallback, "ktagain", "ktagain-fallback", 10);
    KASSERT(crypto_register_alg(&fallback) == 0);
    KASSERT(crypto_register_alg(&refusing) == 0);
    KEXPECT_EQ(resolve("ktagain"), 10);
    KEXPECT(refusing.cra_flags & CRYPTO_ALG_DYING);
    KEXPECT_EQ(crypto_unregister_alg(&fallback), 0);
    KEXPECT_EQ(crypto_unregister_alg(&refusing), 0);

    make_cipher(&refusing, "ktagain", "ktagain-refusing", 20);
    refusing.cra_init = again_init;
    KASSERT(crypto_register_alg(&refusing) == 0);
    KEXPECT_EQ(resolve("ktagain"), -ENOENT);
    KEXPECT_EQ(crypto_unregister_alg(&refusing), 0);
    KEXPECT_EQ(list_entries("ktagain"), 0);
}

namespace {

// A spawn dropped by one thread while another removes the algorithm below
// it. The remover paints its stack where the removal ran, then lets the
// dropper go on, then counts the words the dropper wrote there.
struct spawn_race {
    struct crypto_alg below;
    struct crypto_spawn spawn;
    struct task_struct *remover, *dropper;
    atomic_t removing, dropping;
    struct completion painted, dropped, checked;
    int unregister_ret;
    int overwritten;
    struct crypto_instance inst;    // last: it ends in its context
};

constexpr u32 PAINT = 0xa5a5a5a5;

noinline int paint_and_count(spawn_race *r)
{
    // Over the region where the removal's frames were, within the frame limit.
    volatile u32 words[224];
    for (auto &w : words)
        w = PAINT;
    complete(&r->painted);
    wait_for_completion(&r->dropped);
    int n = 0;
    for (auto &w : words)
        n += w != PAINT;
    return n;
}

int remove_below(void *p)
{
    auto *r = (spawn_race *)p;
    atomic_set(&r->removing, 1);
    r->unregister_ret = crypto_unregister_alg(&r->below);
    r->overwritten = paint_and_count(r);
    complete(&r->checked);
    return locking_ktest::wait_for_stop();
}

int drop_spawn(void *p)
{
    auto *r = (spawn_race *)p;
    atomic_set(&r->dropping, 1);
    crypto_drop_spawn(&r->spawn);
    complete(&r->dropped);
    return locking_ktest::wait_for_stop();
}

// Until t sleeps (here: waits for the registry's lock) after raising flag.
bool blocked(struct task_struct *t, atomic_t *flag)
{
    for (int i = 0; i < 20000; i++) {
        if (atomic_read(flag) && READ_ONCE(t->state) != TASK_RUNNING)
            return true;
        msleep(1);
    }
    return false;
}

} // namespace

// Removing an algorithm kills the spawns on it and keeps them on a list of
// its own while it runs; a spawn dropped meanwhile (its instance freed)
// must see that under the registry's lock and not unlink itself from that
// list afterwards. The dropper queues on the lock behind the remover, both
// on one CPU, the remover first.
KTEST(crypto, spawn_dropped_while_its_algorithm_is_removed)
{
    static spawn_race r;
    r = {};
    make_cipher(&r.below, "ktspawn", "ktspawn-below", 0);
    KASSERT(crypto_register_alg(&r.below) == 0);
    // An instance already dead: the removal leaves it to its owner.
    r.inst.alg.cra_flags = CRYPTO_ALG_DEAD;
    INIT_LIST_HEAD(&r.inst.alg.cra_users);
    KASSERT(crypto_init_spawn(&r.spawn, &r.below, &r.inst, 0) == 0);
    init_completion(&r.painted);
    init_completion(&r.dropped);
    init_completion(&r.checked);

    r.remover = kthread_create(remove_below, &r, "kt-remove");
    KASSERT(!IS_ERR(r.remover));
    r.dropper = kthread_create(drop_spawn, &r, "kt-drop");
    if (IS_ERR(r.dropper)) {
        wake_up_process(r.remover);
        kthread_stop(r.remover);
        KASSERT(false, "no dropping thread");
    }
    unsigned int cpu = cpumask_last(cpu_online_mask);
    kthread_bind(r.remover, cpu);
    kthread_bind(r.dropper, cpu);
    locking_ktest::make_fifo(r.remover, 10);

    down_read(&crypto_alg_sem);
    wake_up_process(r.remover);
    bool remover_waits = blocked(r.remover, &r.removing);
    wake_up_process(r.dropper);
    bool dropper_waits = blocked(r.dropper, &r.dropping);
    up_read(&crypto_alg_sem);

    bool done = wait_for_completion_timeout(&r.checked, msecs_to_jiffies(30000)) > 0;
    KEXPECT(remover_waits && dropper_waits, "the threads did not queue on the lock");
    KEXPECT(done, "the removal never finished");
    KEXPECT_EQ(r.unregister_ret, 0);
    KEXPECT_EQ(r.overwritten, 0, "the drop wrote into the finished removal's list");
    KEXPECT_EQ(list_entries("ktspawn"), 0);
    kthread_stop(r.remover);
    kthread_stop(r.dropper);
}

namespace {

struct refused_spawn {
    struct crypto_alg below;
    struct crypto_spawn spawn;
    int unregister_ret;
    u32 flags_given_back;   // the descriptor's flags when its removal returned
    struct crypto_instance inst;    // last: it ends in its context
};
refused_spawn rs;

// Unloading the going module: its algorithm is removed and given back.
void remove_refusing_below(struct crypto_alg *alg)
{
    rs.unregister_ret = crypto_unregister_alg(alg);
    rs.flags_given_back = READ_ONCE(alg->cra_flags);
}

} // namespace

// A transform made through a spawn whose algorithm's module is going is
// refused and the algorithm marked dying, so that the next lookup passes
// it by; but once the unload has removed the algorithm, the descriptor is
// its module's again and the refused spawn must not write into it.
KTEST(crypto, spawn_refused_by_a_going_module)
{
    static struct module going;
    going.state = MODULE_STATE_GOING;
    const bool orders[] = { true, false };
    for (bool removed_meanwhile : orders) {
        rs = {};
        make_cipher(&rs.below, "ktgoing", "ktgoing-below", 0);
        KASSERT(crypto_register_alg(&rs.below) == 0);
        rs.below.cra_module = &going;   // registration takes a module reference
        rs.inst.alg.cra_flags = CRYPTO_ALG_DEAD;    // the removal leaves it to its owner
        INIT_LIST_HEAD(&rs.inst.alg.cra_users);
        KASSERT(crypto_init_spawn(&rs.spawn, &rs.below, &rs.inst, 0) == 0);
        auto &pause = crypto_detail::spawn_refused_pause;
        if (removed_meanwhile) {
            pause.fn = remove_refusing_below;
            WRITE_ONCE(pause.task, current);
        }
        struct crypto_tfm *tfm = crypto_spawn_tfm(&rs.spawn, 0, 0);
        bool paused = !READ_ONCE(pause.task);
        WRITE_ONCE(pause.task, nullptr);
        KEXPECT_EQ(PTR_ERR(tfm), -EAGAIN);
        if (removed_meanwhile) {
            KEXPECT(paused);
            KEXPECT_EQ(rs.unregister_ret, 0);
            KEXPECT_EQ(rs.below.cra_flags, rs.flags_given_back,
                       "written after its removal: %#x", rs.below.cra_flags ^ rs.flags_given_back);
        } else {
            KEXPECT(rs.below.cra_flags & CRYPTO_ALG_DYING);
            KEXPECT_EQ(crypto_unregister_alg(&rs.below), 0);
        }
        crypto_drop_spawn(&rs.spawn);
        rs.below.cra_module = nullptr;
    }
    KEXPECT_EQ(list_entries("ktgoing"), 0);
}

namespace {

atomic_t ktdel_freed;
struct crypto_instance *ktdel_inst;
int ktdel_unregister_ret;

void ktdel_free(struct crypto_instance *inst)
{
    crypto_drop_spawn((struct crypto_spawn *)crypto_instance_ctx(inst));
    kfree(inst);
    atomic_inc(&ktdel_freed);
}

// The instance's owner unregisters it while the removal below it is done
// with the lock but not yet with the instance.
void unregister_collected_instance(struct list_head *)
{
    ktdel_unregister_ret = crypto_unregister_instance(&ktdel_inst->alg);
}

} // namespace

// Removing an algorithm collects the instances built on it and finishes
// them after the lock; their owner unregistering one in between finds it
// gone (-ENOENT), and the removal frees it once.
KTEST(crypto, instance_unregistered_while_the_removal_below_finishes_it)
{
    static struct crypto_template ktdel = { .free = ktdel_free, .name = "ktdel" };
    static struct crypto_alg below;
    make_cipher(&below, "ktbelow", "ktbelow-drv", 0);
    KASSERT(crypto_register_alg(&below) == 0);
    KASSERT(crypto_register_template(&ktdel) == 0);
    atomic_set(&ktdel_freed, 0);
    ktdel_unregister_ret = 1;
    struct crypto_instance *inst = crypto_alloc_instance(ktdel.name, &below);
    KASSERT(!IS_ERR(inst));
    inst->alg.cra_flags = CRYPTO_ALG_TYPE_CIPHER;
    inst->alg.cra_blocksize = below.cra_blocksize;
    inst->alg.cra_cipher = below.cra_cipher;
    KASSERT(crypto_register_instance(&ktdel, inst) == 0);
    KEXPECT_EQ(list_entries("ktdel(ktbelow)"), 1);

    ktdel_inst = inst;
    auto &pause = crypto_detail::remove_final_pause;
    pause.fn = unregister_collected_instance;
    WRITE_ONCE(pause.task, current);
    KEXPECT_EQ(crypto_unregister_alg(&below), 0);
    bool paused = !READ_ONCE(pause.task);
    WRITE_ONCE(pause.task, nullptr);
    KEXPECT(paused);
    KEXPECT_EQ(ktdel_unregister_ret, -ENOENT);
    KEXPECT_EQ(atomic_read(&ktdel_freed), 1);
    KEXPECT_EQ(list_entries("ktdel(ktbelow)"), 0);
    crypto_unregister_template(&ktdel);
    KEXPECT_EQ(atomic_read(&ktdel_freed), 1);
}

// The legacy scatter-list hash over the synchronous one: whole digests,
// pieces, and a message in two scatter entries give the shash's digest.
KTEST(crypto, legacy_hash_runs_the_synchronous_hash)
{
    const auto &v = sha1_tv_template[1];
    struct crypto_hash *tfm = crypto_alloc_hash("sha1", 0, 0);
    KASSERT(!IS_ERR(tfm), "%ld", PTR_ERR(tfm));
    KEXPECT_EQ(crypto_hash_digestsize(tfm), 20u);
    auto *buf = (char *)kmalloc(2 * 64, GFP_KERNEL);
    KASSERT(buf);
    memcpy(buf, v.plaintext, 20);
    memcpy(buf + 64, v.plaintext + 20, v.psize - 20);
    struct scatterlist sg[2];
    sg_init_table(sg, 2);
    sg_set_buf(&sg[0], buf, 20);
    sg_set_buf(&sg[1], buf + 64, v.psize - 20);
    struct hash_desc desc = { tfm, 0 };
    u8 out[20];

    KEXPECT_EQ(crypto_hash_digest(&desc, sg, v.psize, out), 0);
    KEXPECT(!memcmp(out, v.digest, 20), "digest over two entries");
    memset(out, 0, sizeof(out));
    KEXPECT_EQ(crypto_hash_init(&desc), 0);
    KEXPECT_EQ(crypto_hash_update(&desc, sg, v.psize), 0);
    KEXPECT_EQ(crypto_hash_final(&desc, out), 0);
    KEXPECT(!memcmp(out, v.digest, 20), "init, update, final");
    // Fewer bytes than the first entry holds: hashed straight from its page.
    memcpy(buf, "abc", 3);
    KEXPECT_EQ(crypto_hash_digest(&desc, sg, 3, out), 0);
    KEXPECT(!memcmp(out, sha1_tv_template[0].digest, 20), "short digest");
    KEXPECT_EQ(crypto_hash_setkey(tfm, (const u8 *)"k", 1), -ENOSYS);
    kfree(buf);
    crypto_free_hash(tfm);

    // The older allocator reaches a synchronous hash only as a legacy one.
    struct crypto_tfm *plain = crypto_alloc_base("sha1", 0, 0);
    KEXPECT_EQ(PTR_ERR(plain), -EINVAL);
}
