/*
 * Keeps a whole policy as tables tied together by small integer values that start at 1. A name
 * leads through a symbol table to its datum, and a value leads back through arrays indexed by
 * value - 1. Rules, constraints and contexts store the values alone, so they mean something only
 * next to the policydb that numbered them. A reload numbers afresh, and contexts have to be
 * converted by name.
 */
#pragma once
// The policy database: symbols, rules, transitions, object contexts, and
// the reader and writer of the binary policy image.
#include "avtab.h"
#include "conditional.h"
#include "hashtab.h"
#include "policy_file.h"
#include "sidtab.h"

#define POLICYDB_MAGIC 0xf97cff8c
#define POLICYDB_STRING "SE Tovra"
#define POLICYDB_VERSION_MIN 15
#define POLICYDB_VERSION_BOOL 16
#define POLICYDB_VERSION_IPV6 17
#define POLICYDB_VERSION_MLS 19
#define POLICYDB_VERSION_AVTAB 20
#define POLICYDB_VERSION_RANGETRANS 21
#define POLICYDB_VERSION_POLCAP 22
#define POLICYDB_VERSION_PERMISSIVE 23
#define POLICYDB_VERSION_BOUNDARY 24
#define POLICYDB_VERSION_FILENAME_TRANS 25
#define POLICYDB_VERSION_ROLETRANS 26
#define POLICYDB_VERSION_NEW_OBJECT_DEFAULTS 27
#define POLICYDB_VERSION_DEFAULT_TYPE 28
#define POLICYDB_VERSION_CONSTRAINT_NAMES 29
#define POLICYDB_VERSION_MAX 29

#define POLICYDB_CONFIG_MLS 1
// Bits, combined with POLICYDB_CONFIG_MLS: 1 | 4 = 5 is an MLS policy that allows unknowns. With
// neither 2 nor 4 set, unknown classes and permissions are denied but the policy still loads.
#define REJECT_UNKNOWN 2
#define ALLOW_UNKNOWN 4

// The order is the index into symtab[] and sym_val_to_name[], and SYM_NUM sizes both, so it stays
// last.
enum { SYM_COMMONS, SYM_CLASSES, SYM_ROLES, SYM_TYPES, SYM_USERS, SYM_BOOLS, SYM_LEVELS, SYM_CATS, SYM_NUM };
enum { OCON_ISID, OCON_FS, OCON_PORT, OCON_NETIF, OCON_NODE, OCON_FSUSE, OCON_NODE6, OCON_NUM };

#define OBJECT_R_VAL 1
// Permission sets are u32 masks with one bit per value, so a value of 0 or 33 has no bit and its
// image is refused.
#define PERM_MAX 32
#define TYPEDATUM_PROPERTY_PRIMARY 1
#define TYPEDATUM_PROPERTY_ATTRIBUTE 2
#define DEFAULT_SOURCE 1
#define DEFAULT_TARGET 2
#define DEFAULT_SOURCE_LOW 1
#define DEFAULT_SOURCE_HIGH 2
#define DEFAULT_SOURCE_LOW_HIGH 3
#define DEFAULT_TARGET_LOW 4
#define DEFAULT_TARGET_HIGH 5
#define DEFAULT_TARGET_LOW_HIGH 6

// Constraint expression codes.
enum { CEXPR_NOT = 1, CEXPR_AND, CEXPR_OR, CEXPR_ATTR, CEXPR_NAMES };
#define CEXPR_USER 1
#define CEXPR_ROLE 2
#define CEXPR_TYPE 4
#define CEXPR_TARGET 8
#define CEXPR_XTARGET 16
#define CEXPR_L1L2 32
#define CEXPR_L1H2 64
#define CEXPR_H1L2 128
#define CEXPR_H1H2 256
#define CEXPR_L1H1 512
#define CEXPR_L2H2 1024
enum { CEXPR_EQ = 1, CEXPR_NEQ, CEXPR_DOM, CEXPR_DOMBY, CEXPR_INCOMP };
// Limits the operands waiting at once while an expression is evaluated; six name tests in a row
// are refused.
#define CEXPR_MAXDEPTH 5

extern "C" {
struct perm_datum { u32 value; };

struct common_datum {
    u32 value;
    struct symtab permissions;
};

struct type_set {
    struct ebitmap types;
    struct ebitmap negset;
    u32 flags;
};

// One step of an expression in postfix order, so the order of the list is the meaning: a user
// comparison followed by CEXPR_NOT holds when the users differ.
struct constraint_expr {
    u32 expr_type;
    u32 attr;
    u32 op;
    struct ebitmap names;
    struct type_set *type_names;
    struct constraint_expr *next;
};

struct constraint_node {
    u32 permissions;
    struct constraint_expr *expr;
    struct constraint_node *next;
};

struct class_datum {
    u32 value;
    char *comkey;
    struct common_datum *comdatum;
    struct symtab permissions;
    struct constraint_node *constraints;
    struct constraint_node *validatetrans;
    // The four defaults take DEFAULT_ codes, which start at 1; 0 therefore means that the class
    // sets none.
    char default_user;
    char default_role;
    char default_type;
    char default_range;
};

struct role_datum {
    u32 value;
    u32 bounds;
    struct ebitmap dominates;
    struct ebitmap types;
};

struct type_datum {
    u32 value;
    // Value of the bounding type, or 0 for none. Decisions drop what the bound lacks, and a loop
    // of bounds is refused at load.
    u32 bounds;
    u8 primary;
    u8 attribute;
};

struct user_datum {
    u32 value;
    u32 bounds;
    struct ebitmap roles;
    struct mls_range range;
    struct mls_level dfltlevel;
};

struct level_datum {
    struct mls_level *level;
    u8 isalias;
};

struct cat_datum {
    u32 value;
    // An alias's value is not checked at load and may name no category, so check it before walking
    // a span that ends there.
    u8 isalias;
};

struct cond_bool_datum {
    u32 value;
    int state;
};

struct role_trans {
    u32 role, type, tclass, new_role;
    struct role_trans *next;
};

struct role_allow {
    u32 role, new_role;
    struct role_allow *next;
};

// Lookup key that includes the last path component: a rule for "special" leaves "other" to the
// ordinary type transition.
struct filename_trans {
    u32 stype, ttype;
    u16 tclass;
    char *name;
};

struct filename_trans_datum { u32 otype; };

struct range_trans {
    u32 source_type, target_type, target_class;
};

struct ocontext {
    // No tag says which member is live; the list that holds the entry decides.
    union {
        char *name;
        // The protocol keeps 8 bits: 262 in an image becomes 262 - 256 = 6, TCP.
        struct { u8 protocol; u16 low_port; u16 high_port; } port;
        struct { u32 addr; u32 mask; } node;
        struct { u32 addr[4]; u32 mask[4]; } node6;
    } u;
    union {
        u32 sclass;
        u32 behavior;
    } v;
    struct context context[2];
    // Readers share these slots, so interning the context again must not let a passing 0 show in
    // one.
    u32 sid[2];
    struct ocontext *next;
};

struct genfs {
    char *fstype;
    struct ocontext *head;
    struct genfs *next;
};

struct policydb {
    int mls_enabled;
    struct symtab symtab[SYM_NUM];
    char **sym_val_to_name[SYM_NUM];
    struct class_datum **class_val_to_struct;
    struct role_datum **role_val_to_struct;
    struct user_datum **user_val_to_struct;
    struct type_datum **type_val_to_struct_array;
    struct avtab te_avtab;
    struct role_trans *role_tr;
    struct ebitmap filename_trans_ttypes;
    struct hashtab *filename_trans;
    struct cond_bool_datum **bool_val_to_struct;
    struct avtab te_cond_avtab;
    struct cond_node *cond_list;
    struct role_allow *role_allow;
    struct ocontext *ocontexts[OCON_NUM];
    struct genfs *genfs;
    struct hashtab *range_tr;
    struct ebitmap *type_attr_map_array;
    struct ebitmap policycaps;
    struct ebitmap permissive_map;
    size_t len;
    unsigned int policyvers;
    unsigned int reject_unknown : 1;
    unsigned int allow_unknown : 1;
    // The policy's own class number, which can differ from the kernel's.
    u16 process_class;
    u32 process_trans_perms;
};

int policydb_init(struct policydb *p);
int policydb_read(struct policydb *p, struct policy_file *fp);
int policydb_write(struct policydb *p, struct policy_file *fp);
void policydb_destroy(struct policydb *p);
int policydb_load_isids(struct policydb *p, struct sidtab *s);
int policydb_context_isvalid(struct policydb *p, struct context *c);
int policydb_class_isvalid(struct policydb *p, unsigned int c);
int policydb_role_isvalid(struct policydb *p, unsigned int r);
int policydb_type_isvalid(struct policydb *p, unsigned int t);
u16 string_to_security_class(struct policydb *p, const char *name);
u32 string_to_av_perm(struct policydb *p, u16 tclass, const char *name);
}

// The value must be one the policy defines: 0 would wrap to index 0xffffffff.
static inline const char *sym_name(const struct policydb *p, unsigned kind, u32 value)
{
    return p->sym_val_to_name[kind][value - 1];
}

// Lookups by name read a user's, role's or type's value at the datum's start.
static_assert(__builtin_offsetof(struct user_datum, value) == 0);
static_assert(__builtin_offsetof(struct role_datum, value) == 0);
static_assert(__builtin_offsetof(struct type_datum, value) == 0);
