// Keyrings: keys whose payload is an associative array of links to other
// keys, one per (type, description); searching them (nested, bounded in
// depth, under RCU), linking with quota and cycle checks, unlinking,
// clearing, the table of named keyrings and the purge of dead links.
#include "internal.h"
#include <tovra/assoc_array_priv.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/kernel.h>
#include <tovra/spinlock.h>
#include <tovra/sched.h>
#include <tovra/seq_file.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>
#include <tovra/user_namespace.h>

namespace {

// Keyrings at depths 0 to 6 are searched, the starting one being depth 0. descend_iterator refuses
// a child once its parent sits at depth 6, which also bounds the recursion on the kernel stack.
constexpr int KEYRING_SEARCH_MAX_DEPTH = 6;
// Tag bit set in an array leaf that points to a keyring. It relies on struct key being aligned to
// at least four bytes, so the bit is clear in every untagged key address.
constexpr unsigned long KEYRING_PTR_SUBTYPE = 0x2;
// Must stay a power of two, because keyring_hash masks with the size minus one.
constexpr unsigned KEYRING_NAME_HASH_SIZE = 32;

} // namespace

extern "C" {

struct list_head keyring_name_hash[KEYRING_NAME_HASH_SIZE];
DEFINE_RWLOCK(keyring_name_lock);
// Nests inside a keyring's own semaphore: __key_link_begin takes it second, and __key_link_end
// gives it back first. Taking the two in the other order elsewhere could deadlock.
DECLARE_RWSEM(keyring_serialise_link_sem);

} // extern "C"

namespace {

// The list heads are set up by the first publish, not at boot. The flag is written under the write
// lock and read under the read lock, so a reader that sees it true also sees initialised heads.
bool keyring_name_hash_ready;

bool keyring_ptr_is_keyring(const void *x)
{
    return (unsigned long)x & KEYRING_PTR_SUBTYPE;
}

// Works on tagged leaves and plain key pointers alike, since clearing an unset bit changes
// nothing. search_nested_keyrings relies on this when it passes a bare keyring to
// keyring_compare_object.
struct key *keyring_ptr_to_key(const void *x)
{
    return (struct key *)((unsigned long)x & ~KEYRING_PTR_SUBTYPE);
}

void *keyring_key_to_ptr(struct key *key)
{
    if (key->type == &key_type_keyring)
        return (void *)((unsigned long)key | KEYRING_PTR_SUBTYPE);
    return key;
}

// Sums the bytes modulo 32: "ab" gives 97 + 98 = 195, and 195 & 31 is bucket 3. "ba" lands there
// too, so a lookup must still compare the whole name.
unsigned keyring_hash(const char *desc)
{
    unsigned bucket = 0;
    for (; *desc; desc++)
        bucket += (unsigned char)*desc;
    return bucket & (KEYRING_NAME_HASH_SIZE - 1);
}

// Multiplies a 64-bit value by a 32-bit one and adds the top 32 bits of the 96-bit product back
// into the low 64. With x = 0x8000000000000001 and y = 4, hi is 0x200000000 and lo is 4, so the
// result is 4 + 0 + 2 = 6.
u64 fold(u64 x, u32 y)
{
    u64 hi = (u64)(u32)(x >> 32) * y;
    u64 lo = (u64)(u32)x * y;
    return lo + ((u64)(u32)hi << 32) + (u32)(hi >> 32);
}

constexpr u32 fan_mask = 0xf;

// The 32-bit chunk at index n of an index key (see the hash for chunk 0).
unsigned long index_key_chunk(const struct keyring_index_key *index_key, unsigned n)
{
    unsigned long type = (unsigned long)index_key->type;
    const unsigned char *d = reinterpret_cast<const unsigned char *>(index_key->description);
    size_t len = index_key->desc_len;
    switch (n) {
    case 0:
        return keys::hash_key_type_and_desc(index_key);
    case 1:
        // Only the low byte of the length: the bytes themselves tell longer
        // descriptions apart, and the type keeps its own bits.
        return (len & 0xff) | (type << 8);
    case 2: {
        unsigned long chunk = type >> 24;
        for (unsigned i = 0; i < 3 && i < len; i++)
            chunk |= (unsigned long)d[i] << (8 * (i + 1));
        return chunk;
    }
    default: {
        // Chunk 2 takes description bytes 0 to 2, so chunk 3 starts at byte 3 and covers 3 to 6,
        // chunk 4 covers 7 to 10, and so on. Bytes past the end read as zero, which lets a short
        // key be compared with a longer one.
        size_t offset = 4 * (size_t)(n - 3) + 3;
        unsigned long chunk = 0;
        for (unsigned i = 0; i < 4 && offset + i < len; i++)
            chunk |= (unsigned long)d[offset + i] << (8 * i);
        return chunk;
    }
    }
}

unsigned chunk_count(const struct keyring_index_key *index_key)
{
    size_t len = index_key->desc_len;
    // Rounds the bytes after the first three up to whole chunks: length 3 gives 3 chunks, lengths
    // 4 to 7 give 4, and length 8 gives 5.
    return len <= 3 ? 3 : 3 + (unsigned)((len - 3 + 3) / 4);
}

} // namespace

namespace keys {

// The type's address is mixed in along with the description, so equal descriptions under different
// types normally hash apart. Both desc_len and the type must be set beforehand. The value depends
// on where the type lives in memory and means nothing outside the running kernel.
extern "C" u32 hash_key_type_and_desc(const struct keyring_index_key *index_key)
{
    const unsigned char *description =
        reinterpret_cast<const unsigned char *>(index_key->description);
    size_t desc_len = index_key->desc_len;
    u64 acc = (u64)(unsigned long)index_key->type * (desc_len + 13);
    acc = fold(acc, 9207);
    for (size_t i = 0; i < desc_len; i += 4) {
        // Packs up to four bytes, lowest first. A final short piece is padded with zero bits, so
        // the loop never reads beyond desc_len.
        u32 piece = 0;
        for (size_t j = 0; j < 4 && i + j < desc_len; j++)
            piece |= (u32)description[i + j] << (8 * j);
        acc = fold(acc, piece);
        acc = fold(acc, 9207);
    }
    u32 hash = (u32)acc ^ (u32)(acc >> 32);
    // Keyrings gather under slot 0 of the root; other keys never go there.
    if (index_key->type != &key_type_keyring && (hash & fan_mask) == 0)
        return hash | (hash >> (32 - 4)) | 1;
    // Forces the low four bits to zero while folding them into the next four: 0x12 becomes 0x12 +
    // 0x120 = 0x132, then 0x130. The branch above does the reverse for other types: 0xa0000010
    // picks up its top nibble and a one, giving 0xa000001b.
    if (index_key->type == &key_type_keyring && (hash & fan_mask) != 0)
        return (hash + (hash << 4)) & ~fan_mask;
    return hash;
}

// The length has to match the description before the key is hashed, compared or inserted, since
// those steps read desc_len and do not look for the terminator.
void key_set_index_key(struct keyring_index_key *index_key)
{
    index_key->desc_len = strlen(index_key->description);
}

} // namespace keys

extern "C" {

// The array counts levels in bits while the chunks are 32 bits wide, so level 36 reads chunk 1.
// The object variant below must divide in the same way, or a lookup would take a different path
// from the insertion.
static unsigned long keyring_get_key_chunk(const void *data, int level)
{
    return index_key_chunk(static_cast<const struct keyring_index_key *>(data),
                           (unsigned)level / 32);
}

static unsigned long keyring_get_object_key_chunk(const void *object, int level)
{
    return index_key_chunk(&keyring_ptr_to_key(object)->index_key, (unsigned)level / 32);
}

static bool keyring_compare_object(const void *object, const void *data)
{
    const auto *index_key = static_cast<const struct keyring_index_key *>(data);
    const struct key *key = keyring_ptr_to_key(object);
    // Lengths are compared first so that memcmp stays within both descriptions.
    return key->index_key.type == index_key->type &&
           key->index_key.desc_len == index_key->desc_len &&
           memcmp(key->index_key.description, index_key->description, index_key->desc_len) == 0;
}

// The first differing bit of the two keys' chunks, so that the difference
// always agrees with what the array reads.
static int keyring_diff_objects(const void *object, const void *data)
{
    const struct keyring_index_key *a = &keyring_ptr_to_key(object)->index_key;
    const auto *b = static_cast<const struct keyring_index_key *>(data);
    // Uses the larger chunk count so that a tail present in only one description is compared
    // against zeros instead of being ignored.
    unsigned n = max(chunk_count(a), chunk_count(b));
    for (unsigned i = 0; i < n; i++) {
        unsigned long x = index_key_chunk(a, i) ^ index_key_chunk(b, i);
        if (x)
            return (int)(i * 32 + __builtin_ctzl(x));
    }
    // No chunk differs.
    return -1;
}

// Drops the reference the link held on its key, taken by __key_link or, for a link kept through a
// purge, by keyring_gc_select_iterator.
static void keyring_free_object(void *object)
{
    key_put(keyring_ptr_to_key(object));
}

} // extern "C"

extern "C" const struct assoc_array_ops keyring_assoc_array_ops = {
    .get_key_chunk = keyring_get_key_chunk,
    .get_object_key_chunk = keyring_get_object_key_chunk,
    .compare_object = keyring_compare_object,
    .diff_objects = keyring_diff_objects,
    .free_object = keyring_free_object,
};

extern "C" {

// An anonymous keyring stays out of the table and cannot be found by name. Entries go to the tail,
// so among equal names find_keyring_by_name meets the oldest first.
void keyring_publish_name(struct key *keyring)
{
    if (!keyring->description)
        return;
    write_lock(&keyring_name_lock);
    if (!keyring_name_hash_ready) {
        for (auto &head : keyring_name_hash)
            INIT_LIST_HEAD(&head);
        keyring_name_hash_ready = true;
    }
    list_add_tail(&keyring->type_data.link, &keyring_name_hash[keyring_hash(keyring->description)]);
    write_unlock(&keyring_name_lock);
}

static int keyring_instantiate(struct key *keyring, struct key_preparsed_payload *prep)
{
    // A keyring takes no initial data; its contents come only through links.
    if (prep->datalen != 0)
        return -EINVAL;
    // The array is made ready before the name is published, because another task may find the
    // keyring as soon as it is in the table.
    assoc_array_init(&keyring->keys);
    keyring_publish_name(keyring);
    return 0;
}

static void keyring_destroy(struct key *keyring)
{
    // Only a positive keyring was published; a negative one keeps its
    // reject error where the name table's link would be.
    if (keyring->description && !test_bit(KEY_FLAG_NEGATIVE, &keyring->flags) &&
        keyring->type_data.link.next) {
        // Until this removal, a name lookup can still meet the keyring although its last reference
        // is gone. That is why the lookup takes its reference with atomic_inc_not_zero.
        write_lock(&keyring_name_lock);
        list_del(&keyring->type_data.link);
        write_unlock(&keyring_name_lock);
    }
    assoc_array_destroy(&keyring->keys, &keyring_assoc_array_ops);
}

static void keyring_revoke(struct key *keyring)
{
    // The clear can yield an error, a null edit when there is nothing to apply, or an edit to
    // apply. On error the links stay, and so does their quota charge. Unlike keyring_clear, this
    // takes no semaphore itself.
    struct assoc_array_edit *edit = assoc_array_clear(&keyring->keys, &keyring_assoc_array_ops);
    if (!IS_ERR(edit)) {
        if (edit)
            assoc_array_apply_edit(edit);
        (void)key_payload_reserve(keyring, 0);
    }
}

static void keyring_describe(const struct key *keyring, struct seq_file *m)
{
    seq_puts(m, keyring->description ? keyring->description : "[anon]");
    // The link count is shown only for a positive keyring. One that is negative or still being
    // made shows its name alone.
    if (test_bit(KEY_FLAG_INSTANTIATED, &keyring->flags) &&
        !test_bit(KEY_FLAG_NEGATIVE, &keyring->flags)) {
        if (keyring->keys.nr_leaves_on_tree != 0)
            seq_printf(m, ": %lu", keyring->keys.nr_leaves_on_tree);
        else
            seq_puts(m, ": empty");
    }
}

} // extern "C"

namespace {

// Carries the position of a read from one link to the next. count is in bytes and grows by one
// serial at a time; buflen is already cut to what the links need.
struct read_context {
    user_ptr<char> buffer;
    size_t buflen;
    size_t count;
};

int keyring_read_iterator(const void *object, void *data)
{
    auto *ctx = static_cast<struct read_context *>(data);
    // Returning 1 ends the walk once the buffer is full. Both count and buflen are multiples of
    // the serial size, so a serial is never split at the end.
    if (ctx->count >= ctx->buflen)
        return 1;
    key_serial_t serial = keyring_ptr_to_key(object)->serial;
    if (copy_to_user(ctx->buffer + ctx->count, &serial, sizeof(serial)) != 0)
        return -EFAULT;
    ctx->count += sizeof(serial);
    return 0;
}

} // namespace

extern "C" {

// Under the keyring's semaphore for reading.
static long keyring_read(const struct key *keyring, user_ptr<char> buffer, size_t buflen)
{
    // The buffer must hold whole four-byte serials.
    if ((buflen & 3) != 0)
        return -EINVAL;
    unsigned long nr_keys = keyring->keys.nr_leaves_on_tree;
    if (nr_keys == 0)
        return 0;
    size_t needed = nr_keys * sizeof(key_serial_t);
    // Without a buffer the caller learns the size to allocate: five links report 20 bytes.
    if (!buffer || buflen == 0)
        return (long)needed;
    struct read_context ctx = { buffer, min(buflen, needed), 0 };
    // A full buffer ends the walk with 1, which is no error. With five links and an 8-byte buffer,
    // two serials are copied and 8 is returned, not 20.
    int ret = assoc_array_iterate(&keyring->keys, keyring_read_iterator, &ctx);
    if (ret < 0)
        return ret;
    return (long)ctx.count;
}

struct key_type key_type_keyring = {
    .name = "keyring",
    .def_datalen = 0,
    .def_lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT,
    .instantiate = keyring_instantiate,
    .match = key_default_match,
    .revoke = keyring_revoke,
    .destroy = keyring_destroy,
    .describe = keyring_describe,
    .read = keyring_read,
};
EXPORT_SYMBOL(key_type_keyring);

struct key *keyring_alloc(const char *description, kuid_t uid, kgid_t gid,
                          const struct cred *cred, key_perm_t perm, unsigned long flags,
                          struct key *dest)
{
    struct key *keyring = key_alloc(&key_type_keyring, description, uid, gid, cred, perm, flags);
    if (!IS_ERR(keyring)) {
        // If instantiation or linking to dest fails, the reference is dropped and the error takes
        // the keyring's place, so the caller gets either a finished keyring or an error pointer.
        int ret = key_instantiate_and_link(keyring, nullptr, 0, dest, nullptr);
        if (ret < 0) {
            key_put(keyring);
            keyring = static_cast<struct key *>(ERR_PTR(ret));
        }
    }
    return keyring;
}
EXPORT_SYMBOL(keyring_alloc);

// Judges one candidate key. 0 means carry on, 1 means found, and skipped_ret is returned when the
// key is refused for a recorded reason. Below the starting keyring skipped_ret is 0, so the error
// stays in ctx->result while the walk continues, and a later find overwrites it.
int keyring_search_iterator(const void *object, void *iterator_data)
{
    auto *ctx = static_cast<struct keyring_search_context *>(iterator_data);
    const struct key *key = keyring_ptr_to_key(object);
    // One snapshot serves all the flag tests below, so they cannot disagree if the flags change
    // meanwhile.
    unsigned long kflags = READ_ONCE(key->flags);
    if (key->type != ctx->index_key.type)
        return 0;
    if (ctx->flags & KEYRING_SEARCH_DO_STATE_CHECK) {
        if (kflags & ((1UL << KEY_FLAG_INVALIDATED) | (1UL << KEY_FLAG_REVOKED))) {
            ctx->result = (key_ref_t)ERR_PTR(-EKEYREVOKED);
            return ctx->skipped_ret;
        }
        // An expiry of zero means the key does not expire.
        if (key->expiry && ctx->now >= key->expiry) {
            ctx->result = (key_ref_t)ERR_PTR(-EKEYEXPIRED);
            return ctx->skipped_ret;
        }
    }
    if (!ctx->match(key, ctx->match_data))
        return 0;
    // Possession is settled once, at the starting keyring, and applies to everything reached
    // through it.
    if (!(ctx->flags & KEYRING_SEARCH_NO_CHECK_PERM) &&
        key_task_permission(make_key_ref(key, ctx->possessed), ctx->cred, KEY_NEED_SEARCH) < 0) {
        ctx->result = (key_ref_t)ERR_PTR(-EACCES);
        return ctx->skipped_ret;
    }
    if (ctx->flags & KEYRING_SEARCH_DO_STATE_CHECK) {
        if (kflags & (1UL << KEY_FLAG_NEGATIVE)) {
            // Keeps the read of the reject error after the read of the negative flag; otherwise
            // the flag could be seen set with a stale error.
            smp_rmb();
            ctx->result = (key_ref_t)ERR_PTR(-key->type_data.reject_error);
            return ctx->skipped_ret;
        }
    }
    // No reference is taken here. The result is valid only while the caller stays in its RCU
    // section.
    ctx->result = make_key_ref(key, ctx->possessed);
    return 1;
}

} // extern "C"

namespace {

// State for walking one keyring's links in search of child keyrings. depth belongs to the keyring
// being walked, and an outcome of 0 means nothing has ended the search yet.
struct nested_search {
    struct keyring_search_context *ctx;
    int depth;
    int outcome;    // 1 found, -1 stop (too deep)
};

int search_keyring_level(struct key *keyring, struct keyring_search_context *ctx, int depth);

int descend_iterator(const void *object, void *data)
{
    auto *ns = static_cast<struct nested_search *>(data);
    // The tag answers this without touching the key itself, which keeps the walk past ordinary
    // keys cheap.
    if (!keyring_ptr_is_keyring(object))
        return 0;
    struct key *child = keyring_ptr_to_key(object);
    struct keyring_search_context *ctx = ns->ctx;
    if (ns->depth >= KEYRING_SEARCH_MAX_DEPTH) {
        // An ordinary search just ignores what lies too deep. The cycle check cannot, because a
        // loop might close down there, so it asks for -ELOOP instead.
        if (ctx->flags & KEYRING_SEARCH_DETECT_TOO_DEEP) {
            ctx->result = (key_ref_t)ERR_PTR(-ELOOP);
            ns->outcome = -1;
            return 1;
        }
        return 0;
    }
    // A child the caller may not search is passed over without recording an error.
    if (!(ctx->flags & KEYRING_SEARCH_NO_CHECK_PERM) &&
        key_task_permission(make_key_ref(child, ctx->possessed), ctx->cred, KEY_NEED_SEARCH) < 0)
        return 0;
    // Both a find and a too-deep stop end the walk at every level above.
    int r = search_keyring_level(child, ctx, ns->depth + 1);
    if (r != 0) {
        ns->outcome = r;
        return 1;
    }
    return 0;
}

// Under RCU. 1 found (ctx->result), -1 stopped, 0 not here.
int search_keyring_level(struct key *keyring, struct keyring_search_context *ctx, int depth)
{
    if (READ_ONCE(keyring->flags) & ((1UL << KEY_FLAG_INVALIDATED) | (1UL << KEY_FLAG_REVOKED)))
        return 0;
    // keyring_instantiate is what initialises the array, so a keyring that has not been through it
    // must not be walked.
    if (!test_bit(KEY_FLAG_INSTANTIATED, &keyring->flags) ||
        test_bit(KEY_FLAG_NEGATIVE, &keyring->flags))
        return 0;
    // An iterating search offers every link to the iterator; a direct one goes by index key to at
    // most one link.
    if (ctx->flags & KEYRING_SEARCH_LOOKUP_ITERATE) {
        if (assoc_array_iterate(&keyring->keys, ctx->iterator, ctx) == 1)
            goto found;
    } else {
        const void *object = assoc_array_find(&keyring->keys, &keyring_assoc_array_ops,
                                              &ctx->index_key);
        if (object && ctx->iterator(object, ctx) == 1)
            goto found;
    }
    {
        // The keyring's own links have all been tried by now, so a nearer key wins over one in a
        // child keyring. On a find below, each keyring along the path gets its time of use
        // updated.
        struct nested_search ns = { ctx, depth, 0 };
        assoc_array_iterate(&keyring->keys, descend_iterator, &ns);
        if (ns.outcome == 1 && !(ctx->flags & KEYRING_SEARCH_NO_UPDATE_TIME))
            keyring->last_used_at = ctx->now;
        return ns.outcome;
    }
found:
    // The cycle check also arrives here, with an error pointer in ctx->result. Its
    // KEYRING_SEARCH_NO_UPDATE_TIME flag keeps that pointer from being dereferenced.
    if (!(ctx->flags & KEYRING_SEARCH_NO_UPDATE_TIME)) {
        key_ref_to_ptr(ctx->result)->last_used_at = ctx->now;
        keyring->last_used_at = ctx->now;
    }
    return 1;
}

} // namespace

extern "C" {

// Under RCU: the keyring itself when the search names it, then its links
// and, depth-first, the keyrings below it. True when ctx->result is a find.
bool search_nested_keyrings(struct key *keyring, struct keyring_search_context *ctx)
{
    // The direct comparison and the hash both depend on the length, so it is computed here for
    // callers that set only the description.
    if (ctx->index_key.description)
        ctx->index_key.desc_len = strlen(ctx->index_key.description);
    if ((ctx->flags & KEYRING_SEARCH_LOOKUP_ITERATE) ||
        keyring_compare_object(keyring, &ctx->index_key)) {
        unsigned saved = ctx->flags;
        // For the starting keyring a refusal is final: 2 ends the whole search with the recorded
        // error. State checking is forced on for this one call, and the caller's flags are put
        // back afterwards.
        ctx->skipped_ret = 2;
        ctx->flags |= KEYRING_SEARCH_DO_STATE_CHECK;
        int r = ctx->iterator(keyring_key_to_ptr(keyring), ctx);
        ctx->flags = saved;
        if (r == 1)
            return true;
        if (r == 2)
            return false;
    }
    // From here on, a refused key no longer ends the search.
    ctx->skipped_ret = 0;
    if (ctx->flags & KEYRING_SEARCH_NO_STATE_CHECK)
        ctx->flags &= ~KEYRING_SEARCH_DO_STATE_CHECK;
    return search_keyring_level(keyring, ctx, 0) == 1;
}

key_ref_t keyring_search_aux(key_ref_t keyring_ref, struct keyring_search_context *ctx)
{
    struct key *keyring = key_ref_to_ptr(keyring_ref);
    if (keyring->type != &key_type_keyring)
        return (key_ref_t)ERR_PTR(-ENOTDIR);
    if (!(ctx->flags & KEYRING_SEARCH_NO_CHECK_PERM)) {
        if (int err = key_task_permission(keyring_ref, ctx->cred, KEY_NEED_SEARCH); err < 0)
            return (key_ref_t)ERR_PTR(err);
    }
    ctx->iterator = keyring_search_iterator;
    ctx->possessed = is_key_possessed(keyring_ref);
    // This is what a search that meets no candidate returns. An error recorded on the way, such as
    // -EKEYREVOKED, replaces it.
    ctx->result = (key_ref_t)ERR_PTR(-EAGAIN);

    // The walk and the taking of the reference must share one RCU section; otherwise the key found
    // could be freed between them.
    rcu_read_lock();
    ctx->now = keys::now();
    bool found = search_nested_keyrings(keyring, ctx);
    key_ref_t result = ctx->result;
    if (found)
        __key_get(key_ref_to_ptr(result));
    else if (!IS_ERR(result))
        result = (key_ref_t)ERR_PTR(-EAGAIN);
    rcu_read_unlock();
    return result;
}

// Searches with the caller's credentials. The description serves both as the index for a direct
// lookup and as the data for the type's match. A key that is returned carries a reference, which
// the caller must drop.
key_ref_t keyring_search(key_ref_t keyring, struct key_type *type, const char *description)
{
    struct keyring_search_context ctx = {};
    ctx.index_key.type = type;
    ctx.index_key.description = description;
    ctx.cred = current_cred();
    ctx.match = type->match;
    ctx.match_data = description;
    // A type with a nonzero def_lookup_type has every link offered to its match, for descriptions
    // that cannot be looked up by index.
    ctx.flags = (type->def_lookup_type ? KEYRING_SEARCH_LOOKUP_ITERATE : 0) |
                KEYRING_SEARCH_DO_STATE_CHECK;
    if (!ctx.match)
        return (key_ref_t)ERR_PTR(-ENOKEY);
    return keyring_search_aux(keyring, &ctx);
}
EXPORT_SYMBOL(keyring_search);

// Looks only in this keyring, not in those below it. Returns null when there is nothing to update,
// otherwise a key with a reference taken before the RCU section ends.
key_ref_t find_key_to_update(key_ref_t keyring_ref, const struct keyring_index_key *index_key)
{
    struct key *keyring = key_ref_to_ptr(keyring_ref);
    rcu_read_lock();
    const void *object = assoc_array_find(&keyring->keys, &keyring_assoc_array_ops, index_key);
    struct key *key = object ? keyring_ptr_to_key(object) : nullptr;
    if (key && (key->flags & ((1UL << KEY_FLAG_INVALIDATED) | (1UL << KEY_FLAG_REVOKED))))
        key = nullptr;
    // A key still being made has no payload to update yet, and its maker's
    // instantiation would overwrite (and lose) the update's: a new key
    // takes its place in this keyring instead. Waiting for it here would
    // hold the type, which its maker may need.
    if (key && !test_bit(KEY_FLAG_INSTANTIATED, &key->flags))
        key = nullptr;
    if (key)
        __key_get(key);
    rcu_read_unlock();
    return key ? make_key_ref(key, is_key_possessed(keyring_ref)) : nullptr;
}

struct key *find_keyring_by_name(const char *name, bool skip_perm_check)
{
    if (!name)
        return static_cast<struct key *>(ERR_PTR(-EINVAL));
    read_lock(&keyring_name_lock);
    struct key *found = static_cast<struct key *>(ERR_PTR(-ENOKEY));
    // Before the first publish the list heads are not initialised and must not be walked.
    if (keyring_name_hash_ready) {
        struct key *keyring;
        list_for_each_entry(keyring, &keyring_name_hash[keyring_hash(name)], type_data.link) {
            // Keyrings whose owner has no mapping in the caller's user namespace are treated as
            // absent.
            if (!kuid_has_mapping(current_user_ns(), keyring->user->uid))
                continue;
            if (test_bit(KEY_FLAG_REVOKED, &keyring->flags))
                continue;
            if (strcmp(keyring->description, name) != 0)
                continue;
            if (!skip_perm_check &&
                key_task_permission(make_key_ref(keyring, false), current_cred(),
                                    KEY_NEED_SEARCH) < 0)
                continue;
            // One whose last reference went is being reaped.
            if (!atomic_inc_not_zero(&keyring->usage))
                continue;
            keyring->last_used_at = keys::now();
            found = keyring;
            break;
        }
    }
    read_unlock(&keyring_name_lock);
    return found;
}

// On success it returns with the keyring's semaphore held, plus the serialising one for a keyring
// link, and an edit in *_edit. The caller must then call __key_link_end, whether or not it links.
// On failure nothing is held and no edit is handed over.
int __key_link_begin(struct key *keyring, const struct keyring_index_key *index_key,
                     struct assoc_array_edit **_edit)
{
    if (keyring->type != &key_type_keyring)
        return -ENOTDIR;
    down_write(&keyring->sem);
    int ret = -EKEYREVOKED;
    if (test_bit(KEY_FLAG_REVOKED, &keyring->flags))
        goto error;
    // Opposite keyring links made at once could close a cycle.
    if (index_key->type == &key_type_keyring)
        down_write(&keyring_serialise_link_sem);
    {
        // Prepares the insertion with a null leaf. The steps that can fail happen here, so
        // __key_link can put in the key and apply the edit without an error path.
        struct assoc_array_edit *edit =
            assoc_array_insert(&keyring->keys, &keyring_assoc_array_ops, index_key, nullptr);
        if (IS_ERR(edit)) {
            ret = (int)PTR_ERR(edit);
            goto error_sem;
        }
        // Only a new link is charged.
        if (!edit->dead_leaf) {
            ret = key_payload_reserve(keyring, keyring->datalen + sizeof(key_serial_t));
            if (ret < 0) {
                assoc_array_cancel_edit(edit);
                goto error_sem;
            }
        }
        *_edit = edit;
    }
    return 0;
error_sem:
    if (index_key->type == &key_type_keyring)
        up_write(&keyring_serialise_link_sem);
error:
    up_write(&keyring->sem);
    return ret;
}

} // extern "C"

namespace {

int keyring_detect_cycle_iterator(const void *object, void *iterator_data)
{
    auto *ctx = static_cast<struct keyring_search_context *>(iterator_data);
    // Compares addresses, not descriptions, since different keyrings may share a name.
    if (keyring_ptr_to_key(object) != ctx->match_data)
        return 0;
    ctx->result = (key_ref_t)ERR_PTR(-EDEADLK);
    return 1;
}

int identity_match(const struct key *key, const void *target)
{
    return key == target;
}

} // namespace

extern "C" {

// Must run between __key_link_begin and __key_link. The serialising semaphore keeps other keyring
// links from being added after the check and closing the loop.
int __key_link_check_live_key(struct key *keyring, struct key *key)
{
    if (key->type != &key_type_keyring)
        return 0;
    if (key == keyring)
        return -EDEADLK;
    // Searches downwards from the key for the keyring that is to hold it. If A already links to B
    // and A is now being linked into B, the search from A reaches B and gives -EDEADLK.
    struct keyring_search_context ctx = {};
    ctx.index_key.type = &key_type_keyring;
    ctx.cred = current_cred();
    ctx.match = identity_match;
    ctx.match_data = keyring;
    // Permissions are ignored because a loop through keyrings the caller cannot search is still a
    // loop, and a mere check should not count as use.
    ctx.flags = KEYRING_SEARCH_LOOKUP_ITERATE | KEYRING_SEARCH_NO_STATE_CHECK |
                KEYRING_SEARCH_NO_UPDATE_TIME | KEYRING_SEARCH_NO_CHECK_PERM |
                KEYRING_SEARCH_DETECT_TOO_DEEP;
    ctx.iterator = keyring_detect_cycle_iterator;
    ctx.result = (key_ref_t)ERR_PTR(-EAGAIN);
    rcu_read_lock();
    ctx.now = keys::now();
    // The iterator only ever records an error: -EDEADLK, or -ELOOP too deep.
    bool found = search_nested_keyrings(key, &ctx);
    rcu_read_unlock();
    // An untouched -EAGAIN means the keyring was not reached, so the link is allowed.
    if (!found && PTR_ERR(ctx.result) == -EAGAIN)
        return 0;
    return (int)PTR_ERR(ctx.result);
}

void __key_link(struct key *key, struct assoc_array_edit **_edit)
{
    // The link's own reference must exist before the edit makes the key visible to searches.
    // Clearing *_edit afterwards tells __key_link_end that the edit was used up.
    __key_get(key);
    assoc_array_insert_set_object(*_edit, keyring_key_to_ptr(key));
    assoc_array_apply_edit(*_edit);
    *_edit = nullptr;
}

void __key_link_end(struct key *keyring, const struct keyring_index_key *index_key,
                    struct assoc_array_edit *edit)
{
    if (index_key->type == &key_type_keyring)
        up_write(&keyring_serialise_link_sem);
    // An edit still present here was never applied, for example after a failed cycle check. The
    // charge for a new link is given back and the edit is cancelled before the semaphore is
    // released.
    if (edit) {
        if (!edit->dead_leaf)
            (void)key_payload_reserve(keyring, keyring->datalen - sizeof(key_serial_t));
        assoc_array_cancel_edit(edit);
    }
    up_write(&keyring->sem);
}

int key_link(struct key *keyring, struct key *key)
{
    // Checked before any lock is taken or quota charged, so a refusal needs no undoing.
    if (test_bit(KEY_FLAG_TRUSTED_ONLY, &keyring->flags) &&
        !test_bit(KEY_FLAG_TRUSTED, &key->flags))
        return -EPERM;
    struct assoc_array_edit *edit = nullptr;
    int ret = __key_link_begin(keyring, &key->index_key, &edit);
    if (ret == 0) {
        ret = __key_link_check_live_key(keyring, key);
        if (ret == 0)
            __key_link(key, &edit);
        // Runs after a failed check as well; edit is null only if __key_link consumed it.
        __key_link_end(keyring, &key->index_key, edit);
    }
    return ret;
}
EXPORT_SYMBOL(key_link);

int key_unlink(struct key *keyring, struct key *key)
{
    if (keyring->type != &key_type_keyring)
        return -ENOTDIR;
    down_write(&keyring->sem);
    // The link is found by type and description, not by the key's address.
    struct assoc_array_edit *edit =
        assoc_array_delete(&keyring->keys, &keyring_assoc_array_ops, &key->index_key);
    int ret = 0;
    if (IS_ERR(edit)) {
        ret = (int)PTR_ERR(edit);
    } else if (!edit) {
        // No link matched, so the quota stays as it was.
        ret = -ENOENT;
    } else {
        assoc_array_apply_edit(edit);
        (void)key_payload_reserve(keyring, keyring->datalen - sizeof(key_serial_t));
    }
    up_write(&keyring->sem);
    return ret;
}
EXPORT_SYMBOL(key_unlink);

// Drops every link under the semaphore and brings the charge to zero. If the array cannot prepare
// the clear, both links and charge remain and the error is returned.
int keyring_clear(struct key *keyring)
{
    if (keyring->type != &key_type_keyring)
        return -ENOTDIR;
    down_write(&keyring->sem);
    struct assoc_array_edit *edit = assoc_array_clear(&keyring->keys, &keyring_assoc_array_ops);
    int ret = 0;
    if (IS_ERR(edit)) {
        ret = (int)PTR_ERR(edit);
    } else {
        if (edit)
            assoc_array_apply_edit(edit);
        (void)key_payload_reserve(keyring, 0);
    }
    up_write(&keyring->sem);
    return ret;
}
EXPORT_SYMBOL(keyring_clear);

} // extern "C"

namespace {

// An expired key counts as dead only once its expiry is at or before the limit: with a limit of
// 1000, expiry 1000 is dead and 1001 is kept. Revocation alone does not make a key dead here.
bool key_is_dead(const struct key *key, time_t limit)
{
    if (key->flags & ((1UL << KEY_FLAG_DEAD) | (1UL << KEY_FLAG_INVALIDATED)))
        return true;
    return key->expiry > 0 && key->expiry <= limit;
}

// A nonzero return stops the walk at the first dead key, since one is enough to make a purge
// worthwhile.
int keyring_gc_check_iterator(const void *object, void *iterator_data)
{
    return key_is_dead(keyring_ptr_to_key(object), *static_cast<time_t *>(iterator_data));
}

bool keyring_gc_select_iterator(void *object, void *iterator_data)
{
    struct key *key = keyring_ptr_to_key(object);
    if (key_is_dead(key, *static_cast<time_t *>(iterator_data)))
        return false;
    // A kept key needs a reference for its place in the rebuilt array, apart from the one the old
    // array still holds.
    __key_get(key);
    return true;
}

} // namespace

extern "C" {

void keyring_gc(struct key *keyring, time_t limit)
{
    if (keyring->flags & ((1UL << KEY_FLAG_INVALIDATED) | (1UL << KEY_FLAG_REVOKED)))
        return;
    // A first pass under RCU spares keyrings without dead links the semaphore and the rebuild.
    rcu_read_lock();
    int dead = assoc_array_iterate(&keyring->keys, keyring_gc_check_iterator, &limit);
    rcu_read_unlock();
    if (!dead)
        return;
    down_write(&keyring->sem);
    // Counted only once the semaphore is held, because links may have changed since the first
    // pass. Going from five links to three purges two and lowers the charge from 20 to 12 bytes.
    // If the rebuild fails, the charge is left alone.
    unsigned long before = keyring->keys.nr_leaves_on_tree;
    if (assoc_array_gc(&keyring->keys, &keyring_assoc_array_ops, keyring_gc_select_iterator,
                       &limit) == 0) {
        unsigned long purged = before - keyring->keys.nr_leaves_on_tree;
        (void)key_payload_reserve(keyring, keyring->datalen - purged * sizeof(key_serial_t));
    }
    up_write(&keyring->sem);
}

} // extern "C"
