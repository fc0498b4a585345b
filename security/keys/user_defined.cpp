// The two simple key types: "user" (readable data) and "logon" (data that
// only the kernel reads, described as "service:name").
#include "internal.h"
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/seq_file.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>

namespace {

constexpr size_t max_user_payload = 32767;

struct user_key_payload *new_payload(struct key_preparsed_payload *prep)
{
    if (!prep->data || prep->datalen == 0 || prep->datalen > max_user_payload)
        return static_cast<struct user_key_payload *>(ERR_PTR(-EINVAL));
    auto *upayload = static_cast<struct user_key_payload *>(
        kmalloc(sizeof(struct user_key_payload) + prep->datalen, GFP_KERNEL));
    if (!upayload)
        return static_cast<struct user_key_payload *>(ERR_PTR(-ENOMEM));
    upayload->datalen = (unsigned short)prep->datalen;
    memcpy(upayload->data, prep->data, prep->datalen);
    return upayload;
}

} // namespace

extern "C" {

static int user_instantiate(struct key *key, struct key_preparsed_payload *prep)
{
    if (!prep->data || prep->datalen == 0 || prep->datalen > max_user_payload)
        return -EINVAL;
    if (int ret = key_payload_reserve(key, prep->datalen); ret < 0)
        return ret;
    struct user_key_payload *upayload = new_payload(prep);
    if (IS_ERR(upayload))
        return (int)PTR_ERR(upayload);
    rcu_assign_pointer(key->payload.rcudata, upayload);
    return 0;
}

// Under the key's semaphore for writing.
static int user_update(struct key *key, struct key_preparsed_payload *prep)
{
    struct user_key_payload *upayload = new_payload(prep);
    if (IS_ERR(upayload))
        return (int)PTR_ERR(upayload);
    if (int ret = key_payload_reserve(key, prep->datalen); ret < 0) {
        kfree(upayload);
        return ret;
    }
    auto *zap = static_cast<struct user_key_payload *>(key->payload.data);
    rcu_assign_pointer(key->payload.rcudata, upayload);
    key->expiry = 0;
    if (zap)
        kfree_rcu(zap, rcu);
    return 0;
}

static void user_revoke(struct key *key)
{
    auto *upayload = static_cast<struct user_key_payload *>(key->payload.data);
    // Giving back bytes cannot fail.
    (void)key_payload_reserve(key, 0);
    if (upayload) {
        rcu_assign_pointer(key->payload.rcudata, nullptr);
        kfree_rcu(upayload, rcu);
    }
}

static void user_destroy(struct key *key)
{
    kfree(key->payload.data);
}

static void user_describe(const struct key *key, struct seq_file *m)
{
    seq_puts(m, key->description);
    if (test_bit(KEY_FLAG_INSTANTIATED, &key->flags) && !test_bit(KEY_FLAG_NEGATIVE, &key->flags))
        seq_printf(m, ": %u", key->datalen);
}

// Under the key's semaphore for reading.
static long user_read(const struct key *key, user_ptr<char> buffer, size_t buflen)
{
    auto *upayload = static_cast<const struct user_key_payload *>(key->payload.data);
    if (!upayload)
        return -EKEYREVOKED;
    long ret = upayload->datalen;
    if (buffer && buflen > 0) {
        size_t n = min(buflen, (size_t)upayload->datalen);
        if (copy_to_user(buffer, upayload->data, n) != 0)
            ret = -EFAULT;
    }
    return ret;
}

static int logon_vet_description(const char *desc)
{
    const char *p = strchr(desc, ':');
    return p && p != desc ? 0 : -EINVAL;
}

int key_default_match(const struct key *key, const void *description)
{
    return strcmp(key->description, static_cast<const char *>(description)) == 0;
}

struct key_type key_type_user = {
    .name = "user",
    .def_datalen = 0,
    .def_lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT,
    .instantiate = user_instantiate,
    .update = user_update,
    .match = key_default_match,
    .revoke = user_revoke,
    .destroy = user_destroy,
    .describe = user_describe,
    .read = user_read,
};
EXPORT_SYMBOL_GPL(key_type_user);

struct key_type key_type_logon = {
    .name = "logon",
    .def_datalen = 0,
    .def_lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT,
    .vet_description = logon_vet_description,
    .instantiate = user_instantiate,
    .update = user_update,
    .match = key_default_match,
    .revoke = user_revoke,
    .destroy = user_destroy,
    .describe = user_describe,
};
EXPORT_SYMBOL_GPL(key_type_logon);

} // extern "C"
