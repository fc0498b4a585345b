// In-kernel tests of the key service: the index-key hash's slot rule, the
// quota charged for a key and given back by the collector, and the death
// of a type's keys when the type is unregistered.
#include <tovra/ktest.h>
#include "internal.h"
#include <tovra/delay.h>
#include <tovra/errno.h>
#include <tovra/string.h>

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
