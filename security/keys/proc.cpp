// /proc/keys (the keys the reader may view) and /proc/key-users (the
// accounting of every user that owns keys).
#include "internal.h"
#include <tovra/errno.h>
#include <tovra/fs.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/panic.h>
#include <tovra/proc_fs.h>
#include <tovra/seq_file.h>
#include <tovra/string.h>
#include <tovra/user_namespace.h>

namespace {

// The time left before expiry, in the unit that fits it.
void format_expiry(char *buf, size_t size, const struct key *key, time_t now)
{
    if (key->expiry == 0) {
        snprintf(buf, size, "perm");
    } else if (now >= key->expiry) {
        snprintf(buf, size, "expd");
    } else {
        unsigned long timo = (unsigned long)(key->expiry - now);
        if (timo < 60)
            snprintf(buf, size, "%lus", timo);
        else if (timo < 60 * 60)
            snprintf(buf, size, "%lum", timo / 60);
        else if (timo < 60 * 60 * 24)
            snprintf(buf, size, "%luh", timo / (60 * 60));
        else if (timo < 60 * 60 * 24 * 7)
            snprintf(buf, size, "%lud", timo / (60 * 60 * 24));
        else
            snprintf(buf, size, "%luw", timo / (60 * 60 * 24 * 7));
    }
}

// Under key_serial_lock.
void show_key(struct seq_file *m, struct key *key, time_t now)
{
    const struct cred *cred = current_cred();
    if (!kuid_has_mapping(cred->user_ns, key->user->uid))
        return;
    key_ref_t key_ref = make_key_ref(key, false);
    if (key->perm & KEY_POS_VIEW) {
        struct keyring_search_context ctx = {};
        ctx.index_key = key->index_key;
        ctx.cred = cred;
        ctx.match = lookup_user_key_possessed;
        ctx.match_data = key;
        ctx.flags = KEYRING_SEARCH_NO_STATE_CHECK;
        key_ref_t skey_ref = search_my_process_keyrings(&ctx);
        if (!IS_ERR(skey_ref)) {
            key_ref_put(skey_ref);
            key_ref = make_key_ref(key, true);
        }
    }
    if (key_task_permission(key_ref, cred, KEY_NEED_VIEW) < 0)
        return;
    char xbuf[16];
    format_expiry(xbuf, sizeof(xbuf), key, now);
    unsigned long flags = READ_ONCE(key->flags);
    auto flag = [flags](int bit, char c) { return (flags & (1UL << bit)) ? c : '-'; };
    seq_printf(m, "%08x %c%c%c%c%c%c%c %5d %4s %08x %5d %5d %-9.9s ", key->serial,
               flag(KEY_FLAG_INSTANTIATED, 'I'), flag(KEY_FLAG_REVOKED, 'R'),
               flag(KEY_FLAG_DEAD, 'D'), flag(KEY_FLAG_IN_QUOTA, 'Q'),
               flag(KEY_FLAG_USER_CONSTRUCT, 'U'), flag(KEY_FLAG_NEGATIVE, 'N'),
               flag(KEY_FLAG_INVALIDATED, 'i'), atomic_read(&key->usage), xbuf, key->perm,
               from_kuid_munged(cred->user_ns, key->uid), from_kgid_munged(cred->user_ns, key->gid),
               key->type->name);
    if (key->type->describe)
        key->type->describe(key, m);
    seq_putc(m, '\n');
}

// /proc/keys is read a record at a time: the position is the serial of the
// next key, so a reader in small pieces sees each key that stays in the
// tree exactly once while others come and go, and the listing needs no
// buffer for all keys at once. key_serial_lock is held from start to stop.

// The first key with a serial of at least pos, or NULL. Under the lock.
struct key *key_at_or_after(loff_t pos)
{
    if (pos > INT_MAX)
        return nullptr;
    struct key *found = nullptr;
    struct rb_node *n = key_serial_tree.rb_node;
    while (n) {
        struct key *key = rb_entry(n, struct key, serial_node);
        if (pos <= key->serial) {
            found = key;
            n = n->rb_left;
        } else {
            n = n->rb_right;
        }
    }
    return found;
}

void *proc_keys_start(struct seq_file *m, loff_t *pos)
{
    spin_lock(&key_serial_lock);
    struct key *key = key_at_or_after(*pos);
    if (key)
        *pos = key->serial;
    return key;
}

void *proc_keys_next(struct seq_file *m, void *v, loff_t *pos)
{
    auto *key = (struct key *)v;
    struct rb_node *n = rb_next(&key->serial_node);
    // Past the last key: a later start finds nothing at or after it, or
    // the keys made since.
    *pos = (loff_t)key->serial + 1;
    if (!n)
        return nullptr;
    key = rb_entry(n, struct key, serial_node);
    *pos = key->serial;
    return key;
}

void proc_keys_stop(struct seq_file *m, void *v)
{
    spin_unlock(&key_serial_lock);
}

int proc_keys_show(struct seq_file *m, void *v)
{
    auto *key = (struct key *)v;
    // A key whose last reference went waits for the collector.
    if (atomic_read(&key->usage) != 0)
        show_key(m, key, keys::now());
    return 0;
}

const struct seq_operations proc_keys_ops = {
    .start = proc_keys_start,
    .stop = proc_keys_stop,
    .next = proc_keys_next,
    .show = proc_keys_show,
};

int proc_key_users_show(struct seq_file *m, void *v)
{
    spin_guard g(&key_user_lock);
    for (struct rb_node *n = rb_first(&key_user_tree); n; n = rb_next(n)) {
        struct key_user *user = rb_entry(n, struct key_user, node);
        if (!kuid_has_mapping(current_user_ns(), user->uid))
            continue;
        seq_printf(m, "%5u: %5d %d/%d %d/%d %d/%d\n", from_kuid_munged(current_user_ns(), user->uid),
                   atomic_read(&user->usage), atomic_read(&user->nkeys),
                   atomic_read(&user->nikeys), user->qnkeys, keys::maxkeys_for(user->uid),
                   user->qnbytes, keys::maxbytes_for(user->uid));
    }
    return 0;
}

} // namespace

extern "C" {

static int proc_keys_open(struct inode *inode, struct file *file)
{
    return seq_open(file, &proc_keys_ops);
}

static int proc_key_users_open(struct inode *inode, struct file *file)
{
    return single_open(file, proc_key_users_show, nullptr);
}

} // extern "C"

namespace {

const struct file_operations proc_keys_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_keys_open,
    .release = seq_release,
};

const struct file_operations proc_key_users_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_key_users_open,
    .release = single_release,
};

} // namespace

extern "C" {

int __init key_proc_init(void)
{
    if (!proc_create("keys", 0, nullptr, &proc_keys_fops))
        panic("Cannot create /proc/keys\n");
    if (!proc_create("key-users", 0, nullptr, &proc_key_users_fops))
        panic("Cannot create /proc/key-users\n");
    return 0;
}
__initcall(key_proc_init);

} // extern "C"
