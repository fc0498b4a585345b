#pragma once
// What the parts of the key service share: the trees of keys and of users,
// the type list, time, and the helpers between keys, keyrings, the
// collector and the process keyrings.
#include <tovra/key.h>
#include <tovra/cred.h>
#include <tovra/percpu-rwsem.h>
#include <tovra/rwsem.h>
#include <tovra/workqueue.h>

struct seq_file;

extern "C" {
extern struct rb_root key_serial_tree;
extern spinlock_t key_serial_lock;
extern struct rb_root key_user_tree;
extern spinlock_t key_user_lock;
extern struct mutex key_construction_mutex;
extern struct percpu_rw_semaphore key_types_sem;
extern struct list_head key_types_list;
extern struct key_user root_key_user;
extern struct work_struct key_gc_work;
extern struct mutex key_session_mutex;
extern struct mutex key_user_keyring_mutex;

int __key_link_begin(struct key *keyring, const struct keyring_index_key *index_key,
                     struct assoc_array_edit **_edit);
int __key_link_check_live_key(struct key *keyring, struct key *key);
void __key_link(struct key *key, struct assoc_array_edit **_edit);
void __key_link_end(struct key *keyring, const struct keyring_index_key *index_key,
                    struct assoc_array_edit *edit);
key_ref_t find_key_to_update(key_ref_t keyring_ref, const struct keyring_index_key *index_key);
int keyring_search_iterator(const void *object, void *iterator_data);
void keyring_publish_name(struct key *keyring);
int lookup_user_key_possessed(const struct key *key, const void *target);
int wait_for_key_construction(struct key *key, bool intr);
void key_gc_keytype(struct key_type *ktype);
int key_proc_init(void);
long keyctl_get_keyring_ID(key_serial_t id, int create);
}

namespace keys {

// Seconds of wall time; the expiry and use times of keys.
time_t now();
// The quota limits of a user.
int maxkeys_for(kuid_t uid);
int maxbytes_for(kuid_t uid);
// A keyring's index-key hash, as the associative array's first chunk.
extern "C" u32 hash_key_type_and_desc(const struct keyring_index_key *index_key);
void key_set_index_key(struct keyring_index_key *index_key);
} // namespace keys
