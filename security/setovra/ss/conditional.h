#pragma once
// Conditional rules: boolean expressions switching lists of rules.
#include "avtab.h"

extern "C" {
enum {
    COND_BOOL = 1, COND_NOT, COND_OR, COND_AND, COND_XOR, COND_EQ, COND_NEQ,
    COND_LAST = COND_NEQ,
};
#define COND_EXPR_MAXDEPTH 10

struct cond_expr {
    u32 expr_type;
    u32 bool_;   // the boolean operand's value ("bool" is a keyword here)
    struct cond_expr *next;
};

struct cond_av_list {
    struct avtab_node *node;
    struct cond_av_list *next;
};

struct cond_node {
    int cur_state;
    struct cond_expr *expr;
    struct cond_av_list *true_list;
    struct cond_av_list *false_list;
    struct cond_node *next;
};

struct cond_insertf_data {
    struct policydb *p;
    struct cond_av_list *other;
    struct cond_av_list *head;
    struct cond_av_list *tail;
};

int cond_policydb_init(struct policydb *p);
int cond_init_bool_indexes(struct policydb *p);
int cond_read_list(struct policydb *p, struct policy_file *fp);
int cond_write_list(struct policydb *p, struct cond_node *list, struct policy_file *fp);
int evaluate_cond_node(struct policydb *p, struct cond_node *node);
void cond_compute_av(struct avtab *ctab, struct avtab_key *key, struct av_decision *avd);
void cond_policydb_destroy(struct policydb *p);
int cond_insertf(struct avtab *a, struct avtab_key *k, struct avtab_datum *d, void *ptr);
}
