#pragma once
// The level-compressed trie of an IPv4 routing table: its nodes and the walks
// that the listings (fib_trie_proc.cpp) share with the table operations.
// Keys are destinations in host order: key bit 0 is the address's top bit.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/rcupdate.h>
#include <tovra/ip_fib.h>

typedef u32 t_key;

#define KEYLENGTH 32
#define T_TNODE 0
#define T_LEAF  1
#define NODE_TYPE_MASK 0x1UL

// The header every node starts with; the low bit of parent is the kind.
struct rt_trie_node {
    unsigned long parent;
    t_key key;
};

struct leaf {
    unsigned long parent;
    t_key key;
    struct hlist_head list;             // leaf_info records, longest prefix first
    struct callback_head rcu;
};

struct leaf_info {
    struct hlist_node hlist;
    int plen;
    u32 mask_plen;                      // host order; 0 for length 0
    struct list_head falh;              // fib_alias, tos descending, then priority
    struct callback_head rcu;
};

struct tnode {
    unsigned long parent;
    t_key key;                          // bits before pos are significant
    u8 pos;
    u8 bits;
    unsigned int full_children;         // children at pos + bits that are internal nodes
    unsigned int empty_children;
    union {
        struct callback_head rcu;
        struct tnode *tnode_free;       // deferred-free list
    };
    struct rt_trie_node __rcu *child[];
};

struct trie_use_stats {
    unsigned int gets;
    unsigned int backtrack;
    unsigned int semantic_match_passed;
    unsigned int semantic_match_miss;
    unsigned int null_node_hit;
    unsigned int resize_node_skipped;
};

struct trie {
    struct rt_trie_node __rcu *trie;
    struct trie_use_stats stats;
};

static_assert(sizeof(struct leaf) == 20);
static_assert(sizeof(struct leaf_info) == 32);
static_assert(sizeof(struct tnode) == 28);
static_assert(sizeof(struct fib_table) + sizeof(struct trie) == 48);

static inline bool trie_is_leaf(const struct rt_trie_node *n)
{
    return (n->parent & NODE_TYPE_MASK) == T_LEAF;
}

static inline struct tnode *node_parent_rcu(const struct rt_trie_node *n)
{
    return (struct tnode *)(READ_ONCE(n->parent) & ~NODE_TYPE_MASK);
}

static inline unsigned int tnode_child_length(const struct tnode *tn)
{
    return 1U << tn->bits;
}

// The bits key bits from offset on, as a number; 0 past the key.
static inline t_key tkey_extract_bits(t_key a, unsigned int offset, unsigned int bits)
{
    if (offset >= KEYLENGTH || bits == 0)
        return 0;
    return (t_key)(a << offset) >> (KEYLENGTH - bits);
}

// The key with only its top l bits kept.
static inline t_key mask_pfx(t_key k, unsigned int l)
{
    return l == 0 ? 0 : l >= KEYLENGTH ? k : k & ~(~0U >> l);
}

static inline struct trie *fib_table_trie(struct fib_table *tb)
{
    return (struct trie *)tb->tb_data;
}

extern "C" {
// Leaves in key order, under RCU or rtnl_lock.
struct leaf *trie_firstleaf(struct trie *t);
struct leaf *trie_nextleaf(struct leaf *l);
// The leaf of key, or null.
struct leaf *fib_find_node(struct trie *t, u32 key);
}
