// In-kernel tests of the key service: the index-key hash's slot rule, the
// quota charged for a key and given back by the collector, the death of a
// type's keys when the type is unregistered, a link that cannot begin,
// adding over a key still being made, the in-kernel request forms through
// a type's own upcall, and /proc/keys read in pieces: larger than any one
// buffer, and while other keys come and go.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include "internal.h"
#include <tovra/completion.h>
#include <tovra/delay.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/hexdump.h>
#include <tovra/kthread.h>
#include <tovra/ktest_fs.h>
#include <tovra/seq_file.h>
#include <tovra/vmalloc.h>

namespace {

int ktest_destroyed;

int ktest_instantiate(struct key *key, struct key_preparsed_payload *prep)
{
    return key_payload_reserve(key, prep->datalen);
}

void ktest_destroy(struct key *key)
{
    ktest_destroyed++;
}

struct key_type ktest_key_type = {
    .name = "ktest_type",
    .instantiate = ktest_instantiate,
    .match = key_default_match,
    .destroy = ktest_destroy,
};

// Waits (a guard of 10 s) for the collector to have finished with keys.
template <typename F> bool collected(F done)
{
    for (int i = 0; i < 1000 && !done(); i++) {
        flush_work(&key_gc_work);
        msleep(10);
    }
    return done();
}

// A type's own upcall: records what it was given and, unless told to leave
// the construction open, instantiates the key at once.
struct upcall_record {
    int calls;
    bool leave_open;
    void *aux;
    char op[8];
    char callout[8];
    size_t callout_len;
    struct key_construction *cons;
} upcall;

int ktest_upcall(struct key_construction *cons, const char *op, void *aux)
{
    upcall.calls++;
    upcall.aux = aux;
    strlcpy(upcall.op, op, sizeof(upcall.op));
    auto *rka = static_cast<struct request_key_auth *>(cons->authkey->payload.data);
    upcall.callout_len = rka->callout_len;
    memcpy(upcall.callout, rka->callout_info, min(rka->callout_len, sizeof(upcall.callout)));
    if (upcall.leave_open) {
        upcall.cons = cons;
        return 0;
    }
    int ret = key_instantiate_and_link(cons->key, "made", 4, nullptr, cons->authkey);
    complete_request_key(cons, ret);
    return ret;
}

struct key_type ktest_upcall_type = {
    .name = "ktest_upcall",
    .instantiate = ktest_instantiate,
    .match = key_default_match,
    .request_key = ktest_upcall,
};

} // namespace

KTEST(keys, keyrings_hash_to_slot_zero_and_other_keys_never_do)
{
    static const char *const descs[] = { "a", "ab", "abc", "abcd", "_uid.0", "_ses", "x:y",
                                         "a longer description of some length" };
    for (const char *d : descs) {
        struct key_type *const types[] = { &key_type_keyring, &key_type_user };
        for (struct key_type *type : types) {
            struct keyring_index_key index_key = { type, d, strlen(d) };
            u32 hash = keys::hash_key_type_and_desc(&index_key);
            if (type == &key_type_keyring)
                KEXPECT_EQ(hash & 0xf, 0U, "keyring \"%s\": %#x", d, hash);
            else
                KEXPECT(hash & 0xf, "user \"%s\": %#x", d, hash);
        }
    }
}

KTEST(keys, quota_is_charged_and_given_back)
{
    kuid_t uid = KUIDT_INIT(4242);
    struct key_user *user = key_user_lookup(uid);
    KASSERT(user);
    KEXPECT_EQ(user->qnkeys, 0);
    struct key *key = key_alloc(&key_type_user, "abcd", uid, INVALID_GID, current_cred(),
                                KEY_POS_ALL, KEY_ALLOC_IN_QUOTA);
    KASSERT(!IS_ERR(key), "%ld", PTR_ERR(key));
    KEXPECT_EQ(user->qnkeys, 1);
    KEXPECT_EQ(user->qnbytes, 5, "the description and its NUL");
    KEXPECT_EQ(key_instantiate_and_link(key, "0123456789", 10, nullptr, nullptr), 0);
    KEXPECT_EQ(user->qnbytes, 15, "and the payload");
    KEXPECT_EQ(atomic_read(&user->nikeys), 1);
    key_revoke(key);
    KEXPECT_EQ(user->qnbytes, 5, "a revoked payload gives its bytes back");
    key_revoke(key);
    key_put(key);
    KEXPECT(collected([user] { return user->qnkeys == 0; }), "the collector frees the key");
    KEXPECT_EQ(user->qnbytes, 0);
    KEXPECT_EQ(atomic_read(&user->nkeys), 0);
    key_user_put(user);
}

KTEST(keys, an_unregistered_type_leaves_dead_keys_and_no_links)
{
    KASSERT(register_key_type(&ktest_key_type) == 0);
    KEXPECT_EQ(register_key_type(&ktest_key_type), -EEXIST);
    ktest_destroyed = 0;
    const struct cred *cred = current_cred();
    struct key *ring = keyring_alloc("ktest ring", cred->fsuid, cred->fsgid, cred, KEY_POS_ALL,
                                     KEY_ALLOC_NOT_IN_QUOTA, nullptr);
    KASSERT(!IS_ERR(ring));
    struct key *held = nullptr;
    static const char *const names[] = { "one", "two" };
    for (const char *d : names) {
        struct key *key = key_alloc(&ktest_key_type, d, cred->fsuid, cred->fsgid, cred,
                                    KEY_POS_ALL, KEY_ALLOC_NOT_IN_QUOTA);
        KASSERT(!IS_ERR(key));
        KEXPECT_EQ(key_instantiate_and_link(key, "x", 1, ring, nullptr), 0);
        if (held)
            key_put(key);
        else
            held = key;
    }
    KEXPECT_EQ(ring->keys.nr_leaves_on_tree, 2UL);
    unregister_key_type(&ktest_key_type);
    KEXPECT(held->type == &key_type_dead);
    KEXPECT(test_bit(KEY_FLAG_DEAD, &held->flags));
    KEXPECT_EQ(held->perm, 0U);
    KEXPECT_EQ(ring->keys.nr_leaves_on_tree, 0UL, "the links to dead keys are purged");
    KEXPECT(collected([] { return ktest_destroyed == 2; }), "both keys destroyed: %d",
            ktest_destroyed);
    key_put(held);
    key_put(ring);
}

namespace {

// Holds a semaphore from another thread until told to let go.
struct sem_holder {
    struct rw_semaphore *sem;
    struct completion held, release;
};

int hold_sem(void *arg)
{
    auto *h = static_cast<sem_holder *>(arg);
    down_write(h->sem);
    complete(&h->held);
    wait_for_completion(&h->release);
    up_write(h->sem);
    while (!kthread_should_stop())
        msleep(1);
    return 0;
}

} // namespace

// Instantiating or rejecting a key into something that is not a keyring
// fails before the link takes any lock, and ends no link: the would-be
// keyring's semaphore, held by another thread, stays that thread's.
KTEST(keys, a_link_that_cannot_begin_releases_no_lock)
{
    const struct cred *cred = current_cred();
    struct key *not_ring = key_alloc(&key_type_user, "not a keyring", cred->fsuid, cred->fsgid,
                                     cred, KEY_POS_ALL, KEY_ALLOC_NOT_IN_QUOTA);
    KASSERT(!IS_ERR(not_ring), "%ld", PTR_ERR(not_ring));
    KASSERT(key_instantiate_and_link(not_ring, "x", 1, nullptr, nullptr) == 0);
    static sem_holder holder;
    holder.sem = &not_ring->sem;
    init_completion(&holder.held);
    init_completion(&holder.release);
    struct task_struct *t = kthread_run(hold_sem, &holder, "keysemhold");
    KASSERT(!IS_ERR(t));
    get_task_struct(t);
    wait_for_completion(&holder.held);
    for (int reject = 0; reject < 2; reject++) {
        struct key *key = key_alloc(&key_type_user, "linked nowhere", cred->fsuid, cred->fsgid,
                                    cred, KEY_POS_ALL, KEY_ALLOC_NOT_IN_QUOTA);
        KASSERT(!IS_ERR(key), "%ld", PTR_ERR(key));
        int ret = reject ? key_reject_and_link(key, 10, ENOKEY, not_ring, nullptr)
                         : key_instantiate_and_link(key, "y", 1, not_ring, nullptr);
        KEXPECT_EQ(ret, -ENOTDIR, "reject %d", reject);
        bool taken = down_write_trylock(&not_ring->sem);
        KEXPECT(!taken, "reject %d: the holder's semaphore was released under it", reject);
        if (taken)
            up_write(&not_ring->sem);
        key_put(key);
    }
    complete(&holder.release);
    kthread_stop(t);
    put_task_struct(t);
    key_put(not_ring);
}

// Adding a key of the description of one still being made links a new key
// in its place: the one being made keeps its empty payload for its maker.
KTEST(keys, adding_over_a_key_being_made_links_a_new_key)
{
    const struct cred *cred = current_cred();
    struct key *ring = keyring_alloc("ktest pending ring", cred->fsuid, cred->fsgid, cred,
                                     KEY_POS_ALL, KEY_ALLOC_NOT_IN_QUOTA, nullptr);
    KASSERT(!IS_ERR(ring), "%ld", PTR_ERR(ring));
    struct key *pending = key_alloc(&key_type_user, "pending", cred->fsuid, cred->fsgid, cred,
                                    KEY_POS_ALL, KEY_ALLOC_NOT_IN_QUOTA);
    KASSERT(!IS_ERR(pending), "%ld", PTR_ERR(pending));
    set_bit(KEY_FLAG_USER_CONSTRUCT, &pending->flags);
    KEXPECT_EQ(key_link(ring, pending), 0);
    key_ref_t added = key_create_or_update(make_key_ref(ring, true), "user", "pending", "new", 3,
                                           KEY_POS_ALL, KEY_ALLOC_NOT_IN_QUOTA);
    KASSERT(!IS_ERR(added), "%ld", PTR_ERR(added));
    KEXPECT(key_ref_to_ptr(added) != pending, "the key being made was updated");
    KEXPECT(!pending->payload.data, "the key being made got a payload");
    key_ref_t found = keyring_search(make_key_ref(ring, true), &key_type_user, "pending");
    KEXPECT(!IS_ERR(found) && key_ref_to_ptr(found) == key_ref_to_ptr(added),
            "the keyring links the added key");
    if (!IS_ERR(found))
        key_ref_put(found);
    KEXPECT_EQ(key_instantiate_and_link(pending, "made", 4, nullptr, nullptr), 0);
    KEXPECT_EQ(pending->datalen, 4);
    KEXPECT(!test_bit(KEY_FLAG_USER_CONSTRUCT, &pending->flags));
    key_ref_put(added);
    key_put(pending);
    key_put(ring);
}

// The waiting form hands binary callout data and the auxiliary data to the
// upcall and returns the made key; the asynchronous forms return the key
// while it is still under construction, and its waiter sees the outcome.
KTEST(keys, request_forms_pass_aux_data_and_the_async_ones_do_not_wait)
{
    KASSERT(register_key_type(&ktest_upcall_type) == 0);
    // The made keys go to the user session keyring, where a search finds them.
    KASSERT(install_user_keyrings() == 0);
    int marker;
    upcall = {};
    struct key *key = request_key_with_auxdata(&ktest_upcall_type, "sync", "a\0b", 3, &marker);
    KASSERT(!IS_ERR(key), "%ld", PTR_ERR(key));
    KEXPECT_EQ(upcall.calls, 1);
    KEXPECT(upcall.aux == &marker);
    KEXPECT(strcmp(upcall.op, "create") == 0, "%s", upcall.op);
    KEXPECT_EQ(upcall.callout_len, 3U);
    KEXPECT(memcmp(upcall.callout, "a\0b", 3) == 0, "the callout's bytes past a NUL");
    KEXPECT(test_bit(KEY_FLAG_INSTANTIATED, &key->flags));
    KEXPECT_EQ(key->datalen, 4);
    struct key *again = request_key(&ktest_upcall_type, "sync", "x");
    KEXPECT(again == key, "a second request finds the key");
    KEXPECT_EQ(upcall.calls, 1, "and runs no upcall");
    if (!IS_ERR(again))
        key_put(again);
    key_put(key);

    // Each asynchronous form, finished by instantiation and by failure.
    static const struct {
        const char *desc;
        bool with_aux;
        int outcome;    // what the construction ends with
    } cases[] = {
        { "async", false, 0 },
        { "async-aux", true, 0 },
        { "async-fails", false, -EIO },
        { "async-aux-fails", true, -EIO },
    };
    for (const auto &c : cases) {
        upcall = {};
        upcall.leave_open = true;
        key = c.with_aux ? request_key_async_with_auxdata(&ktest_upcall_type, c.desc, "cb", 2, &marker)
                         : request_key_async(&ktest_upcall_type, c.desc, "cb", 2);
        KASSERT(!IS_ERR(key), "%s: %ld", c.desc, PTR_ERR(key));
        KEXPECT_EQ(upcall.calls, 1, "%s", c.desc);
        KEXPECT(upcall.aux == (c.with_aux ? &marker : nullptr), "%s", c.desc);
        KEXPECT(upcall.cons && upcall.cons->key == key, "%s", c.desc);
        KEXPECT(test_bit(KEY_FLAG_USER_CONSTRUCT, &key->flags), "%s: returned before it is made",
                c.desc);
        KEXPECT(!test_bit(KEY_FLAG_INSTANTIATED, &key->flags), "%s", c.desc);
        if (!upcall.cons) {
            key_put(key);
            continue;
        }
        if (c.outcome == 0)
            KEXPECT_EQ(key_instantiate_and_link(key, "late", 4, nullptr, upcall.cons->authkey), 0,
                       "%s", c.desc);
        complete_request_key(upcall.cons, c.outcome);
        KEXPECT_EQ(wait_for_key_construction(key, false), c.outcome == 0 ? 0 : -ENOKEY, "%s",
                   c.desc);
        KEXPECT(!test_bit(KEY_FLAG_USER_CONSTRUCT, &key->flags), "%s", c.desc);
        key_put(key);
    }
    // The made keys die with their type.
    unregister_key_type(&ktest_upcall_type);
}

namespace {

constexpr const char *keys_proc_dir = "/ktest_keys_proc";
constexpr const char *proc_keys = "/ktest_keys_proc/keys";

// Reads a /proc/keys file in pieces of `piece` bytes and hands seen() the
// serial at the head of each line: the last read's result (0 at the end),
// or -EINVAL for a line that does not start with eight hexadecimal digits.
// With `yielding`, other threads get the CPU between pieces.
template <typename F> ssize_t scan_proc_keys(size_t piece, F seen, bool yielding = false)
{
    char *buf = (char *)kmalloc(piece, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    struct file *f = filp_open(proc_keys, O_RDONLY, 0);
    if (IS_ERR(f)) {
        kfree(buf);
        return PTR_ERR(f);
    }
    loff_t pos = 0;
    ssize_t r = 0;
    size_t col = 0;
    u32 serial = 0;
    bool bad = false;
    {
        ktest_fs::kernel_ds ds;
        while (!bad && (r = vfs_read(f, as_user_ptr(buf), piece, &pos)) > 0) {
            if (yielding)
                yield();
            for (ssize_t i = 0; i < r; i++) {
                char c = buf[i];
                if (c == '\n') {
                    bad |= col < 8;
                    seen((key_serial_t)serial);
                    col = 0;
                    serial = 0;
                    continue;
                }
                if (col < 8) {
                    int d = hex_to_bin(c);
                    bad |= d < 0;
                    serial = serial << 4 | (u32)(d & 0xf);
                }
                col++;
            }
        }
    }
    filp_close(f, nullptr);
    flush_delayed_fput();
    kfree(buf);
    return bad ? -EINVAL : r;
}

// What one pass over the listing found of a set of keys: each line's
// serial above the last one's (the listing is in serial order, every key
// once), and how often each of the set's keys was seen.
struct key_census {
    const key_serial_t *serials;
    int n;
    int *seen;                  // n counters
    int lines;
    bool ordered;

    void start()
    {
        memset(seen, 0, sizeof(int) * n);
        lines = 0;
        ordered = true;
        last = 0;
    }
    void operator()(key_serial_t s)
    {
        ordered &= s > last;
        last = s;
        lines++;
        for (int i = 0; i < n; i++)
            seen[i] += serials[i] == s;
    }
    // The first of the set not seen exactly once, or -1.
    int odd_one() const
    {
        for (int i = 0; i < n; i++) {
            if (seen[i] != 1)
                return i;
        }
        return -1;
    }
    key_serial_t last;
};

// A key of this type describes itself at length: a listing of a thousand
// of them is larger than any buffer the kernel allocates in one piece.
constexpr size_t long_description = 8000;
char long_text[long_description];

void long_describe(const struct key *key, struct seq_file *m)
{
    seq_write(m, long_text, sizeof(long_text));
}

struct key_type ktest_long_type = {
    .name = "ktest_long",
    .instantiate = ktest_instantiate,
    .match = key_default_match,
    .describe = long_describe,
};

struct key *viewable_key(struct key_type *type, const char *desc)
{
    const struct cred *cred = current_cred();
    struct key *key = key_alloc(type, desc, cred->fsuid, cred->fsgid, cred,
                                KEY_POS_ALL | KEY_USR_VIEW, KEY_ALLOC_NOT_IN_QUOTA);
    if (IS_ERR(key))
        return key;
    int err = key_instantiate_and_link(key, "x", 1, nullptr, nullptr);
    if (err) {
        key_put(key);
        return (struct key *)ERR_PTR(err);
    }
    return key;
}

} // namespace

// A listing far larger than the largest single allocation (over 8 MiB) is
// read whole, each key once, in serial order.
KTEST(keys, proc_keys_lists_more_keys_than_one_buffer_holds)
{
    ktest_fs::mounted_fs proc(keys_proc_dir, "proc");
    KASSERT(proc.ok(), "%d", proc.err);
    memset(long_text, 'x', sizeof(long_text));
    KASSERT(register_key_type(&ktest_long_type) == 0);
    constexpr int n = 1100;
    auto **held = (struct key **)vzalloc(n * sizeof(struct key *));
    auto *serials = (key_serial_t *)vzalloc(n * sizeof(key_serial_t));
    auto *seen = (int *)vzalloc(n * sizeof(int));
    int made = 0;
    if (held && serials && seen) {
        for (; made < n; made++) {
            char desc[16];
            snprintf(desc, sizeof(desc), "long %d", made);
            struct key *key = viewable_key(&ktest_long_type, desc);
            if (IS_ERR(key))
                break;
            held[made] = key;
            serials[made] = key->serial;
        }
    }
    KEXPECT_EQ(made, n);
    if (made == n) {
        key_census census = { serials, n, seen, 0, true, 0 };
        census.start();
        KEXPECT_EQ(scan_proc_keys(PAGE_SIZE, [&](key_serial_t s) { census(s); }), (ssize_t)0);
        KEXPECT(census.ordered, "a line out of serial order");
        int odd = census.odd_one();
        KEXPECT(odd < 0, "key %08x seen %d times", odd < 0 ? 0U : (unsigned)serials[odd],
                odd < 0 ? 0 : seen[odd]);
    }
    for (int i = 0; i < made; i++)
        key_put(held[i]);
    vfree(held);
    vfree(serials);
    vfree(seen);
    unregister_key_type(&ktest_long_type);
}

namespace {

// Makes keys and lets them go, keeping a few alive, until stopped: new
// serials fall anywhere among the others.
struct key_churn {
    atomic_t made;
    int err;
};

int churn_keys(void *arg)
{
    auto *c = (key_churn *)arg;
    struct key *live[16] = {};
    unsigned int i = 0;
    while (!kthread_should_stop()) {
        char desc[24];
        snprintf(desc, sizeof(desc), "churn %u", i);
        struct key *key = viewable_key(&key_type_user, desc);
        if (IS_ERR(key)) {
            c->err = (int)PTR_ERR(key);
            break;
        }
        unsigned int slot = i++ % ARRAY_SIZE(live);
        key_put(live[slot]);
        live[slot] = key;
        atomic_inc(&c->made);
        if (!(i % 8))
            cond_resched();
    }
    for (struct key *key : live)
        key_put(key);
    while (!kthread_should_stop())
        msleep(1);
    return 0;
}

} // namespace

// A reader in pieces smaller than a line, while another thread adds and
// removes keys: every pass lists the keys present throughout exactly once,
// and no key twice.
KTEST(keys, proc_keys_read_in_pieces_sees_each_steady_key_once)
{
    ktest_fs::mounted_fs proc(keys_proc_dir, "proc");
    KASSERT(proc.ok(), "%d", proc.err);
    constexpr int n = 48;
    static struct key *steady[n];
    static key_serial_t serials[n];
    static int seen[n];
    int made = 0;
    for (; made < n; made++) {
        char desc[16];
        snprintf(desc, sizeof(desc), "steady %d", made);
        struct key *key = viewable_key(&key_type_user, desc);
        if (IS_ERR(key))
            break;
        steady[made] = key;
        serials[made] = key->serial;
    }
    KEXPECT_EQ(made, n);
    static key_churn churn;
    churn = {};
    struct task_struct *t = made == n ? kthread_run(churn_keys, &churn, "keychurn") : nullptr;
    KEXPECT(!IS_ERR_OR_NULL(t));
    if (!IS_ERR_OR_NULL(t)) {
        get_task_struct(t);
        // The passes race a churn under way: on a loaded host the thread
        // may not have started yet.
        KEXPECT(sleep_until([] { return atomic_read(&churn.made) > 0; }, 60),
                "the churn never made a key");
        key_census census = { serials, n, seen, 0, true, 0 };
        static const size_t pieces[] = { 37, 61, 200 };
        for (int pass = 0; pass < 12; pass++) {
            census.start();
            int before = atomic_read(&churn.made);
            ssize_t r = scan_proc_keys(pieces[pass % ARRAY_SIZE(pieces)],
                                       [&](key_serial_t s) { census(s); }, true);
            KEXPECT_EQ(r, (ssize_t)0, "pass %d", pass);
            KEXPECT(census.ordered, "pass %d: a key twice or out of order", pass);
            int odd = census.odd_one();
            KEXPECT(odd < 0, "pass %d: steady key %08x seen %d times (%d keys made meanwhile)",
                    pass, odd < 0 ? 0U : (unsigned)serials[odd], odd < 0 ? 0 : seen[odd],
                    atomic_read(&churn.made) - before);
        }
        kthread_stop(t);
        put_task_struct(t);
        KEXPECT_EQ(churn.err, 0);
        KEXPECT(atomic_read(&churn.made) > 0);
    }
    for (int i = 0; i < made; i++)
        key_put(steady[i]);
}
