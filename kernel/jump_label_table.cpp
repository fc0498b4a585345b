// Jump tables as data: sorting by key and linking each key to its sites.
// Portable, so that the host tests check the grouping.
#include <tovra/jump_label.h>
#include <tovra/sort.h>

extern "C" int jump_label_cmp(const void *a, const void *b)
{
    const auto *ja = (const struct jump_entry *)a;
    const auto *jb = (const struct jump_entry *)b;
    if (ja->key < jb->key)
        return -1;
    if (ja->key > jb->key)
        return 1;
    return 0;
}

namespace jump_label_table {

struct jump_entry *key_entries(const struct static_key *key)
{
    return (struct jump_entry *)((unsigned long)key->entries & ~JUMP_LABEL_TYPE_MASK);
}

bool key_default_true(const struct static_key *key)
{
    return (unsigned long)key->entries & JUMP_LABEL_TYPE_TRUE_BRANCH;
}

enum jump_label_type type_of(const struct static_key *key)
{
    bool on = atomic_read(&key->enabled) > 0;
    return on != key_default_true(key) ? JUMP_LABEL_ENABLE : JUMP_LABEL_DISABLE;
}

void sort_entries(struct jump_entry *start, struct jump_entry *stop)
{
    sort(start, (size_t)(stop - start), sizeof(struct jump_entry), jump_label_cmp, nullptr);
}

void link_keys(struct jump_entry *start, struct jump_entry *stop)
{
    struct static_key *key = nullptr;
    for (struct jump_entry *iter = start; iter < stop; iter++) {
        auto *iterk = (struct static_key *)(unsigned long)iter->key;
        if (iterk == key)
            continue;
        key = iterk;
        // The default bit stays: entries are 4-aligned.
        key->entries = (struct jump_entry *)((unsigned long)key->entries + (unsigned long)iter);
        key->next = nullptr;
    }
}

} // namespace jump_label_table
