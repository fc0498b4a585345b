#pragma once
// Static keys: rarely changed booleans tested in hot code by a five-byte
// site that is a no-op while the branch is not taken and a jump while it is.
//
//   struct static_key key = STATIC_KEY_INIT_FALSE;
//   if (static_key_false(&key))
//       do_unlikely_thing();
//   ...
//   static_key_slow_inc(&key);      // may sleep; every site now jumps
//
// static_key_false is for keys off by default (the off state costs a no-op),
// static_key_true for keys on by default (the on state costs a no-op).
#include <tovra/types.h>
#include <tovra/compiler.h>
#include <tovra/atomic.h>

struct module;
struct static_key_mod;

// One site in the jump table (__jump_table); 32 bits per field.
struct jump_entry {
    u32 code;       // the five-byte site
    u32 target;     // where the branch goes
    u32 key;        // the struct static_key
};
static_assert(sizeof(struct jump_entry) == 12);

struct static_key {
    atomic_t enabled;   // enable count: on while above 0
    // The key's first entry in the sorted table of the image that defines
    // it, null until jump_label_init; bit 0 is the default: set for a key
    // whose branch is taken by default.
    struct jump_entry *entries;
    struct static_key_mod *next;    // sites of this key in other modules
};

enum jump_label_type {
    JUMP_LABEL_DISABLE = 0,     // write the no-op
    JUMP_LABEL_ENABLE,          // write the jump
};

#define JUMP_LABEL_NOP_SIZE 5
#define JUMP_LABEL_TYPE_FALSE_BRANCH 0UL
#define JUMP_LABEL_TYPE_TRUE_BRANCH  1UL
#define JUMP_LABEL_TYPE_MASK         1UL

#define STATIC_KEY_INIT_TRUE                                                    \
    { .enabled = ATOMIC_INIT(1),                                                \
      .entries = (struct jump_entry *)JUMP_LABEL_TYPE_TRUE_BRANCH, .next = nullptr }
#define STATIC_KEY_INIT_FALSE                                                   \
    { .enabled = ATOMIC_INIT(0),                                                \
      .entries = (struct jump_entry *)JUMP_LABEL_TYPE_FALSE_BRANCH, .next = nullptr }
#define STATIC_KEY_INIT STATIC_KEY_INIT_FALSE

extern "C" {
extern struct jump_entry __start___jump_table[], __stop___jump_table[];
// True once jump_label_init has linked the kernel's keys.
extern bool static_key_initialized;
extern struct mutex jump_label_mutex;

void jump_label_init(void);
void jump_label_lock(void);
void jump_label_unlock(void);
// May sleep. The 0 -> 1 step rewrites every site of the key.
void static_key_slow_inc(struct static_key *key);
// May sleep. The 1 -> 0 step rewrites every site back; below 0 warns.
void static_key_slow_dec(struct static_key *key);
// 1 when a site overlaps [start, end], else 0.
int jump_label_text_reserved(void *start, void *end);
// The x86 side: rewrite one site. The static form runs before the site can
// run (start-up), the other on live code under the hotplug lock and text_mutex.
void arch_jump_label_transform(struct jump_entry *entry, enum jump_label_type type);
void arch_jump_label_transform_static(struct jump_entry *entry, enum jump_label_type type);
// Orders a table by key address so that each key's sites are adjacent.
int jump_label_cmp(const void *a, const void *b);
}

static inline bool static_key_enabled(struct static_key *key)
{
    return atomic_read(&key->enabled) > 0;
}

#ifdef TOVRA_HOST
static inline bool static_key_false(struct static_key *key) { return unlikely(static_key_enabled(key)); }
static inline bool static_key_true(struct static_key *key) { return likely(static_key_enabled(key)); }
#else
// False while the site holds its no-op, true once it holds the jump.
static __always_inline bool arch_static_branch(struct static_key *key)
{
    asm goto("1:\n\t"
             ".byte 0x3e, 0x8d, 0x74, 0x26, 0x00\n\t"
             ".pushsection __jump_table, \"aw\"\n\t"
             ".balign 4\n\t"
             ".long 1b, %l[l_yes], %c0\n\t"
             ".popsection"
             : : "i"(key) : : l_yes);
    return false;
l_yes:
    return true;
}

static __always_inline bool static_key_false(struct static_key *key)
{
    return arch_static_branch(key);
}
static __always_inline bool static_key_true(struct static_key *key)
{
    return !arch_static_branch(key);
}
#endif

// The portable half of the table handling (kernel/jump_label_table.cpp).
namespace jump_label_table {
struct jump_entry *key_entries(const struct static_key *key);
bool key_default_true(const struct static_key *key);
// The direction a key's sites must have now.
enum jump_label_type type_of(const struct static_key *key);
void sort_entries(struct jump_entry *start, struct jump_entry *stop);
// Links every key of a sorted table to its first entry and clears its
// module list.
void link_keys(struct jump_entry *start, struct jump_entry *stop);
}
