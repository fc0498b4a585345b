/*
 * Declares a chained hash table whose hashing and key comparison come from two callbacks stored in
 * the table, and a symbol table that pairs one with nprim, the upper limit of its symbol values.
 */
#pragma once
// Chained hash tables with ordered chains, and the symbol tables (name ->
// datum) built on them.
#include <tovra/types.h>

extern "C" {
struct hashtab_node {
    void *key;
    void *datum;
    struct hashtab_node *next;
};

struct hashtab {
    struct hashtab_node **htable;
    u32 size;
    u32 nel;
    u32 (*hash_value)(struct hashtab *h, const void *key);
    int (*keycmp)(struct hashtab *h, const void *key1, const void *key2);
};

struct hashtab_info {
    u32 slots_used;
    u32 max_chain_len;
};

struct symtab {
    struct hashtab *table;
    u32 nprim;
};

struct hashtab *hashtab_create(u32 (*hash_value)(struct hashtab *h, const void *key),
                               int (*keycmp)(struct hashtab *h, const void *key1, const void *key2),
                               u32 size);
int hashtab_insert(struct hashtab *h, void *key, void *datum);
void *hashtab_search(struct hashtab *h, const void *key);
// Keys and datums are freed beforehand: policydb.cpp runs a destroy callback over the entries with
// hashtab_map, then calls this.
void hashtab_destroy(struct hashtab *h);
int hashtab_map(struct hashtab *h, int (*apply)(void *k, void *d, void *args), void *args);
void hashtab_stat(struct hashtab *h, struct hashtab_info *info);
int symtab_init(struct symtab *s, unsigned int size);
}
