// The policy database and the reader of the binary policy image: header,
// symbol tables, rules, transitions, object contexts, indexing and the
// validity rules. Every count and value from the image is checked against
// the bytes left and the symbol counts before it sizes or indexes anything.
#include "policydb.h"
#include "mls.h"
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/vmalloc.h>

namespace {

// Tells how many symbol tables and object context lists an image of one version carries. The
// reader and the writer both size their loops by it.
struct policydb_compat_info {
    unsigned version, sym_num, ocon_num;
};

// The counts select prefixes of the per-kind tables. Version 15 has 5 symbol tables, so read_f[0]
// to read_f[4] run; version 16 adds booleans, and version 19 adds levels and categories for a
// total of 8.
constexpr policydb_compat_info policydb_compat[] = {
    { 15, 5, 6 }, { 16, 6, 6 }, { 17, 6, 7 }, { 18, 6, 7 }, { 19, 8, 7 }, { 20, 8, 7 },
    { 21, 8, 7 }, { 22, 8, 7 }, { 23, 8, 7 }, { 24, 8, 7 }, { 25, 8, 7 }, { 26, 8, 7 },
    { 27, 8, 7 }, { 28, 8, 7 }, { 29, 8, 7 },
};
// Raising POLICYDB_VERSION_MAX without adding a row here stops the build.
static_assert(sizeof(policydb_compat) / sizeof(policydb_compat[0]) ==
              POLICYDB_VERSION_MAX - POLICYDB_VERSION_MIN + 1);

// Returns null for a version without a row; both callers turn that into -EINVAL.
const policydb_compat_info *policydb_lookup_compat(unsigned version)
{
    for (const auto &c : policydb_compat)
        if (c.version == version)
            return &c;
    return nullptr;
}

// Slot counts for the tables, in the same SYM_ order as read_f, write_f and destroy_f.
constexpr unsigned symtab_sizes[SYM_NUM] = { 2, 32, 16, 512, 128, 16, 16, 16 };

// Largest value counts the page-part arrays can hold.
constexpr u32 max_names = 1019u * 1024u;
// That is 521,728 types against 1,043,456 values for the other kinds. policydb_read picks the
// limit by table and lets a count equal to it pass.
constexpr u32 max_types = 1019u * 512u;

// A name of `len` bytes from the image, NUL-terminated; never longer than
// what is left, so the length cannot wrap the allocation.
int str_read(char **strp, gfp_t flags, policy_file *fp, u32 len)
{
    *strp = nullptr;
    if (len > fp->len)
        return -EINVAL;
    // Where size_t is wider than 32 bits, the cast matters: a u32 length of 0xffffffff plus 1
    // would otherwise become 0.
    char *s = (char *)kmalloc((size_t)len + 1, flags);
    if (!s)
        return -ENOMEM;
    if (next_entry(s, fp, len)) {
        kfree(s);
        return -EINVAL;
    }
    // Image strings carry a length and no terminator, so it is added here for strcmp, strlen and
    // the hash callbacks.
    s[len] = 0;
    *strp = s;
    return 0;
}

// ---- destroy routines, one per symbol kind ----

int perm_destroy(void *key, void *datum, void *)
{
    // The destroy routines are hashtab_map callbacks and return 0 so that the walk goes on. The
    // readers also call them directly to drop a record that was not inserted.
    kfree(key);
    kfree(datum);
    return 0;
}

// Frees the entries first: once the table is gone, its keys and datums can no longer be reached.
void perm_table_destroy(symtab *s)
{
    hashtab_map(s->table, perm_destroy, nullptr);
    hashtab_destroy(s->table);
    s->table = nullptr;
}

// Also serves common_read's failure path, where the key may still be null and the permission table
// only partly filled.
int common_destroy(void *key, void *datum, void *)
{
    kfree(key);
    if (auto *c = (common_datum *)datum) {
        perm_table_destroy(&c->permissions);
        kfree(c);
    }
    return 0;
}

// Frees a list of constraints with their expressions. Each next pointer is saved before its node
// is freed, and type_names may be null, as it is set only for names expressions of newer images.
void constraint_list_destroy(constraint_node *c)
{
    while (c) {
        for (constraint_expr *e = c->expr; e;) {
            constraint_expr *next = e->next;
            ebitmap_destroy(&e->names);
            if (e->type_names) {
                ebitmap_destroy(&e->type_names->types);
                ebitmap_destroy(&e->type_names->negset);
                kfree(e->type_names);
            }
            kfree(e);
            e = next;
        }
        constraint_node *next = c->next;
        kfree(c);
        c = next;
    }
}

// The comkey string belongs to the class and is freed here. The common it names belongs to the
// commons table, so comdatum is left alone.
int cls_destroy(void *key, void *datum, void *)
{
    kfree(key);
    if (auto *c = (class_datum *)datum) {
        perm_table_destroy(&c->permissions);
        constraint_list_destroy(c->constraints);
        constraint_list_destroy(c->validatetrans);
        kfree(c->comkey);
        kfree(c);
    }
    return 0;
}

int role_destroy(void *key, void *datum, void *)
{
    kfree(key);
    if (auto *r = (role_datum *)datum) {
        ebitmap_destroy(&r->dominates);
        ebitmap_destroy(&r->types);
        kfree(r);
    }
    return 0;
}

int type_destroy(void *key, void *datum, void *)
{
    kfree(key);
    kfree(datum);
    return 0;
}

int user_destroy(void *key, void *datum, void *)
{
    kfree(key);
    if (auto *u = (user_datum *)datum) {
        ebitmap_destroy(&u->roles);
        ebitmap_destroy(&u->range.level[0].cat);
        ebitmap_destroy(&u->range.level[1].cat);
        ebitmap_destroy(&u->dfltlevel.cat);
        kfree(u);
    }
    return 0;
}

int bool_destroy(void *key, void *datum, void *)
{
    kfree(key);
    kfree(datum);
    return 0;
}

int sens_destroy(void *key, void *datum, void *)
{
    kfree(key);
    if (auto *l = (level_datum *)datum) {
        // sens_read can fail before it allocates the level, so null is expected here.
        if (l->level) {
            ebitmap_destroy(&l->level->cat);
            kfree(l->level);
        }
        kfree(l);
    }
    return 0;
}

int cat_destroy(void *key, void *datum, void *)
{
    kfree(key);
    kfree(datum);
    return 0;
}

// Indexed by SYM_ kind: the order must match read_f and write_f, or datums would be cast to the
// wrong type.
int (*const destroy_f[SYM_NUM])(void *key, void *datum, void *args) = {
    common_destroy, cls_destroy, role_destroy, type_destroy,
    user_destroy, bool_destroy, sens_destroy, cat_destroy,
};

// kind tells whether u.name was allocated for this entry. For ports and nodes u carries numbers,
// which must not reach kfree.
void ocontext_destroy(ocontext *c, unsigned kind)
{
    if (!c)
        return;
    context_destroy(&c->context[0]);
    context_destroy(&c->context[1]);
    if (kind == OCON_FS || kind == OCON_NETIF || kind == OCON_FSUSE || kind == OCON_NUM)
        kfree(c->u.name);
    kfree(c);
}

// ---- symbol records ----

int perm_read(policydb *, hashtab *h, policy_file *fp, u32 nprim)
{
    // buf[0] is the length of the name and buf[1] the permission's value; the name follows. The
    // value is checked before anything is allocated.
    u32 buf[2];
    if (read_u32s(buf, fp, 2))
        return -EINVAL;
    // A permission is one bit of a 32-bit vector within its table's count.
    if (buf[1] < 1 || buf[1] > nprim)
        return -EINVAL;
    char *key;
    if (int rc = str_read(&key, GFP_KERNEL, fp, buf[0]))
        return rc;
    auto *perdatum = (perm_datum *)kzalloc(sizeof(perm_datum), GFP_KERNEL);
    if (!perdatum) {
        kfree(key);
        return -ENOMEM;
    }
    perdatum->value = buf[1];
    // A successful insert hands key and datum to the table. On failure they are still owned here
    // and must be freed.
    int rc = hashtab_insert(h, key, perdatum);
    if (rc)
        perm_destroy(key, perdatum, nullptr);
    return rc;
}

// Fills a permission table of a common or a class. nprim is capped at PERM_MAX because each value
// becomes a bit of a u32. nel needs no cap: each record uses up at least 8 bytes, so a huge count
// ends when the image runs out.
int perms_read(policydb *p, symtab *s, policy_file *fp, u32 nprim, u32 nel)
{
    if (nprim > PERM_MAX)
        return -EINVAL;
    s->nprim = nprim;
    for (u32 i = 0; i < nel; i++)
        if (int rc = perm_read(p, s->table, fp, nprim))
            return rc;
    return 0;
}

// The record holds name length, value, permission value count and permission entry count, then the
// name and the permissions. All later steps hang on rc, so one common_destroy cleans up after any
// of them.
int common_read(policydb *p, hashtab *h, policy_file *fp)
{
    u32 buf[4];
    if (read_u32s(buf, fp, 4))
        return -EINVAL;
    auto *comdatum = (common_datum *)kzalloc(sizeof(common_datum), GFP_KERNEL);
    if (!comdatum)
        return -ENOMEM;
    // Starts null because symtab_init can fail before str_read assigns it, and common_destroy
    // frees it.
    char *key = nullptr;
    int rc = symtab_init(&comdatum->permissions, PERM_MAX);
    if (!rc)
        rc = str_read(&key, GFP_KERNEL, fp, buf[0]);
    if (!rc) {
        comdatum->value = buf[1];
        rc = perms_read(p, &comdatum->permissions, fp, buf[2], buf[3]);
    }
    if (!rc)
        rc = hashtab_insert(h, key, comdatum);
    if (rc)
        common_destroy(key, comdatum, nullptr);
    return rc;
}

// Reads two bitmaps and a flags word. On failure the set stays attached to its expression, and the
// owner's destroy routine frees what was read.
int type_set_read(type_set *t, policy_file *fp)
{
    if (ebitmap_read(&t->types, fp))
        return -EINVAL;
    if (ebitmap_read(&t->negset, fp))
        return -EINVAL;
    return read_u32s(&t->flags, fp, 1);
}

// Reads ncons constraints, each a postfix expression, and checks that the expression can be
// evaluated on a stack of CEXPR_MAXDEPTH entries. On failure the partial list stays on *nodep for
// the caller to free.
int read_cons_helper(policydb *p, constraint_node **nodep, u32 ncons, bool allowxtarget, policy_file *fp)
{
    constraint_node **ctail = nodep;
    for (u32 i = 0; i < ncons; i++) {
        auto *c = (constraint_node *)kzalloc(sizeof(constraint_node), GFP_KERNEL);
        if (!c)
            return -ENOMEM;
        *ctail = c;
        // Each node is linked before it is filled, so an error return leaves nothing unreachable.
        // The tail pointer keeps image order.
        ctail = &c->next;
        u32 buf[3];
        if (read_u32s(buf, fp, 2))
            return -EINVAL;
        c->permissions = buf[0];
        u32 nexpr = buf[1];
        // depth is the index of the top of the operand stack, -1 when empty. The sequence attr,
        // attr, and moves it through 0, 1, 0, which is a complete expression.
        int depth = -1;
        constraint_expr **etail = &c->expr;
        for (u32 j = 0; j < nexpr; j++) {
            auto *e = (constraint_expr *)kzalloc(sizeof(constraint_expr), GFP_KERNEL);
            if (!e)
                return -ENOMEM;
            *etail = e;
            etail = &e->next;
            if (read_u32s(buf, fp, 3))
                return -EINVAL;
            e->expr_type = buf[0];
            e->attr = buf[1];
            e->op = buf[2];
            switch (e->expr_type) {
            case CEXPR_NOT:
                // Negation replaces the top operand, so one must exist; the depth does not change.
                if (depth < 0)
                    return -EINVAL;
                break;
            case CEXPR_AND:
            case CEXPR_OR:
                // Two operands become one, so at least two must be on the stack, that is depth 1
                // or more.
                if (depth < 1)
                    return -EINVAL;
                depth--;
                break;
            case CEXPR_ATTR:
                // A push is refused once the top is at the last slot, so evaluation cannot overrun
                // its stack.
                if (depth == CEXPR_MAXDEPTH - 1)
                    return -EINVAL;
                depth++;
                break;
            case CEXPR_NAMES:
                // CEXPR_XTARGET is accepted only in validatetrans rules, which class_read reads
                // with allowxtarget set.
                if (!allowxtarget && (e->attr & CEXPR_XTARGET))
                    return -EINVAL;
                if (depth == CEXPR_MAXDEPTH - 1)
                    return -EINVAL;
                depth++;
                if (ebitmap_read(&e->names, fp))
                    return -EINVAL;
                if (p->policyvers >= POLICYDB_VERSION_CONSTRAINT_NAMES) {
                    e->type_names = (type_set *)kzalloc(sizeof(type_set), GFP_KERNEL);
                    if (!e->type_names)
                        return -ENOMEM;
                    if (type_set_read(e->type_names, fp))
                        return -EINVAL;
                }
                break;
            default:
                return -EINVAL;
            }
        }
        // Exactly one result must remain. An empty expression leaves -1 and is refused, as is one
        // with operands left over.
        if (depth != 0)
            return -EINVAL;
    }
    return 0;
}

// The record starts with six words: name length, common name length, value, permission value
// count, permission entry count and constraint count. Later parts depend on the version. Every
// failure after the allocation goes through bad, where cls_destroy accepts a partly built class.
int class_read(policydb *p, hashtab *h, policy_file *fp)
{
    u32 buf[6];
    if (read_u32s(buf, fp, 6))
        return -EINVAL;
    auto *cladatum = (class_datum *)kzalloc(sizeof(class_datum), GFP_KERNEL);
    if (!cladatum)
        return -ENOMEM;
    char *key = nullptr;
    u32 ncons = buf[5];
    int rc = symtab_init(&cladatum->permissions, PERM_MAX);
    if (rc)
        goto bad;
    cladatum->value = buf[2];
    rc = str_read(&key, GFP_KERNEL, fp, buf[0]);
    if (rc)
        goto bad;
    // A length of 0 means that the class inherits from no common; comkey and comdatum then stay
    // null.
    if (buf[1]) {
        rc = str_read(&cladatum->comkey, GFP_KERNEL, fp, buf[1]);
        if (rc)
            goto bad;
        // Works because the commons table comes before the classes in the image and is already
        // filled.
        cladatum->comdatum = (common_datum *)hashtab_search(p->symtab[SYM_COMMONS].table, cladatum->comkey);
        if (!cladatum->comdatum) {
            pr_err("SETovra:  unknown common %s\n", cladatum->comkey);
            rc = -EINVAL;
            goto bad;
        }
        // The common's bits sit below the class's own.
        if (cladatum->comdatum->permissions.nprim > buf[3]) {
            // For example, a common with 20 permission values cannot belong to a class that
            // declares 18.
            rc = -EINVAL;
            goto bad;
        }
    }
    // buf[3] and buf[4] must be used before the versioned parts below reuse buf.
    rc = perms_read(p, &cladatum->permissions, fp, buf[3], buf[4]);
    if (rc)
        goto bad;
    rc = read_cons_helper(p, &cladatum->constraints, ncons, false, fp);
    if (rc)
        goto bad;
    // The validatetrans rules have their own count word, and the extra target is allowed in them.
    if (p->policyvers >= POLICYDB_VERSION_MLS) {
        if (read_u32s(buf, fp, 1)) {
            rc = -EINVAL;
            goto bad;
        }
        rc = read_cons_helper(p, &cladatum->validatetrans, buf[0], true, fp);
        if (rc)
            goto bad;
    }
    if (p->policyvers >= POLICYDB_VERSION_NEW_OBJECT_DEFAULTS) {
        if (read_u32s(buf, fp, 3)) {
            rc = -EINVAL;
            goto bad;
        }
        // The defaults are kept as single chars; class_write converts them back through u8.
        cladatum->default_user = (char)buf[0];
        cladatum->default_role = (char)buf[1];
        cladatum->default_range = (char)buf[2];
    }
    if (p->policyvers >= POLICYDB_VERSION_DEFAULT_TYPE) {
        if (read_u32s(buf, fp, 1)) {
            rc = -EINVAL;
            goto bad;
        }
        cladatum->default_type = (char)buf[0];
    }
    rc = hashtab_insert(h, key, cladatum);
    if (!rc)
        return 0;
bad:
    cls_destroy(key, cladatum, nullptr);
    return rc;
}

// Reads name length, value and, from POLICYDB_VERSION_BOUNDARY on, the bounding role, then the
// name and two bitmaps. Older images leave bounds at 0, which means no bounding role.
int role_read(policydb *p, hashtab *h, policy_file *fp)
{
    u32 buf[3];
    unsigned n = p->policyvers >= POLICYDB_VERSION_BOUNDARY ? 3 : 2;
    if (read_u32s(buf, fp, n))
        return -EINVAL;
    auto *role = (role_datum *)kzalloc(sizeof(role_datum), GFP_KERNEL);
    if (!role)
        return -ENOMEM;
    char *key = nullptr;
    role->value = buf[1];
    if (n == 3)
        role->bounds = buf[2];
    int rc = str_read(&key, GFP_KERNEL, fp, buf[0]);
    if (!rc)
        rc = ebitmap_read(&role->dominates, fp);
    if (!rc)
        rc = ebitmap_read(&role->types, fp);
    // policydb_init has already inserted object_r, and a second insert would clash. The image's
    // own record is checked for the right value, then dropped and reported as success.
    if (!rc && !strcmp(key, "object_r")) {
        if (role->value != OBJECT_R_VAL) {
            pr_err("SETovra: Role %s has wrong value %d\n", key, (int)role->value);
            rc = -EINVAL;
        } else {
            role_destroy(key, role, nullptr);
            return 0;
        }
    }
    if (!rc)
        rc = hashtab_insert(h, key, role);
    if (rc)
        role_destroy(key, role, nullptr);
    return rc;
}

// The third word depends on the version: newer images pack primary and attribute into property
// bits and add a bounds word, while older ones hold just the primary flag.
int type_read(policydb *p, hashtab *h, policy_file *fp)
{
    u32 buf[4];
    unsigned n = p->policyvers >= POLICYDB_VERSION_BOUNDARY ? 4 : 3;
    if (read_u32s(buf, fp, n))
        return -EINVAL;
    auto *t = (type_datum *)kzalloc(sizeof(type_datum), GFP_KERNEL);
    if (!t)
        return -ENOMEM;
    t->value = buf[1];
    if (n == 4) {
        t->primary = (buf[2] & TYPEDATUM_PROPERTY_PRIMARY) ? 1 : 0;
        t->attribute = (buf[2] & TYPEDATUM_PROPERTY_ATTRIBUTE) ? 1 : 0;
        t->bounds = buf[3];
    } else {
        t->primary = buf[2] ? 1 : 0;
    }
    char *key;
    int rc = str_read(&key, GFP_KERNEL, fp, buf[0]);
    if (!rc)
        rc = hashtab_insert(h, key, t);
    if (rc)
        type_destroy(key, t, nullptr);
    return rc;
}

// A user's range and default level are in the image from POLICYDB_VERSION_MLS on, whether or not
// MLS is enabled in the configuration.
int user_read(policydb *p, hashtab *h, policy_file *fp)
{
    u32 buf[3];
    unsigned n = p->policyvers >= POLICYDB_VERSION_BOUNDARY ? 3 : 2;
    if (read_u32s(buf, fp, n))
        return -EINVAL;
    auto *u = (user_datum *)kzalloc(sizeof(user_datum), GFP_KERNEL);
    if (!u)
        return -ENOMEM;
    u->value = buf[1];
    if (n == 3)
        u->bounds = buf[2];
    char *key;
    int rc = str_read(&key, GFP_KERNEL, fp, buf[0]);
    if (!rc)
        rc = ebitmap_read(&u->roles, fp);
    if (!rc && p->policyvers >= POLICYDB_VERSION_MLS) {
        rc = mls_read_range(&u->range, fp);
        if (!rc)
            rc = mls_read_level(&u->dfltlevel, fp);
    }
    if (!rc)
        rc = hashtab_insert(h, key, u);
    // str_read sets key to null before it can fail, so key is defined here on each path.
    if (rc)
        user_destroy(key, u, nullptr);
    return rc;
}

// Word order differs from the other symbols: value and state come first and the name length last.
// bool_write keeps the same order.
int cond_read_bool(policydb *, hashtab *h, policy_file *fp)
{
    u32 buf[3];
    if (read_u32s(buf, fp, 3))
        return -EINVAL;
    // The state is a truth value, so only 0 and 1 are accepted.
    if (buf[1] > 1)
        return -EINVAL;
    auto *b = (cond_bool_datum *)kzalloc(sizeof(cond_bool_datum), GFP_KERNEL);
    if (!b)
        return -ENOMEM;
    b->value = buf[0];
    b->state = (int)buf[1];
    char *key;
    int rc = str_read(&key, GFP_KERNEL, fp, buf[2]);
    if (!rc)
        rc = hashtab_insert(h, key, b);
    if (rc)
        bool_destroy(key, b, nullptr);
    return rc;
}

// A sensitivity's value lives in its level record, not in the header words, so index_one later
// reads it from level->sens. An alias carries a level of its own.
int sens_read(policydb *, hashtab *h, policy_file *fp)
{
    u32 buf[2];
    if (read_u32s(buf, fp, 2))
        return -EINVAL;
    auto *l = (level_datum *)kzalloc(sizeof(level_datum), GFP_KERNEL);
    if (!l)
        return -ENOMEM;
    l->isalias = buf[1] ? 1 : 0;
    char *key;
    int rc = str_read(&key, GFP_ATOMIC, fp, buf[0]);
    if (!rc) {
        l->level = (mls_level *)kzalloc(sizeof(mls_level), GFP_ATOMIC);
        rc = l->level ? mls_read_level(l->level, fp) : -ENOMEM;
    }
    if (!rc)
        rc = hashtab_insert(h, key, l);
    if (rc)
        sens_destroy(key, l, nullptr);
    return rc;
}

int cat_read(policydb *, hashtab *h, policy_file *fp)
{
    u32 buf[3];
    if (read_u32s(buf, fp, 3))
        return -EINVAL;
    auto *c = (cat_datum *)kzalloc(sizeof(cat_datum), GFP_ATOMIC);
    if (!c)
        return -ENOMEM;
    c->value = buf[1];
    c->isalias = buf[2] ? 1 : 0;
    char *key;
    int rc = str_read(&key, GFP_ATOMIC, fp, buf[0]);
    if (!rc)
        rc = hashtab_insert(h, key, c);
    if (rc)
        cat_destroy(key, c, nullptr);
    return rc;
}

// Readers in SYM_ order. Each call takes one record from the image and either hands it to the
// table or frees it.
int (*const read_f[SYM_NUM])(policydb *p, hashtab *h, policy_file *fp) = {
    common_read, class_read, role_read, type_read, user_read, cond_read_bool, sens_read, cat_read,
};

// ---- indexing ----

struct index_args {
    policydb *p;
    // One callback serves all symbol tables, so the table's kind travels with it.
    unsigned kind;
};

// Room for at least one pointer is requested even for an empty table, so that null can only mean
// failure. The array is zeroed, which lets policydb_index find values that no symbol claimed.
template <typename T>
T **alloc_index(u32 n)
{
    size_t bytes;
    if (__builtin_mul_overflow((size_t)(n ?: 1), sizeof(T *), &bytes))
        return nullptr;
    return (T **)vzalloc(bytes);
}

// Files one symbol under its value: the datum in the by-value array, if the kind has one here, and
// the key in sym_val_to_name. Any non-zero result makes policydb_index fail.
int index_one(void *key, void *datum, void *ptr)
{
    auto *a = (index_args *)ptr;
    policydb *p = a->p;
    u32 nprim = p->symtab[a->kind].nprim;
    u32 value = 0;
    switch (a->kind) {
    case SYM_COMMONS:
        value = ((common_datum *)datum)->value;
        break;
    case SYM_CLASSES:
        value = ((class_datum *)datum)->value;
        // The range test that refuses the policy comes after the switch, so the store needs a test
        // of its own. Value v sits at index v - 1.
        if (value >= 1 && value <= nprim)
            p->class_val_to_struct[value - 1] = (class_datum *)datum;
        break;
    case SYM_ROLES: {
        auto *r = (role_datum *)datum;
        value = r->value;
        // 0 means no bound. Checking the upper end here lets the later bounds walks index by
        // bounds - 1 without a test.
        if (r->bounds > nprim)
            return -EINVAL;
        if (value >= 1 && value <= nprim)
            p->role_val_to_struct[value - 1] = r;
        break;
    }
    case SYM_TYPES: {
        auto *t = (type_datum *)datum;
        // An alias shares the value of its primary type, so it is skipped; otherwise it could
        // replace the primary's name and datum.
        if (!t->primary)
            return 0;
        value = t->value;
        if (t->bounds > nprim)
            return -EINVAL;
        if (value >= 1 && value <= nprim)
            p->type_val_to_struct_array[value - 1] = t;
        break;
    }
    case SYM_USERS: {
        auto *u = (user_datum *)datum;
        value = u->value;
        if (u->bounds > nprim)
            return -EINVAL;
        if (value >= 1 && value <= nprim)
            p->user_val_to_struct[value - 1] = u;
        break;
    }
    case SYM_BOOLS:
        value = ((cond_bool_datum *)datum)->value;
        if (value >= 1 && value <= nprim)
            p->bool_val_to_struct[value - 1] = (cond_bool_datum *)datum;
        break;
    case SYM_LEVELS: {
        auto *l = (level_datum *)datum;
        // Aliases are skipped here too, so each value keeps its principal name for printing
        // contexts.
        if (l->isalias)
            return 0;
        value = l->level->sens;
        break;
    }
    case SYM_CATS: {
        auto *c = (cat_datum *)datum;
        if (c->isalias)
            return 0;
        value = c->value;
        break;
    }
    }
    // Refuses 0 and anything above nprim, and thereby guards the store into the name array below.
    if (value < 1 || value > nprim)
        return -EINVAL;
    // The array borrows the key. The symbol table still owns it, so policydb_destroy frees the
    // arrays but not the strings through them.
    p->sym_val_to_name[a->kind][value - 1] = (char *)key;
    return 0;
}

// Builds the arrays that map values to datums and names. It runs once, after all symbol tables are
// read; a failure leaves the arrays to policydb_destroy.
int policydb_index(policydb *p)
{
    if (p->mls_enabled)
        pr_debug("SETovra:  %d users, %d roles, %d types, %d bools, %d sens, %d cats\n",
                 (int)p->symtab[SYM_USERS].nprim, (int)p->symtab[SYM_ROLES].nprim,
                 (int)p->symtab[SYM_TYPES].nprim, (int)p->symtab[SYM_BOOLS].nprim,
                 (int)p->symtab[SYM_LEVELS].nprim, (int)p->symtab[SYM_CATS].nprim);
    else
        pr_debug("SETovra:  %d users, %d roles, %d types, %d bools\n",
                 (int)p->symtab[SYM_USERS].nprim, (int)p->symtab[SYM_ROLES].nprim,
                 (int)p->symtab[SYM_TYPES].nprim, (int)p->symtab[SYM_BOOLS].nprim);
    pr_debug("SETovra:  %d classes, %d rules\n", (int)p->symtab[SYM_CLASSES].nprim, (int)p->te_avtab.nel);

    // These must exist before the loop below, because index_one stores into them.
    p->class_val_to_struct = alloc_index<class_datum>(p->symtab[SYM_CLASSES].nprim);
    p->role_val_to_struct = alloc_index<role_datum>(p->symtab[SYM_ROLES].nprim);
    p->user_val_to_struct = alloc_index<user_datum>(p->symtab[SYM_USERS].nprim);
    p->type_val_to_struct_array = alloc_index<type_datum>(p->symtab[SYM_TYPES].nprim);
    if (!p->class_val_to_struct || !p->role_val_to_struct || !p->user_val_to_struct ||
        !p->type_val_to_struct_array)
        return -ENOMEM;
    // Prepares the boolean counterpart, bool_val_to_struct, which index_one also fills.
    if (int rc = cond_init_bool_indexes(p))
        return rc;
    for (unsigned k = 0; k < SYM_NUM; k++) {
        p->sym_val_to_name[k] = alloc_index<char>(p->symtab[k].nprim);
        if (!p->sym_val_to_name[k])
            return -ENOMEM;
        // After the walk the name array is scanned for gaps. With nprim 3 and the values 1, 2, 2,
        // slot 2 stays null and the policy is refused.
        index_args a = { p, k };
        if (int rc = hashtab_map(p->symtab[k].table, index_one, &a))
            return rc;
        // Every value names a symbol: the lookups by value need no null checks.
        for (u32 v = 0; v < p->symtab[k].nprim; v++)
            if (!p->sym_val_to_name[k][v])
                return -EINVAL;
    }
    return 0;
}

// ---- contexts, transitions, object contexts ----

int context_read_and_validate(context *c, policydb *p, policy_file *fp)
{
    // Words are user, role and type, followed by a range in images that have MLS records. The
    // checks look into the role and user arrays, so this may run only after policydb_index.
    u32 buf[3];
    if (read_u32s(buf, fp, 3)) {
        pr_err("SETovra: context truncated\n");
        return -EINVAL;
    }
    c->user = buf[0];
    c->role = buf[1];
    c->type = buf[2];
    if (p->policyvers >= POLICYDB_VERSION_MLS) {
        if (mls_read_range(&c->range, fp)) {
            pr_err("SETovra: error reading MLS range of context\n");
            return -EINVAL;
        }
    }
    if (!policydb_context_isvalid(p, c)) {
        pr_err("SETovra:  invalid security context\n");
        // An invalid context is released at once, as its range may already hold bitmaps.
        context_destroy(c);
        return -EINVAL;
    }
    return 0;
}

// Reads the role transitions into a list in image order. Entries are linked before they are
// filled, so policydb_destroy frees them after an error.
int role_trans_read(policydb *p, policy_file *fp)
{
    u32 nel, buf[4];
    if (read_u32s(&nel, fp, 1))
        return -EINVAL;
    role_trans **tail = &p->role_tr;
    for (u32 i = 0; i < nel; i++) {
        auto *tr = (role_trans *)kzalloc(sizeof(role_trans), GFP_KERNEL);
        if (!tr)
            return -ENOMEM;
        *tail = tr;
        tail = &tr->next;
        if (read_u32s(buf, fp, 3))
            return -EINVAL;
        tr->role = buf[0];
        tr->type = buf[1];
        tr->new_role = buf[2];
        if (p->policyvers >= POLICYDB_VERSION_ROLETRANS) {
            if (read_u32s(buf, fp, 1))
                return -EINVAL;
            tr->tclass = buf[0];
        } else {
            // Older images have no class word; their role transitions concern processes. This is
            // why process_class must be set before this function runs.
            tr->tclass = p->process_class;
        }
        // Only the counts in symtab are consulted, so these tests work although the by-value
        // arrays do not exist yet.
        if (!policydb_role_isvalid(p, tr->role) || !policydb_type_isvalid(p, tr->type) ||
            !policydb_class_isvalid(p, tr->tclass) || !policydb_role_isvalid(p, tr->new_role))
            return -EINVAL;
    }
    return 0;
}

// Reads pairs of current and permitted new role, linked and checked in the same way as the
// transitions.
int role_allow_read(policydb *p, policy_file *fp)
{
    u32 nel, buf[2];
    if (read_u32s(&nel, fp, 1))
        return -EINVAL;
    role_allow **tail = &p->role_allow;
    for (u32 i = 0; i < nel; i++) {
        auto *ra = (role_allow *)kzalloc(sizeof(role_allow), GFP_KERNEL);
        if (!ra)
            return -ENOMEM;
        *tail = ra;
        tail = &ra->next;
        if (read_u32s(buf, fp, 2))
            return -EINVAL;
        ra->role = buf[0];
        ra->new_role = buf[1];
        if (!policydb_role_isvalid(p, ra->role) || !policydb_role_isvalid(p, ra->new_role))
            return -EINVAL;
    }
    return 0;
}

int filenametr_destroy(void *key, void *datum, void *)
{
    // The key is a structure that owns its name string, so the name has to go before the key.
    kfree(((filename_trans *)key)->name);
    kfree(key);
    kfree(datum);
    return 0;
}

// Each record is a name length, the name, then source type, target type, class and resulting type.
// Images older than POLICYDB_VERSION_FILENAME_TRANS lack even the count, so nothing may be read
// from them.
int filename_trans_read(policydb *p, policy_file *fp)
{
    if (p->policyvers < POLICYDB_VERSION_FILENAME_TRANS)
        return 0;
    u32 nel, len, buf[4];
    if (read_u32s(&nel, fp, 1))
        return -EINVAL;
    for (u32 i = 0; i < nel; i++) {
        if (read_u32s(&len, fp, 1))
            return -EINVAL;
        auto *ft = (filename_trans *)kzalloc(sizeof(filename_trans), GFP_KERNEL);
        auto *otype = (filename_trans_datum *)kzalloc(sizeof(filename_trans_datum), GFP_KERNEL);
        // Both allocations are made before either is tested; the common clean-up below copes with
        // one of them being null.
        int rc = ft && otype ? 0 : -ENOMEM;
        if (!rc)
            rc = str_read(&ft->name, GFP_KERNEL, fp, len);
        if (!rc && read_u32s(buf, fp, 4))
            rc = -EINVAL;
        if (!rc) {
            ft->stype = buf[0];
            ft->ttype = buf[1];
            ft->tclass = (u16)buf[2];
            otype->otype = buf[3];
            // These values are looked up as types and classes later.
            if (!policydb_type_isvalid(p, buf[0]) || !policydb_type_isvalid(p, buf[1]) ||
                buf[2] > 0xffff || !policydb_class_isvalid(p, buf[2]) || !policydb_type_isvalid(p, buf[3]))
                rc = -EINVAL;
        }
        // Marks the target types that have filename rules at all, so that a type without its bit
        // has no such rule.
        if (!rc)
            rc = ebitmap_set_bit(&p->filename_trans_ttypes, ft->ttype, 1);
        if (!rc) {
            rc = hashtab_insert(p->filename_trans, ft, otype);
            // A repeated key is tolerated: the first record stays, this one is freed and the loop
            // goes on. Other errors end the load.
            if (rc == -EEXIST) {
                filenametr_destroy(ft, otype, nullptr);
                continue;
            }
        }
        if (rc) {
            // ft may be null after a failed allocation, so its name can be reached only under this
            // test.
            if (ft)
                kfree(ft->name);
            kfree(ft);
            kfree(otype);
            return rc;
        }
    }
    return 0;
}

// Reads one list per object context kind, as many as the version defines, each preceded by its
// count. policydb_destroy frees what an early return leaves, since each entry is linked before it
// is filled.
int ocontext_read(policydb *p, const policydb_compat_info *info, policy_file *fp)
{
    u32 buf[8];
    for (unsigned i = 0; i < info->ocon_num; i++) {
        u32 nel;
        if (read_u32s(&nel, fp, 1))
            return -EINVAL;
        ocontext **tail = &p->ocontexts[i];
        for (u32 j = 0; j < nel; j++) {
            auto *c = (ocontext *)kzalloc(sizeof(ocontext), GFP_KERNEL);
            if (!c)
                return -ENOMEM;
            *tail = c;
            tail = &c->next;
            int rc = 0;
            switch (i) {
            case OCON_ISID:
                if (read_u32s(buf, fp, 1))
                    return -EINVAL;
                // Only the initial SIDs are the policy's to label.
                if (buf[0] < 1 || buf[0] > SETOVRA_NUM_INITIAL_SIDS)
                    return -EINVAL;
                c->sid[0] = buf[0];
                rc = context_read_and_validate(&c->context[0], p, fp);
                break;
            case OCON_FS:
            case OCON_NETIF:
                if (read_u32s(buf, fp, 1))
                    return -EINVAL;
                // These kinds have two contexts for one name; both are read and validated.
                rc = str_read(&c->u.name, GFP_KERNEL, fp, buf[0]);
                if (!rc)
                    rc = context_read_and_validate(&c->context[0], p, fp);
                if (!rc)
                    rc = context_read_and_validate(&c->context[1], p, fp);
                break;
            case OCON_PORT:
                if (read_u32s(buf, fp, 3))
                    return -EINVAL;
                c->u.port.protocol = (u8)buf[0];
                c->u.port.low_port = (u16)buf[1];
                c->u.port.high_port = (u16)buf[2];
                rc = context_read_and_validate(&c->context[0], p, fp);
                break;
            case OCON_NODE:
                if (read_u32s(buf, fp, 2))
                    return -EINVAL;
                c->u.node.addr = buf[0];
                c->u.node.mask = buf[1];
                rc = context_read_and_validate(&c->context[0], p, fp);
                break;
            case OCON_FSUSE:
                if (read_u32s(buf, fp, 2))
                    return -EINVAL;
                c->v.behavior = buf[0];
                // Accepts the values 1 to 5 and 7.
                if (c->v.behavior == 6 || c->v.behavior > 7 || c->v.behavior == 0)
                    return -EINVAL;
                rc = str_read(&c->u.name, GFP_KERNEL, fp, buf[1]);
                if (!rc)
                    rc = context_read_and_validate(&c->context[0], p, fp);
                break;
            case OCON_NODE6:
                if (read_u32s(buf, fp, 8))
                    return -EINVAL;
                // The image holds the four address words first and then the four mask words, so
                // mask word k is buf[k + 4].
                for (int k = 0; k < 4; k++) {
                    c->u.node6.addr[k] = buf[k];
                    c->u.node6.mask[k] = buf[k + 4];
                }
                rc = context_read_and_validate(&c->context[0], p, fp);
                break;
            }
            if (rc)
                return rc;
        }
    }
    return 0;
}

// Reads the genfs section: for each filesystem type a list of names with contexts. The types are
// kept in ascending strcmp order and the names within a type longest first.
int genfs_read(policydb *p, policy_file *fp)
{
    u32 nel, len, buf[1];
    if (read_u32s(&nel, fp, 1))
        return -EINVAL;
    for (u32 i = 0; i < nel; i++) {
        if (read_u32s(&len, fp, 1))
            return -EINVAL;
        auto *newgenfs = (genfs *)kzalloc(sizeof(genfs), GFP_KERNEL);
        if (!newgenfs)
            return -ENOMEM;
        if (int rc = str_read(&newgenfs->fstype, GFP_KERNEL, fp, len)) {
            kfree(newgenfs);
            return rc;
        }
        // Stops at the first type that is not smaller. With "proc" and "sysfs" present,
        // "selinuxfs" stops at "sysfs" and is linked before it.
        genfs **link = &p->genfs;
        while (*link && strcmp(newgenfs->fstype, (*link)->fstype) > 0)
            link = &(*link)->next;
        // Because the list is sorted, an equal type could only be at the place where the search
        // stopped.
        if (*link && !strcmp(newgenfs->fstype, (*link)->fstype)) {
            pr_err("SETovra:  dup genfs fstype %s\n", newgenfs->fstype);
            kfree(newgenfs->fstype);
            kfree(newgenfs);
            return -EINVAL;
        }
        // Linked before its entries are read, so that policydb_destroy can reach it if one of them
        // fails.
        newgenfs->next = *link;
        *link = newgenfs;
        u32 nel2;
        if (read_u32s(&nel2, fp, 1))
            return -EINVAL;
        for (u32 j = 0; j < nel2; j++) {
            if (read_u32s(&len, fp, 1))
                return -EINVAL;
            auto *newc = (ocontext *)kzalloc(sizeof(ocontext), GFP_KERNEL);
            if (!newc)
                return -ENOMEM;
            int rc = str_read(&newc->u.name, GFP_KERNEL, fp, len);
            if (!rc && read_u32s(buf, fp, 1))
                rc = -EINVAL;
            if (!rc) {
                newc->v.sclass = buf[0];
                rc = context_read_and_validate(&newc->context[0], p, fp);
            }
            if (rc) {
                // Unlike the other lists, newc is not linked yet, so it must be freed here.
                // OCON_FS makes the call free the name too.
                ocontext_destroy(newc, OCON_FS);
                return rc;
            }
            size_t nlen = strlen(newc->u.name);
            ocontext **l = &newgenfs->head;
            for (; *l; l = &(*l)->next) {
                size_t clen = strlen((*l)->u.name);
                // Two entries clash if they share a name and their classes overlap; a class of 0
                // covers every class. Equal names have equal lengths, so a duplicate is met before
                // the length test can end the loop.
                if (!strcmp(newc->u.name, (*l)->u.name) &&
                    (!(*l)->v.sclass || !newc->v.sclass || newc->v.sclass == (*l)->v.sclass)) {
                    pr_err("SETovra:  dup genfs entry (%s,%s)\n", newgenfs->fstype, (*l)->u.name);
                    ocontext_destroy(newc, OCON_FS);
                    return -EINVAL;
                }
                // Longest first; one length keeps image order.
                if (nlen > clen)
                    break;
            }
            // Placed before the first shorter name: inserting "/net" into "/bus/usb", "/a" puts it
            // between the two. A scan from the head then meets the longer name first.
            newc->next = *l;
            *l = newc;
        }
    }
    return 0;
}

// Accepts a null range, which range_read passes when an allocation has failed.
int range_tr_destroy(void *key, void *datum, void *)
{
    kfree(key);
    if (auto *rt = (mls_range *)datum) {
        ebitmap_destroy(&rt->level[0].cat);
        ebitmap_destroy(&rt->level[1].cat);
        kfree(rt);
    }
    return 0;
}

// Reads the range transition rules that mls_compute_sid looks up by source type, target type and
// class. Key and range are built apart from the table, and one clean-up call serves every failure.
int range_read(policydb *p, policy_file *fp)
{
    if (p->policyvers < POLICYDB_VERSION_MLS)
        return 0;
    u32 nel, buf[2];
    if (read_u32s(&nel, fp, 1))
        return -EINVAL;
    for (u32 i = 0; i < nel; i++) {
        auto *rt = (range_trans *)kzalloc(sizeof(range_trans), GFP_KERNEL);
        auto *r = (mls_range *)kzalloc(sizeof(mls_range), GFP_KERNEL);
        int rc = rt && r ? 0 : -ENOMEM;
        if (!rc && read_u32s(buf, fp, 2))
            rc = -EINVAL;
        if (!rc) {
            rt->source_type = buf[0];
            rt->target_type = buf[1];
            if (p->policyvers >= POLICYDB_VERSION_RANGETRANS) {
                if (read_u32s(buf, fp, 1))
                    rc = -EINVAL;
                rt->target_class = buf[0];
            } else {
                // Images without a class word hold rules for process transitions only.
                rt->target_class = p->process_class;
            }
        }
        if (!rc && (!policydb_type_isvalid(p, rt->source_type) || !policydb_type_isvalid(p, rt->target_type) ||
                    !policydb_class_isvalid(p, rt->target_class)))
            rc = -EINVAL;
        if (!rc)
            rc = mls_read_range(r, fp);
        // The range must be consistent with the policy's levels and categories. This uses the name
        // arrays, so the section is read after policydb_index.
        if (!rc && !mls_range_isvalid(p, r)) {
            pr_warn("SETovra:  rangetrans:  invalid range\n");
            rc = -EINVAL;
        }
        // Differs from the filename rules: any failed insert, -EEXIST included, ends the load.
        if (!rc)
            rc = hashtab_insert(p->range_tr, rt, r);
        if (rc) {
            range_tr_destroy(rt, r, nullptr);
            return rc;
        }
    }
    return 0;
}

// Builds one bitmap per type, at index value - 1, naming the attributes and types that rules for
// it may be written against. Zeroed memory lets policydb_destroy walk the whole array even if
// reading stopped midway.
int type_attr_map_read(policydb *p, policy_file *fp)
{
    u32 n = p->symtab[SYM_TYPES].nprim;
    size_t bytes;
    if (__builtin_mul_overflow((size_t)(n ?: 1), sizeof(ebitmap), &bytes))
        return -ENOMEM;
    p->type_attr_map_array = (ebitmap *)vzalloc(bytes);
    if (!p->type_attr_map_array)
        return -ENOMEM;
    for (u32 i = 0; i < n; i++) {
        ebitmap *e = &p->type_attr_map_array[i];
        // Older images carry no map, so there each type ends up with its own bit alone.
        if (p->policyvers >= POLICYDB_VERSION_AVTAB) {
            if (int rc = ebitmap_read(e, fp))
                return rc;
            // The bits become rule keys: each must name a type.
            if (ebitmap_for_each(e, [n](u32 bit) { return bit >= n ? -EINVAL : 0; }))
                return -EINVAL;
        }
        // Each type belongs to its own set, whether or not the image says so.
        if (int rc = ebitmap_set_bit(e, i, 1))
            return rc;
    }
    return 0;
}

// ---- bounds ----

struct bounds_args {
    policydb *p;
};

// Walks a user's or role's bounds upward: each bounding symbol must hold
// every member (roles of a user, types of a role) of the bounded one.
template <typename D>
int member_bounds_check(policydb *p, const char *key, D *d, D **by_value, unsigned kind, unsigned member_kind,
                        ebitmap D::*members, const char *what, const char *member_what, const char *too_deep)
{
    // upper climbs one bound at a time while d stays put, so d is compared with every ancestor and
    // not just its parent.
    D *upper = d;
    int depth = 0;
    while (upper->bounds) {
        // Allows three steps up and refuses a fourth. The same limit ends the walk if the bounds
        // form a loop.
        if (++depth == 4) {
            printk(too_deep, key);
            return -EINVAL;
        }
        // index_one has checked bounds against nprim, and policydb_index has checked that each
        // value has a symbol, so the entry exists.
        upper = by_value[upper->bounds - 1];
        // With members {1, 2} here and {1} in the bounding symbol, bit 2 fails and is reported as
        // the member of value 3.
        int rc = ebitmap_for_each(&(d->*members), [&](u32 bit) {
            if (ebitmap_get_bit(&(upper->*members), bit))
                return 0;
            pr_err("SETovra: boundary violated policy: %s=%s %s=%s bounds=%s\n", what,
                   sym_name(p, kind, d->value), member_what,
                   bit < p->symtab[member_kind].nprim ? sym_name(p, member_kind, bit + 1) : "?",
                   sym_name(p, kind, upper->value));
            return -EINVAL;
        });
        if (rc)
            return rc;
    }
    return 0;
}

// Applies the shared walk to users, comparing their role sets.
int user_bounds_sanity_check(void *key, void *datum, void *ptr)
{
    policydb *p = ((bounds_args *)ptr)->p;
    return member_bounds_check(p, (const char *)key, (user_datum *)datum, p->user_val_to_struct, SYM_USERS,
                               SYM_ROLES, &user_datum::roles, "user", "role",
                               KERN_ERR "SETovra: user %s: too deep or looped boundary");
}

// The same walk for roles, comparing their type sets.
int role_bounds_sanity_check(void *key, void *datum, void *ptr)
{
    policydb *p = ((bounds_args *)ptr)->p;
    return member_bounds_check(p, (const char *)key, (role_datum *)datum, p->role_val_to_struct, SYM_ROLES,
                               SYM_TYPES, &role_datum::types, "role", "type",
                               KERN_ERR "SETovra: role %s: too deep or looped bounds\n");
}

// Types have no member set to compare; the walk checks only the depth and that no bounding type is
// an attribute.
int type_bounds_sanity_check(void *key, void *datum, void *ptr)
{
    policydb *p = ((bounds_args *)ptr)->p;
    auto *upper = (type_datum *)datum;
    // Aliases are not indexed, nor their bounds checked: only primaries count.
    if (!upper->primary)
        return 0;
    int depth = 0;
    while (upper->bounds) {
        if (++depth == 4) {
            pr_err("SETovra: type %s: too deep or looped boundary\n", (char *)key);
            return -EINVAL;
        }
        upper = p->type_val_to_struct_array[upper->bounds - 1];
        if (upper->attribute) {
            pr_err("SETovra: type %s: bounded by attribute %s", (char *)key,
                   sym_name(p, SYM_TYPES, upper->value));
            return -EINVAL;
        }
    }
    return 0;
}

// Runs last in the load, as it follows bounds through the by-value arrays. Older images have no
// bounds words, so there is nothing to check in them.
int policydb_bounds_sanity_check(policydb *p)
{
    if (p->policyvers < POLICYDB_VERSION_BOUNDARY)
        return 0;
    bounds_args a = { p };
    if (int rc = hashtab_map(p->symtab[SYM_USERS].table, user_bounds_sanity_check, &a))
        return rc;
    if (int rc = hashtab_map(p->symtab[SYM_ROLES].table, role_bounds_sanity_check, &a))
        return rc;
    return hashtab_map(p->symtab[SYM_TYPES].table, type_bounds_sanity_check, &a);
}

// Mixes the three numbers, then each byte of the name. For 5, 3, 2 and "a" the start is 4, then (4
// + 1552 + 6) * 11 = 17182, and with 1024 slots the result is 798. The mask needs a power-of-two
// table size.
u32 filenametr_hash(struct hashtab *h, const void *k)
{
    auto *ft = (const filename_trans *)k;
    u32 hash = ft->stype ^ ft->ttype ^ ft->tclass;
    for (const unsigned char *c = (const unsigned char *)ft->name; *c; c++)
        hash = (hash + ((u32)*c << 4) + ((u32)*c >> 4)) * 11;
    return hash & (h->size - 1);
}

// Returns 0 only if all four parts match. Type values of loaded rules are at most 521,728, so the
// cast difference keeps its sign and gives the chains a consistent order.
int filenametr_cmp(struct hashtab *, const void *k1, const void *k2)
{
    auto *a = (const filename_trans *)k1, *b = (const filename_trans *)k2;
    if (a->stype != b->stype)
        return (int)(a->stype - b->stype);
    if (a->ttype != b->ttype)
        return (int)(a->ttype - b->ttype);
    if (a->tclass != b->tclass)
        return (int)a->tclass - (int)b->tclass;
    return strcmp(a->name, b->name);
}

// For source 200, target 20 and class 4 the sum is 200 + 160 + 128 = 488, which lands in slot 232
// of 256. Here too the size must be a power of two.
u32 rangetr_hash(struct hashtab *h, const void *k)
{
    auto *r = (const range_trans *)k;
    return (r->source_type + (r->target_type << 3) + (r->target_class << 5)) & (h->size - 1);
}

// Compares source, target and class in that order; a non-zero sign decides an entry's place in the
// chain.
int rangetr_cmp(struct hashtab *, const void *k1, const void *k2)
{
    auto *a = (const range_trans *)k1, *b = (const range_trans *)k2;
    if (a->source_type != b->source_type)
        return (int)(a->source_type - b->source_type);
    if (a->target_type != b->target_type)
        return (int)(a->target_type - b->target_type);
    return (int)(a->target_class - b->target_class);
}

} // namespace

// Prepares an empty policy: symbol tables, rule tables and the built-in object_r role. On failure
// everything is torn down and p is left zeroed.
extern "C" int policydb_init(struct policydb *p)
{
    // Must come first: policydb_destroy may run after any later step and relies on untouched
    // pointers being null.
    memset(p, 0, sizeof(*p));
    int rc = 0;
    for (unsigned i = 0; i < SYM_NUM && !rc; i++)
        rc = symtab_init(&p->symtab[i], symtab_sizes[i]);
    if (rc)
        goto bad;
    avtab_init(&p->te_avtab);
    {
        // The block keeps role and key out of scope at bad, since C++ forbids a goto that jumps
        // past an initialiser into its scope.
        auto *role = (role_datum *)kzalloc(sizeof(role_datum), GFP_KERNEL);
        char *key = kstrdup("object_r", GFP_KERNEL);
        if (!role || !key) {
            kfree(role);
            kfree(key);
            rc = -ENOMEM;
            goto bad;
        }
        role->value = OBJECT_R_VAL;
        // Covers object_r until policydb_read replaces it with the image's count for the roles
        // table.
        p->symtab[SYM_ROLES].nprim = 1;
        rc = hashtab_insert(p->symtab[SYM_ROLES].table, key, role);
        if (rc) {
            role_destroy(key, role, nullptr);
            goto bad;
        }
    }
    cond_policydb_init(p);
    // Both sizes are powers of two, as the masks in the two hash functions demand.
    p->filename_trans = hashtab_create(filenametr_hash, filenametr_cmp, 1024);
    p->range_tr = hashtab_create(rangetr_hash, rangetr_cmp, 256);
    if (!p->filename_trans || !p->range_tr) {
        rc = -ENOMEM;
        goto bad;
    }
    return 0;
bad:
    policydb_destroy(p);
    // The failing step's own error; never a success for a refused image.
    return rc < 0 ? rc : -EINVAL;
}

// Releases everything a policy owns, whether it was fully loaded or stopped partway. Lists are
// walked with the next pointer saved first, and p ends up zeroed.
extern "C" void policydb_destroy(struct policydb *p)
{
    for (unsigned i = 0; i < SYM_NUM; i++) {
        cond_resched();
        // Entries go first, through the routine for their kind, and then the table itself.
        hashtab_map(p->symtab[i].table, destroy_f[i], nullptr);
        hashtab_destroy(p->symtab[i].table);
        p->symtab[i].table = nullptr;
    }
    for (auto &names : p->sym_val_to_name) {
        // Only the arrays are freed; the names in them were the tables' keys and went with the
        // entries above.
        vfree(names);
        names = nullptr;
    }
    vfree(p->class_val_to_struct);
    vfree(p->role_val_to_struct);
    vfree(p->user_val_to_struct);
    vfree(p->type_val_to_struct_array);
    avtab_destroy(&p->te_avtab);
    for (unsigned i = 0; i < OCON_NUM; i++) {
        cond_resched();
        for (ocontext *c = p->ocontexts[i]; c;) {
            ocontext *next = c->next;
            ocontext_destroy(c, i);
            c = next;
        }
    }
    for (genfs *g = p->genfs; g;) {
        cond_resched();
        for (ocontext *c = g->head; c;) {
            ocontext *next = c->next;
            // genfs entries own a name, and OCON_FSUSE is one of the kinds for which the name is
            // freed.
            ocontext_destroy(c, OCON_FSUSE);
            c = next;
        }
        genfs *next = g->next;
        kfree(g->fstype);
        kfree(g);
        g = next;
    }
    cond_policydb_destroy(p);
    for (role_trans *t = p->role_tr; t;) {
        role_trans *next = t->next;
        kfree(t);
        t = next;
    }
    for (role_allow *r = p->role_allow; r;) {
        role_allow *next = r->next;
        kfree(r);
        r = next;
    }
    hashtab_map(p->filename_trans, filenametr_destroy, nullptr);
    hashtab_destroy(p->filename_trans);
    hashtab_map(p->range_tr, range_tr_destroy, nullptr);
    hashtab_destroy(p->range_tr);
    if (p->type_attr_map_array) {
        // The type count is still valid here: the loop above cleared the table pointers but not
        // nprim.
        for (u32 i = 0; i < p->symtab[SYM_TYPES].nprim; i++)
            ebitmap_destroy(&p->type_attr_map_array[i]);
        vfree(p->type_attr_map_array);
    }
    ebitmap_destroy(&p->filename_trans_ttypes);
    ebitmap_destroy(&p->policycaps);
    ebitmap_destroy(&p->permissive_map);
    memset(p, 0, sizeof(*p));
}

// Loads a policy from the image at fp. The order of the steps is fixed by the image and by what
// they need of each other: symbols, rules, index, then the parts that look into the index. On any
// failure p is destroyed and zeroed.
extern "C" int policydb_read(struct policydb *p, struct policy_file *fp)
{
    int rc = policydb_init(p);
    if (rc)
        return rc;
    u32 buf[4];
    // Declared without an initialiser because the gotos below jump over its first assignment.
    const policydb_compat_info *info;
    // Set ahead of the header checks, so that each of them can simply jump to bad.
    rc = -EINVAL;
    if (read_u32s(buf, fp, 2))
        goto bad;
    if (buf[0] != POLICYDB_MAGIC) {
        pr_err("SETovra:  policydb magic number 0x%x does not match expected magic number 0x%x\n",
               buf[0], POLICYDB_MAGIC);
        goto bad;
    }
    // The length must match exactly before it sizes the allocation, so no other length gets that
    // far.
    if (buf[1] != strlen(POLICYDB_STRING)) {
        pr_err("SETovra:  policydb string length %d does not match expected length %zu\n",
               (int)buf[1], strlen(POLICYDB_STRING));
        goto bad;
    }
    {
        char *id = (char *)kmalloc(buf[1] + 1, GFP_KERNEL);
        if (!id) {
            pr_err("SETovra:  unable to allocate memory for policydb string of length %d\n",
                   (int)buf[1]);
            rc = -ENOMEM;
            goto bad;
        }
        if (next_entry(id, fp, buf[1])) {
            pr_err("SETovra:  truncated policydb string identifier\n");
            kfree(id);
            goto bad;
        }
        id[buf[1]] = 0;
        if (strcmp(id, POLICYDB_STRING)) {
            pr_err("SETovra:  policydb string %s does not match my string %s\n", id, POLICYDB_STRING);
            kfree(id);
            goto bad;
        }
        kfree(id);
    }
    if (read_u32s(buf, fp, 4))
        goto bad;
    p->policyvers = buf[0];
    if (buf[0] < POLICYDB_VERSION_MIN || buf[0] > POLICYDB_VERSION_MAX) {
        pr_err("SETovra:  policydb version %d does not match my version range %d-%d\n",
               (int)buf[0], POLICYDB_VERSION_MIN, POLICYDB_VERSION_MAX);
        goto bad;
    }
    if (buf[1] & POLICYDB_CONFIG_MLS) {
        p->mls_enabled = 1;
        // An image that declares MLS must be of a version that has MLS records; otherwise levels
        // and ranges would be missing.
        if (p->policyvers < POLICYDB_VERSION_MLS) {
            pr_err("SETovra: security policydb version %d (MLS) not backwards compatible\n", (int)p->policyvers);
            goto bad;
        }
    }
    p->reject_unknown = !!(buf[1] & REJECT_UNKNOWN);
    p->allow_unknown = !!(buf[1] & ALLOW_UNKNOWN);
    // Which bitmaps follow the header depends on the version, and skipping one that is present
    // would shift every later read.
    if (p->policyvers >= POLICYDB_VERSION_POLCAP && (rc = ebitmap_read(&p->policycaps, fp)))
        goto bad;
    if (p->policyvers >= POLICYDB_VERSION_PERMISSIVE && (rc = ebitmap_read(&p->permissive_map, fp)))
        goto bad;
    // The bitmap reads above may have left rc at 0, so the failure code is set again.
    rc = -EINVAL;
    info = policydb_lookup_compat(p->policyvers);
    if (!info) {
        pr_err("SETovra:  unable to find policy compat info for version %d\n", (int)p->policyvers);
        goto bad;
    }
    // buf still holds the header words here. The image must announce exactly the counts its
    // version has in policydb_compat.
    if (buf[2] != info->sym_num || buf[3] != info->ocon_num) {
        pr_err("SETovra:  policydb table sizes (%d,%d) do not match mine (%d,%d)\n",
               (int)buf[2], (int)buf[3], (int)info->sym_num, (int)info->ocon_num);
        goto bad;
    }
    // Reads the tables in SYM_ order, each with a value count and an entry count. The two differ
    // where aliases share a value with another name.
    for (unsigned i = 0; i < info->sym_num; i++) {
        if (read_u32s(buf, fp, 2)) {
            rc = -EINVAL;
            goto bad;
        }
        u32 nprim = buf[0], nel = buf[1];
        // More values than the value arrays can ever hold: a malformed image.
        if (nprim > (i == SYM_TYPES ? max_types : max_names)) {
            rc = -EINVAL;
            goto bad;
        }
        // nel is not limited beforehand: each reader consumes bytes, so an inflated count fails
        // when the image is used up.
        for (u32 j = 0; j < nel; j++) {
            rc = read_f[i](p, p->symtab[i].table, fp);
            if (rc)
                goto bad;
        }
        // Set once the table's records are in; the validity tests of the later sections compare
        // against it.
        p->symtab[i].nprim = nprim;
    }
    rc = -EINVAL;
    // Resolved before the rules because older images leave the class out of role and range
    // transitions, and these then take process_class. A policy without this class is refused.
    p->process_class = string_to_security_class(p, "process");
    if (!p->process_class)
        goto bad;
    rc = avtab_read(&p->te_avtab, fp, p);
    if (rc)
        goto bad;
    if (p->policyvers >= POLICYDB_VERSION_BOOL) {
        rc = cond_read_list(p, fp);
        if (rc)
            goto bad;
    }
    // The transition sections are checked by symbol counts alone, so they can be read before
    // indexing.
    rc = role_trans_read(p, fp);
    if (rc)
        goto bad;
    rc = role_allow_read(p, fp);
    if (rc)
        goto bad;
    rc = filename_trans_read(p, fp);
    if (rc)
        goto bad;
    // Everything from here on may turn values into names or datums.
    rc = policydb_index(p);
    if (rc)
        goto bad;
    rc = -EINVAL;
    // Needs class_val_to_struct and so follows the indexing. The two permissions are or-ed into
    // one mask, and the load fails if the class has neither.
    p->process_trans_perms = string_to_av_perm(p, p->process_class, "transition") |
                             string_to_av_perm(p, p->process_class, "dyntransition");
    if (!p->process_trans_perms)
        goto bad;
    // Contexts are validated as they are read, which takes the role and user arrays.
    rc = ocontext_read(p, info, fp);
    if (rc)
        goto bad;
    rc = genfs_read(p, fp);
    if (rc)
        goto bad;
    rc = range_read(p, fp);
    if (rc)
        goto bad;
    rc = type_attr_map_read(p, fp);
    if (rc)
        goto bad;
    rc = policydb_bounds_sanity_check(p);
    if (rc)
        goto bad;
    return 0;
bad:
    policydb_destroy(p);
    // The failing step's own error; never a success for a refused image.
    return rc < 0 ? rc : -EINVAL;
}

// Checks the number only, against the class count. Value 0 is never valid, as values start at 1.
extern "C" int policydb_class_isvalid(struct policydb *p, unsigned int c)
{
    return c >= 1 && c <= p->symtab[SYM_CLASSES].nprim;
}

extern "C" int policydb_role_isvalid(struct policydb *p, unsigned int r)
{
    return r >= 1 && r <= p->symtab[SYM_ROLES].nprim;
}

extern "C" int policydb_type_isvalid(struct policydb *p, unsigned int t)
{
    return t >= 1 && t <= p->symtab[SYM_TYPES].nprim;
}

// Beyond the value ranges, the role must be authorised for the type and the user for the role. The
// MLS range is judged last, by mls_context_isvalid.
extern "C" int policydb_context_isvalid(struct policydb *p, struct context *c)
{
    if (!c->role || c->role > p->symtab[SYM_ROLES].nprim)
        return 0;
    if (!c->user || c->user > p->symtab[SYM_USERS].nprim)
        return 0;
    if (!c->type || c->type > p->symtab[SYM_TYPES].nprim)
        return 0;
    // Contexts with object_r skip both membership tests, so any user and type in range may be
    // combined with it.
    if (c->role != OBJECT_R_VAL) {
        // Before indexing (object contexts are read after it) the arrays exist.
        role_datum *role = p->role_val_to_struct ? p->role_val_to_struct[c->role - 1] : nullptr;
        // Bit b of a set stands for value b + 1, so type 5 is looked up as bit 4.
        if (!role || !ebitmap_get_bit(&role->types, c->type - 1))
            return 0;
        user_datum *usr = p->user_val_to_struct ? p->user_val_to_struct[c->user - 1] : nullptr;
        if (!usr || !ebitmap_get_bit(&usr->roles, c->role - 1))
            return 0;
    }
    return mls_context_isvalid(p, c);
}

// Returns the class value, or 0 if the name is unknown; callers treat 0 as no class.
extern "C" u16 string_to_security_class(struct policydb *p, const char *name)
{
    auto *c = (class_datum *)hashtab_search(p->symtab[SYM_CLASSES].table, name);
    // A value beyond 16 bits names no class a decision can carry.
    return c && c->value <= 0xffff ? (u16)c->value : 0;
}

// Returns the permission as a single-bit mask, or 0 if class or name is unknown. A permission of
// value 3 gives 1 << 2, that is 4. It needs the class array built by policydb_index.
extern "C" u32 string_to_av_perm(struct policydb *p, u16 tclass, const char *name)
{
    if (!tclass || tclass > p->symtab[SYM_CLASSES].nprim)
        return 0;
    class_datum *c = p->class_val_to_struct[tclass - 1];
    perm_datum *perm = nullptr;
    // Inherited permissions live in the common's table and not in the class's own, so both are
    // searched, the common first.
    if (c->comdatum)
        perm = (perm_datum *)hashtab_search(c->comdatum->permissions.table, name);
    if (!perm)
        perm = (perm_datum *)hashtab_search(c->permissions.table, name);
    return perm ? 1u << (perm->value - 1) : 0;
}

// Seeds a SID table with the policy's initial SIDs and their contexts. On failure the table is
// destroyed again, so the caller receives either a filled table or an error.
extern "C" int policydb_load_isids(struct policydb *p, struct sidtab *s)
{
    if (int rc = sidtab_init(s)) {
        pr_err("SETovra:  out of memory on SID table init\n");
        return rc;
    }
    for (ocontext *c = p->ocontexts[OCON_ISID]; c; c = c->next) {
        if (int rc = sidtab_insert(s, c->sid[0], &c->context[0])) {
            pr_err("SETovra:  unable to load initial SID %s.\n", security_get_initial_sid_context(c->sid[0]));
            sidtab_destroy(s);
            return rc;
        }
    }
    return 0;
}

// ---------------------------------------------------------------- writer

namespace {

// Carried through hashtab_map to the write callbacks: the policy supplies the version, fp the
// output position.
struct write_args {
    policydb *p;
    policy_file *fp;
};

// Packs its arguments into consecutive u32 words and writes them in one go, so either all of them
// fit or none is written.
template <typename... T>
int put_u32s(policy_file *fp, T... v)
{
    const u32 words[] = { (u32)v... };
    return put_entry(words, sizeof(u32), sizeof...(v), fp);
}

// Writes the bytes without a NUL. The length has to be written by the caller, and its place in the
// record differs from kind to kind.
int put_str(policy_file *fp, const char *s)
{
    return put_entry(s, 1, strlen(s), fp);
}

// Writes what perm_read expects: name length, value, name.
int perm_write(void *k, void *d, void *ptr)
{
    policy_file *fp = ((write_args *)ptr)->fp;
    if (int rc = put_u32s(fp, (u32)strlen((char *)k), ((perm_datum *)d)->value))
        return rc;
    return put_str(fp, (char *)k);
}

// The counterpart of common_read. nprim and the entry count are written separately because the
// reader checks values against the first and loops by the second.
int common_write(void *k, void *d, void *ptr)
{
    auto *c = (common_datum *)d;
    policy_file *fp = ((write_args *)ptr)->fp;
    if (int rc = put_u32s(fp, (u32)strlen((char *)k), c->value, c->permissions.nprim, c->permissions.table->nel))
        return rc;
    if (int rc = put_str(fp, (char *)k))
        return rc;
    return hashtab_map(c->permissions.table, perm_write, ptr);
}

int type_set_write(type_set *t, policy_file *fp)
{
    if (ebitmap_write(&t->types, fp) || ebitmap_write(&t->negset, fp))
        return -EINVAL;
    return put_u32s(fp, t->flags);
}

// Writes constraints in list order, which the reader kept from the image; the postfix expressions
// depend on it. The list's own count is written by class_write.
int write_cons_helper(policydb *p, constraint_node *node, policy_file *fp)
{
    for (constraint_node *c = node; c; c = c->next) {
        // The expression count precedes the expressions, so the list is walked once just to count
        // it.
        u32 n = 0;
        for (constraint_expr *e = c->expr; e; e = e->next)
            n++;
        if (int rc = put_u32s(fp, c->permissions, n))
            return rc;
        for (constraint_expr *e = c->expr; e; e = e->next) {
            if (int rc = put_u32s(fp, e->expr_type, e->attr, e->op))
                return rc;
            if (e->expr_type == CEXPR_NAMES) {
                if (int rc = ebitmap_write(&e->names, fp))
                    return rc;
                if (p->policyvers >= POLICYDB_VERSION_CONSTRAINT_NAMES) {
                    // The reader expects a type set after every names expression at this version,
                    // so an empty one stands in if there is none.
                    type_set empty = {};
                    if (int rc = type_set_write(e->type_names ? e->type_names : &empty, fp))
                        return rc;
                }
            }
        }
    }
    return 0;
}

u32 cons_count(constraint_node *c)
{
    u32 n = 0;
    for (; c; c = c->next)
        n++;
    return n;
}

// Follows class_read field by field; a change to one must be made in the other. The common is
// referred to by name, so its table has to be written earlier.
int class_write(void *k, void *d, void *ptr)
{
    auto *c = (class_datum *)d;
    auto *a = (write_args *)ptr;
    policy_file *fp = a->fp;
    policydb *p = a->p;
    // 0 tells the reader that there is no common, and no common name is written then.
    u32 comlen = c->comkey ? (u32)strlen(c->comkey) : 0;
    if (int rc = put_u32s(fp, (u32)strlen((char *)k), comlen, c->value, c->permissions.nprim,
                          c->permissions.table->nel, cons_count(c->constraints)))
        return rc;
    if (int rc = put_str(fp, (char *)k))
        return rc;
    if (c->comkey)
        if (int rc = put_str(fp, c->comkey))
            return rc;
    if (int rc = hashtab_map(c->permissions.table, perm_write, ptr))
        return rc;
    if (int rc = write_cons_helper(p, c->constraints, fp))
        return rc;
    // Written without a version test, although class_read has one. This relies on policydb_write
    // turning old versions away.
    if (int rc = put_u32s(fp, cons_count(c->validatetrans)))
        return rc;
    if (int rc = write_cons_helper(p, c->validatetrans, fp))
        return rc;
    // The step through u8 stops sign extension: where char is signed, a stored 0x80 would
    // otherwise go out as 0xffffff80.
    if (p->policyvers >= POLICYDB_VERSION_NEW_OBJECT_DEFAULTS)
        if (int rc = put_u32s(fp, (u32)(u8)c->default_user, (u32)(u8)c->default_role, (u32)(u8)c->default_range))
            return rc;
    if (p->policyvers >= POLICYDB_VERSION_DEFAULT_TYPE)
        if (int rc = put_u32s(fp, (u32)(u8)c->default_type))
            return rc;
    return 0;
}

// The bounds word is present from POLICYDB_VERSION_BOUNDARY on, as in role_read. The built-in
// object_r is written like any other role, and the reader drops it again.
int role_write(void *k, void *d, void *ptr)
{
    auto *r = (role_datum *)d;
    auto *a = (write_args *)ptr;
    int rc = a->p->policyvers >= POLICYDB_VERSION_BOUNDARY
                 ? put_u32s(a->fp, (u32)strlen((char *)k), r->value, r->bounds)
                 : put_u32s(a->fp, (u32)strlen((char *)k), r->value);
    if (!rc)
        rc = put_str(a->fp, (char *)k);
    if (!rc)
        rc = ebitmap_write(&r->dominates, a->fp);
    if (!rc)
        rc = ebitmap_write(&r->types, a->fp);
    return rc;
}

int type_write(void *k, void *d, void *ptr)
{
    auto *t = (type_datum *)d;
    auto *a = (write_args *)ptr;
    int rc;
    if (a->p->policyvers >= POLICYDB_VERSION_BOUNDARY) {
        // Rebuilds the property word from the two flags that type_read unpacked.
        u32 props = (t->primary ? TYPEDATUM_PROPERTY_PRIMARY : 0) | (t->attribute ? TYPEDATUM_PROPERTY_ATTRIBUTE : 0);
        rc = put_u32s(a->fp, (u32)strlen((char *)k), t->value, props, t->bounds);
    } else {
        rc = put_u32s(a->fp, (u32)strlen((char *)k), t->value, t->primary);
    }
    return rc ? rc : put_str(a->fp, (char *)k);
}

// Range and default level are written even if MLS is disabled, because the reader goes by version
// and not by the MLS flag.
int user_write(void *k, void *d, void *ptr)
{
    auto *u = (user_datum *)d;
    auto *a = (write_args *)ptr;
    int rc = a->p->policyvers >= POLICYDB_VERSION_BOUNDARY
                 ? put_u32s(a->fp, (u32)strlen((char *)k), u->value, u->bounds)
                 : put_u32s(a->fp, (u32)strlen((char *)k), u->value);
    if (!rc)
        rc = put_str(a->fp, (char *)k);
    if (!rc)
        rc = ebitmap_write(&u->roles, a->fp);
    if (!rc)
        rc = mls_write_range(&u->range, a->fp);
    if (!rc)
        rc = mls_write_level(&u->dfltlevel, a->fp);
    return rc;
}

// Keeps the order cond_read_bool expects, with the name length as the third word.
int bool_write(void *k, void *d, void *ptr)
{
    auto *b = (cond_bool_datum *)d;
    policy_file *fp = ((write_args *)ptr)->fp;
    if (int rc = put_u32s(fp, b->value, (u32)b->state, (u32)strlen((char *)k)))
        return rc;
    return put_str(fp, (char *)k);
}

// The value follows the name as part of the level record, so it is not among the header words.
int sens_write(void *k, void *d, void *ptr)
{
    auto *l = (level_datum *)d;
    policy_file *fp = ((write_args *)ptr)->fp;
    if (int rc = put_u32s(fp, (u32)strlen((char *)k), l->isalias))
        return rc;
    if (int rc = put_str(fp, (char *)k))
        return rc;
    return mls_write_level(l->level, fp);
}

int cat_write(void *k, void *d, void *ptr)
{
    auto *c = (cat_datum *)d;
    policy_file *fp = ((write_args *)ptr)->fp;
    if (int rc = put_u32s(fp, (u32)strlen((char *)k), c->value, c->isalias))
        return rc;
    return put_str(fp, (char *)k);
}

// In SYM_ order like read_f: entry i must produce the records that read_f[i] takes in.
int (*const write_f[SYM_NUM])(void *key, void *datum, void *args) = {
    common_write, class_write, role_write, type_write, user_write, bool_write, sens_write, cat_write,
};

// Writes the three values and the range, the layout context_read_and_validate reads back.
int context_write(policydb *p, context *c, policy_file *fp)
{
    if (int rc = put_u32s(fp, c->user, c->role, c->type))
        return rc;
    return mls_write_range(&c->range, fp);
}

// Key and datum together form one record: the key supplies name, source, target and class, the
// datum the resulting type.
int filename_write_one(void *k, void *d, void *ptr)
{
    auto *ft = (filename_trans *)k;
    policy_file *fp = ((write_args *)ptr)->fp;
    if (int rc = put_u32s(fp, (u32)strlen(ft->name)))
        return rc;
    if (int rc = put_str(fp, ft->name))
        return rc;
    return put_u32s(fp, ft->stype, ft->ttype, ft->tclass, ((filename_trans_datum *)d)->otype);
}

// The class word is left out for versions whose reader fills in the process class by itself.
int range_write_one(void *k, void *d, void *ptr)
{
    auto *rt = (range_trans *)k;
    auto *a = (write_args *)ptr;
    int rc = put_u32s(a->fp, rt->source_type, rt->target_type);
    if (!rc && a->p->policyvers >= POLICYDB_VERSION_RANGETRANS)
        rc = put_u32s(a->fp, rt->target_class);
    return rc ? rc : mls_write_range((mls_range *)d, a->fp);
}

// Writes the lists in the order and number given by info, each with its count first. Each case
// must match the same case in ocontext_read.
int ocontext_write(policydb *p, const policydb_compat_info *info, policy_file *fp)
{
    for (unsigned i = 0; i < info->ocon_num; i++) {
        u32 n = 0;
        for (ocontext *c = p->ocontexts[i]; c; c = c->next)
            n++;
        if (int rc = put_u32s(fp, n))
            return rc;
        for (ocontext *c = p->ocontexts[i]; c; c = c->next) {
            int rc = 0;
            switch (i) {
            case OCON_ISID:
                rc = put_u32s(fp, c->sid[0]);
                if (!rc)
                    rc = context_write(p, &c->context[0], fp);
                break;
            case OCON_FS:
            case OCON_NETIF:
                rc = put_u32s(fp, (u32)strlen(c->u.name));
                if (!rc)
                    rc = put_str(fp, c->u.name);
                if (!rc)
                    rc = context_write(p, &c->context[0], fp);
                if (!rc)
                    rc = context_write(p, &c->context[1], fp);
                break;
            case OCON_PORT:
                rc = put_u32s(fp, c->u.port.protocol, c->u.port.low_port, c->u.port.high_port);
                if (!rc)
                    rc = context_write(p, &c->context[0], fp);
                break;
            case OCON_NODE:
                rc = put_u32s(fp, c->u.node.addr, c->u.node.mask);
                if (!rc)
                    rc = context_write(p, &c->context[0], fp);
                break;
            case OCON_FSUSE:
                rc = put_u32s(fp, c->v.behavior, (u32)strlen(c->u.name));
                if (!rc)
                    rc = put_str(fp, c->u.name);
                if (!rc)
                    rc = context_write(p, &c->context[0], fp);
                break;
            case OCON_NODE6:
                // All address words go before the mask words, as the reader splits its eight words
                // into two halves.
                for (int k = 0; k < 4 && !rc; k++)
                    rc = put_u32s(fp, c->u.node6.addr[k]);
                for (int k = 0; k < 4 && !rc; k++)
                    rc = put_u32s(fp, c->u.node6.mask[k]);
                if (!rc)
                    rc = context_write(p, &c->context[0], fp);
                break;
            }
            if (rc)
                return rc;
        }
    }
    return 0;
}

// Writes types and entries in list order. Since the lists are already sorted, reading them back
// gives the same order.
int genfs_write(policydb *p, policy_file *fp)
{
    u32 n = 0;
    for (genfs *g = p->genfs; g; g = g->next)
        n++;
    if (int rc = put_u32s(fp, n))
        return rc;
    for (genfs *g = p->genfs; g; g = g->next) {
        u32 m = 0;
        for (ocontext *c = g->head; c; c = c->next)
            m++;
        if (int rc = put_u32s(fp, (u32)strlen(g->fstype)))
            return rc;
        if (int rc = put_str(fp, g->fstype))
            return rc;
        if (int rc = put_u32s(fp, m))
            return rc;
        for (ocontext *c = g->head; c; c = c->next) {
            int rc = put_u32s(fp, (u32)strlen(c->u.name));
            if (!rc)
                rc = put_str(fp, c->u.name);
            if (!rc)
                rc = put_u32s(fp, c->v.sclass);
            if (!rc)
                rc = context_write(p, &c->context[0], fp);
            if (rc)
                return rc;
        }
    }
    return 0;
}

} // namespace

// Writes the policy in the order policydb_read takes it in. fp advances as it goes, and a buffer
// that is too small ends the work with an error and a partial image, so the caller must size it
// beforehand and discard it on failure.
extern "C" int policydb_write(struct policydb *p, struct policy_file *fp)
{
    // Lets the code below write several sections without version tests, such as the range
    // transitions and the type attribute maps.
    if (p->policyvers < POLICYDB_VERSION_AVTAB) {
        pr_err("SETovra: refusing to write policy version %d.  Because it is less than version %d\n",
               (int)p->policyvers, POLICYDB_VERSION_AVTAB);
        return -EINVAL;
    }
    write_args a = { p, fp };
    if (int rc = put_u32s(fp, POLICYDB_MAGIC, (u32)strlen(POLICYDB_STRING)))
        return rc;
    if (int rc = put_str(fp, POLICYDB_STRING))
        return rc;
    const policydb_compat_info *info = policydb_lookup_compat(p->policyvers);
    if (!info) {
        pr_err("SETovra: compatibility lookup failed for policy version %d", (int)p->policyvers);
        return -EINVAL;
    }
    // Folds the three settings back into the configuration word that policydb_read took apart.
    u32 config = (p->mls_enabled ? POLICYDB_CONFIG_MLS : 0) | (p->reject_unknown ? REJECT_UNKNOWN : 0) |
                 (p->allow_unknown ? ALLOW_UNKNOWN : 0);
    if (int rc = put_u32s(fp, p->policyvers, config, info->sym_num, info->ocon_num))
        return rc;
    if (p->policyvers >= POLICYDB_VERSION_POLCAP)
        if (int rc = ebitmap_write(&p->policycaps, fp))
            return rc;
    if (p->policyvers >= POLICYDB_VERSION_PERMISSIVE)
        if (int rc = ebitmap_write(&p->permissive_map, fp))
            return rc;
    // Both counts come from the live table, so they agree with the records hashtab_map writes
    // next.
    for (unsigned i = 0; i < info->sym_num; i++) {
        if (int rc = put_u32s(fp, p->symtab[i].nprim, p->symtab[i].table->nel))
            return rc;
        if (int rc = hashtab_map(p->symtab[i].table, write_f[i], &a))
            return rc;
    }
    if (int rc = avtab_write(p, &p->te_avtab, fp))
        return rc;
    if (int rc = cond_write_list(p, p->cond_list, fp))
        return rc;
    {
        // The lists keep no length, so each is counted before it is written; n is used first for
        // the transitions and then for the allow pairs.
        u32 n = 0;
        for (role_trans *t = p->role_tr; t; t = t->next)
            n++;
        if (int rc = put_u32s(fp, n))
            return rc;
        for (role_trans *t = p->role_tr; t; t = t->next) {
            if (int rc = put_u32s(fp, t->role, t->type, t->new_role))
                return rc;
            // Must use the same version test as role_trans_read, or the reader would take the
            // class word for the start of the next record.
            if (p->policyvers >= POLICYDB_VERSION_ROLETRANS)
                if (int rc = put_u32s(fp, t->tclass))
                    return rc;
        }
        n = 0;
        for (role_allow *r = p->role_allow; r; r = r->next)
            n++;
        if (int rc = put_u32s(fp, n))
            return rc;
        for (role_allow *r = p->role_allow; r; r = r->next)
            if (int rc = put_u32s(fp, r->role, r->new_role))
                return rc;
    }
    if (p->policyvers >= POLICYDB_VERSION_FILENAME_TRANS) {
        if (int rc = put_u32s(fp, p->filename_trans->nel))
            return rc;
        if (int rc = hashtab_map(p->filename_trans, filename_write_one, &a))
            return rc;
    }
    if (int rc = ocontext_write(p, info, fp))
        return rc;
    if (int rc = genfs_write(p, fp))
        return rc;
    if (int rc = put_u32s(fp, p->range_tr->nel))
        return rc;
    if (int rc = hashtab_map(p->range_tr, range_write_one, &a))
        return rc;
    // One bitmap per type value, without a count: the reader knows the number from the types
    // table.
    for (u32 i = 0; i < p->symtab[SYM_TYPES].nprim; i++)
        if (int rc = ebitmap_write(&p->type_attr_map_array[i], fp))
            return rc;
    return 0;
}
