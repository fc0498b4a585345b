#pragma once
// The type-enforcement rule table and its records in the policy image.
#include <tovra/types.h>
#include "../include/setovra_server.h"

struct policy_file;
struct policydb;

extern "C" {
struct avtab_key {
    u16 source_type;
    u16 target_type;
    u16 target_class;
    u16 specified;
};

struct avtab_datum {
    u32 data;
};

struct avtab_node {
    struct avtab_key key;
    struct avtab_datum datum;
    struct avtab_node *next;
};

struct avtab {
    struct avtab_node **htable;
    u32 nel;
    u32 nslot;
    u16 mask;
};

typedef int (*avtab_insertf)(struct avtab *a, struct avtab_key *k, struct avtab_datum *d, void *p);

int avtab_init(struct avtab *h);
int avtab_alloc(struct avtab *h, u32 nrules);
int avtab_insert(struct avtab *h, struct avtab_key *key, struct avtab_datum *datum);
struct avtab_node *avtab_insert_nonunique(struct avtab *h, struct avtab_key *key, struct avtab_datum *datum);
struct avtab_datum *avtab_search(struct avtab *h, struct avtab_key *key);
struct avtab_node *avtab_search_node(struct avtab *h, struct avtab_key *key);
struct avtab_node *avtab_search_node_next(struct avtab_node *node, int specified);
void avtab_destroy(struct avtab *h);
int avtab_read(struct avtab *a, struct policy_file *fp, struct policydb *pol);
int avtab_read_item(struct avtab *a, struct policy_file *fp, struct policydb *pol,
                    avtab_insertf insertf, void *p);
int avtab_write(struct policydb *p, struct avtab *a, struct policy_file *fp);
int avtab_write_item(struct policydb *p, struct avtab_node *cur, struct policy_file *fp);
void avtab_hash_eval(struct avtab *h, const char *tag);
// The node cache: created before the first load, kept once one succeeded.
void avtab_cache_init(void);
void avtab_cache_destroy(void);
}
