// The wire form of audit rules: parsing and checking a rule into its kernel
// form, the wire form of a stored rule, rule equality and copies, and the
// system-call classes rules may name. Portable: the host tests build it.
#include <tovra/audit.h>
#include "audit_internal.h"
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/cred.h>
#include <tovra/security.h>
#include <tovra/namei.h>

extern "C" {

// Parsing searches this table for a wire code and listing indexes it by a field's op. A slot left
// out would hold 0, and a wire operator of 0 would then be accepted as that operator.
const u32 audit_ops[Audit_bad] = {
    [Audit_equal] = AUDIT_EQUAL,
    [Audit_not_equal] = AUDIT_NOT_EQUAL,
    [Audit_bitmask] = AUDIT_BIT_MASK,
    [Audit_bittest] = AUDIT_BIT_TEST,
    [Audit_lt] = AUDIT_LESS_THAN,
    [Audit_gt] = AUDIT_GREATER_THAN,
    [Audit_le] = AUDIT_LESS_THAN_OR_EQUAL,
    [Audit_ge] = AUDIT_GREATER_THAN_OR_EQUAL,
};

// Per class a 2048-bit system-call bitmap, set once at boot.
u32 *classes[AUDIT_SYSCALL_CLASSES];

// The whole word has to equal a table entry, so a code with an extra bit set is unknown. Audit_bad
// is the not-found result and lies one past the table, so the caller must test for it before the
// number is used as an index.
static u32 audit_to_op(u32 op)
{
    u32 n = 0;
    while (n < Audit_bad && audit_ops[n] != op)
        n++;
    return n;
}

// For these types val is the length of a string in the message, and the text itself is kept in
// tsm_str. Parsing, listing, comparing and copying all branch on this test.
static bool is_label_field(u32 type)
{
    return (type >= AUFIELD_SUBJ_USER && type <= AUFIELD_SUBJ_CLR) ||
           (type >= AUFIELD_OBJ_USER && type <= AUFIELD_OBJ_LEV_HIGH);
}

// Fields of these types are mapped to a kuid at parse time and compared by it, not by val.
static bool is_uid_field(u32 type)
{
    return (type >= AUFIELD_UID && type <= AUFIELD_FSUID) || type == AUFIELD_LOGINUID ||
           type == AUFIELD_OBJ_UID;
}

static bool is_gid_field(u32 type)
{
    return (type >= AUFIELD_GID && type <= AUFIELD_FSGID) || type == AUFIELD_OBJ_GID;
}

// Whether a field of this type accepts the operator and value; types no
// rule may carry fail.
static bool audit_field_valid(u32 listnr, u32 type, u32 op, u32 val)
{
    bool bitop = op == Audit_bitmask || op == Audit_bittest;
    switch (type) {
    case AUFIELD_MSGTYPE:
        if (listnr != AULIST_USER && listnr != AULIST_EXCLUDE)
            return false;
        return !bitop;
    case AUFIELD_PID: case AUFIELD_UID: case AUFIELD_EUID: case AUFIELD_SUID:
    case AUFIELD_FSUID: case AUFIELD_GID: case AUFIELD_EGID: case AUFIELD_SGID:
    case AUFIELD_FSGID: case AUFIELD_LOGINUID: case AUFIELD_PERSONALITY:
    case AUFIELD_PPID: case AUFIELD_DEVMAJOR: case AUFIELD_DEVMINOR: case AUFIELD_INODE:
    case AUFIELD_EXIT: case AUFIELD_SUCCESS: case AUFIELD_OBJ_UID: case AUFIELD_OBJ_GID:
        return !bitop;
    case AUFIELD_ARCH:
        return op == Audit_equal || op == Audit_not_equal;
    case AUFIELD_LOGINUID_SET:
        // A login uid of ~0u has been rewritten to this type before the check, so asking for a
        // login uid greater than ~0u is refused here.
        return (op == Audit_equal || op == Audit_not_equal) && val <= 1;
    case AUFIELD_PERM:
        return val < 16;
    case AUFIELD_FILETYPE:
        // Only bits 12 to 15 may be set: 0xF000 passes and 0x10000 does not.
        return (val & ~0xF000u) == 0;
    case AUFIELD_COMPARE:
        return val <= 25 && !bitop;
    case AUFIELD_SUBJ_USER: case AUFIELD_SUBJ_ROLE: case AUFIELD_SUBJ_TYPE:
    case AUFIELD_SUBJ_SEN: case AUFIELD_SUBJ_CLR: case AUFIELD_OBJ_USER:
    case AUFIELD_OBJ_ROLE: case AUFIELD_OBJ_TYPE: case AUFIELD_OBJ_LEV_LOW:
    case AUFIELD_OBJ_LEV_HIGH: case AUFIELD_WATCH: case AUFIELD_DIR:
    case AUFIELD_ARG0: case AUFIELD_ARG1: case AUFIELD_ARG2: case AUFIELD_ARG3:
    case AUFIELD_FILTERKEY:
        // For the string types val is a length, which is checked when the string is unpacked; the
        // argument fields take any value.
        return true;
    default:
        return false;
    }
}

// The entry comes back zeroed, which lets audit_free_rule take it apart at any stage of
// construction. The caller sets field_count, and until it does no field is looked at when freeing.
static struct audit_entry *audit_init_entry(u32 field_count)
{
    auto *entry = (struct audit_entry *)kzalloc(sizeof(struct audit_entry), GFP_KERNEL);
    if (!entry)
        return nullptr;
    // A rule without fields still gets one slot, so a null result can only mean that memory ran
    // out.
    entry->rule.fields =
        (struct audit_field *)kcalloc(field_count ? field_count : 1, sizeof(struct audit_field),
                                      GFP_KERNEL);
    if (!entry->rule.fields) {
        kfree(entry);
        return nullptr;
    }
    INIT_LIST_HEAD(&entry->rule.rlist);
    INIT_LIST_HEAD(&entry->rule.list);
    INIT_LIST_HEAD(&entry->list);
    return entry;
}

// Frees the parts a rule owns; the watch reference is the rule's.
void audit_free_rule(struct audit_entry *e)
{
    // A tree is not released here: a failing parse puts it separately, and a copied rule holds the
    // pointer without a reference of its own.
    struct audit_krule *r = &e->rule;
    if (r->watch)
        audit_put_watch(r->watch);
    if (r->fields) {
        for (u32 i = 0; i < r->field_count; i++) {
            kfree(r->fields[i].tsm_str);
            security_audit_rule_free(r->fields[i].tsm_rule);
        }
    }
    kfree(r->fields);
    kfree(r->filterkey);
    kfree(e);
}

// The RCU callback receives only the embedded head, so the entry is recovered from it before the
// normal free.
void audit_free_rule_rcu(struct rcu_head *head)
{
    audit_free_rule(container_of(head, struct audit_entry, rcu));
}

// Copies the next len bytes at the cursor into a terminated string that the caller must kfree. The
// cursor and the remaining count move only on success. With 10 bytes remaining, a len of 10 leaves
// 0 and a len of 11 gives -EINVAL.
char *audit_unpack_string(const void **bufp, size_t *remain, size_t len)
{
    // An empty string is refused, and the length is held against the message before anything is
    // allocated or read.
    if (!*bufp || len == 0 || len > *remain)
        return (char *)ERR_PTR(-EINVAL);
    if (len > PATH_MAX)
        return (char *)ERR_PTR(-ENAMETOOLONG);
    char *str = (char *)kmalloc(len + 1, GFP_KERNEL);
    if (!str)
        return (char *)ERR_PTR(-ENOMEM);
    memcpy(str, *bufp, len);
    str[len] = '\0';
    *bufp = (const char *)*bufp + len;
    *remain -= len;
    return str;
}

// Both callers store str in tsm_str first, so on an error the string is freed with the rule. A
// label that does not compile counts as success and stays in the rule as text.
static int audit_compile_label(struct audit_field *f, char *str)
{
    int err = security_audit_rule_init(f->type, f->op, str, &f->tsm_rule);
    if (err == -EINVAL) {
        // It may compile after a policy reload.
        pr_warn("audit rule for TSM '%s' is invalid\n", str);
        err = 0;
    }
    return err;
}

// Running out of memory is not a malformed rule; any other string that
// cannot be taken is.
static int unpack_error(const char *str)
{
    // An over-long path, which audit_unpack_string reports as -ENAMETOOLONG, therefore reaches the
    // caller as -EINVAL.
    return PTR_ERR(str) == -ENOMEM ? -ENOMEM : -EINVAL;
}

// Checks the fixed header, then takes the fields in order, each string field consuming the next
// val bytes of buf. The result is a rule or an ERR_PTR, never null. On success a watch still
// carries its creation reference besides the rule's, and the caller has to drop it.
struct audit_entry *audit_data_to_entry(const struct audit_rule_data *data, size_t datasz)
{
    // Has to come first, since every read of the fixed part below depends on it.
    if (datasz < sizeof(struct audit_rule_data))
        return (struct audit_entry *)ERR_PTR(-EINVAL);
    // The flags word holds the list number and the prepend flag together. They are stored apart
    // and joined again by audit_krule_to_data.
    u32 listnr = data->flags & ~AULIST_PREPEND;
    switch (listnr) {
    case AULIST_USER:
    case AULIST_TASK:
    case AULIST_EXIT:
    case AULIST_EXCLUDE:
        break;
    case AULIST_ENTRY:
        if (data->action == AUACT_ALWAYS)
            return (struct audit_entry *)ERR_PTR(-EINVAL);
        break;
    default:
        return (struct audit_entry *)ERR_PTR(-EINVAL);
    }
    if (data->action == AUACT_POSSIBLE) {
        pr_err("AUDIT_POSSIBLE is deprecated\n");
        return (struct audit_entry *)ERR_PTR(-EINVAL);
    }
    if (data->action != AUACT_NEVER && data->action != AUACT_ALWAYS)
        return (struct audit_entry *)ERR_PTR(-EINVAL);
    // The loop below indexes the message's fixed arrays by field number, so this bound keeps it
    // inside them.
    if (data->field_count > AUDIT_MAX_FIELDS)
        return (struct audit_entry *)ERR_PTR(-EINVAL);

    struct audit_entry *entry = audit_init_entry(data->field_count);
    if (!entry)
        return (struct audit_entry *)ERR_PTR(-ENOMEM);
    struct audit_krule *r = &entry->rule;
    r->flags = data->flags & AULIST_PREPEND;
    r->listnr = listnr;
    r->action = data->action;
    // Set before any field is parsed, so that a failure frees all slots; those not reached are
    // still zero.
    r->field_count = data->field_count;
    memcpy(r->mask, data->mask, sizeof(r->mask));
    // The top bits of the mask name classes, not calls: class c is bit 2047 - c, so class 0 is bit
    // 31 of word 63. A set class bit is cleared and the calls of that class are merged in; an
    // unregistered class adds nothing.
    for (int c = 0; c < AUDIT_SYSCALL_CLASSES; c++) {
        int bit = AUDIT_BITMASK_SIZE * 32 - c - 1;
        u32 *p = &r->mask[AUDIT_WORD(bit)];
        if (!(*p & AUDIT_BIT(bit)))
            continue;
        *p &= ~AUDIT_BIT(bit);
        if (const u32 *cls = classes[c])
            for (int w = 0; w < AUDIT_BITMASK_SIZE; w++)
                r->mask[w] |= cls[w];
    }

    const void *bufp = data->buf;
    // The string space comes from the message size; the buflen in the message is not consulted.
    size_t remain = datasz - sizeof(struct audit_rule_data);
    struct audit_watch *watch_made = nullptr;
    int err = 0;
    for (u32 i = 0; i < data->field_count; i++) {
        struct audit_field *f = &r->fields[i];
        // Reset for each field, because a string field before this one leaves err at 0 and a plain
        // goto fail would then return no error.
        err = -EINVAL;
        f->op = audit_to_op(data->fieldflags[i]);
        if (f->op == Audit_bad)
            goto fail;
        f->type = data->fields[i];
        f->val = data->values[i];
        f->uid = INVALID_UID;
        f->gid = INVALID_GID;
        // ~0u stands for a login uid that was never set and would not map to a valid kuid below.
        // The operator is kept, so "login uid != ~0u" becomes "login uid set != 0".
        if (f->type == AUFIELD_LOGINUID && f->val == ~0u) {
            f->type = AUFIELD_LOGINUID_SET;
            f->val = 0;
        }
        if (!audit_field_valid(listnr, f->type, f->op, f->val))
            goto fail;
        if (is_uid_field(f->type)) {
            // The number is read in the caller's user namespace. val keeps it as sent, which is
            // what listing returns.
            f->uid = make_kuid(current_user_ns(), f->val);
            if (!uid_valid(f->uid))
                goto fail;
        } else if (is_gid_field(f->type)) {
            f->gid = make_kgid(current_user_ns(), f->val);
            if (!gid_valid(f->gid))
                goto fail;
        } else if (f->type == AUFIELD_ARCH) {
            r->arch_f = f;
        } else if (is_label_field(f->type)) {
            char *str = audit_unpack_string(&bufp, &remain, f->val);
            if (IS_ERR(str)) {
                err = unpack_error(str);
                goto fail;
            }
            // buflen adds up the string lengths; audit_krule_to_data sizes its buffer from it.
            r->buflen += f->val;
            f->tsm_str = str;
            err = audit_compile_label(f, str);
            if (err)
                goto fail;
        } else if (f->type == AUFIELD_WATCH) {
            char *str = audit_unpack_string(&bufp, &remain, f->val);
            if (IS_ERR(str)) {
                err = unpack_error(str);
                goto fail;
            }
            r->buflen += f->val;
            // On success the watch takes over str; on failure it is still ours, so only that path
            // frees it.
            err = audit_to_watch(r, str, (int)f->val, f->op);
            if (err) {
                kfree(str);
                goto fail;
            }
            watch_made = r->watch;
        } else if (f->type == AUFIELD_DIR) {
            char *str = audit_unpack_string(&bufp, &remain, f->val);
            if (IS_ERR(str)) {
                err = unpack_error(str);
                goto fail;
            }
            r->buflen += f->val;
            // The string is freed whatever the result, so the tree may not keep the pointer.
            err = audit_make_tree(r, str, f->op);
            kfree(str);
            if (err)
                goto fail;
        } else if (f->type == AUFIELD_INODE) {
            if (r->listnr != AULIST_EXIT || r->inode_f || r->watch || r->tree ||
                (f->op != Audit_equal && f->op != Audit_not_equal))
                goto fail;
            r->inode_f = f;
        } else if (f->type == AUFIELD_FILTERKEY) {
            // A second key would overwrite the first and lose its memory. The length limit is
            // checked before the copy is made.
            if (r->filterkey || f->val > AUDIT_MAX_KEY_LEN)
                goto fail;
            char *str = audit_unpack_string(&bufp, &remain, f->val);
            if (IS_ERR(str)) {
                err = unpack_error(str);
                goto fail;
            }
            r->buflen += f->val;
            r->filterkey = str;
        }
    }
    // Done after the loop, so that during parsing the pointer still shows an inode field was seen
    // and a second one is refused.
    if (r->inode_f && r->inode_f->op == Audit_not_equal)
        r->inode_f = nullptr;   // matched by scanning
    return entry;

fail:
    if (watch_made)
        audit_put_watch(watch_made);    // its creation reference; the rule's goes below
    if (r->tree)
        audit_put_tree(r->tree);
    audit_free_rule(entry);
    return (struct audit_entry *)ERR_PTR(err);
}

// Null tells the caller that the field has no string and val is to be used. A missing watch, tree
// or key gives an empty string instead, so the field is still handled as a string.
static const char *audit_field_string(const struct audit_krule *r, const struct audit_field *f)
{
    switch (f->type) {
    case AUFIELD_WATCH:
        return r->watch ? audit_watch_path(r->watch) : "";
    case AUFIELD_DIR:
        return r->tree ? audit_tree_path(r->tree) : "";
    case AUFIELD_FILTERKEY:
        return r->filterkey ? r->filterkey : "";
    default:
        return is_label_field(f->type) ? f->tsm_str : nullptr;
    }
}

// The wire form of a stored rule; NULL when memory runs out.
struct audit_rule_data *audit_krule_to_data(struct audit_krule *r, size_t *size)
{
    *size = sizeof(struct audit_rule_data) + r->buflen;
    // Zeroed memory matters here: data->buflen starts at 0 and counts the bytes written so far.
    auto *data = (struct audit_rule_data *)kzalloc(*size, GFP_KERNEL);
    if (!data)
        return nullptr;
    data->flags = r->flags | r->listnr;
    data->action = r->action;
    data->field_count = r->field_count;
    char *bufp = data->buf;
    for (u32 i = 0; i < r->field_count; i++) {
        const struct audit_field *f = &r->fields[i];
        data->fields[i] = f->type;
        data->fieldflags[i] = audit_ops[f->op];
        const char *s = audit_field_string(r, f);
        if (!s) {
            data->values[i] = f->val;
            continue;
        }
        size_t len = strlen(s);
        // The strings were sized at parse time; never write past them.
        if (data->buflen + len > r->buflen)
            len = r->buflen - data->buflen;
        memcpy(bufp, s, len);
        bufp += len;
        // The length really copied is stored, so a reader stepping through buf by these values
        // stays aligned even if a string was cut.
        data->values[i] = (u32)len;
        data->buflen += (u32)len;
    }
    // The stored mask has its classes already expanded, so a listing names the single calls and
    // not the class bits that were sent.
    memcpy(data->mask, r->mask, sizeof(data->mask));
    return data;
}

static int str_differ(const char *a, const char *b)
{
    return strcmp(a ? a : "", b ? b : "") != 0;
}

// Returns 0 for equal rules and nonzero otherwise. Fields are compared by position, so the same
// fields in another order make a different rule.
int audit_compare_rule(struct audit_krule *a, struct audit_krule *b)
{
    if (a->flags != b->flags || a->listnr != b->listnr || a->action != b->action ||
        a->field_count != b->field_count)
        return 1;
    for (u32 i = 0; i < a->field_count; i++) {
        const struct audit_field *fa = &a->fields[i], *fb = &b->fields[i];
        if (fa->type != fb->type || fa->op != fb->op)
            return 1;
        if (is_uid_field(fa->type)) {
            if (!uid_eq(fa->uid, fb->uid))
                return 1;
        } else if (is_gid_field(fa->type)) {
            if (!gid_eq(fa->gid, fb->gid))
                return 1;
        } else if (const char *sa = audit_field_string(a, fa)) {
            if (str_differ(sa, audit_field_string(b, fb)))
                return 1;
        } else if (fa->val != fb->val) {
            return 1;
        }
    }
    return memcmp(a->mask, b->mask, sizeof(a->mask)) != 0;
}

// Copies the field array whole, clears the pointers the old rule owns, then makes new strings and
// labels. The watch is shared under a new reference; the tree is shared with none taken here.
struct audit_entry *audit_dupe_rule(struct audit_krule *old)
{
    struct audit_entry *entry = audit_init_entry(old->field_count);
    if (!entry)
        return (struct audit_entry *)ERR_PTR(-ENOMEM);
    struct audit_krule *r = &entry->rule;
    r->flags = old->flags;
    r->listnr = old->listnr;
    r->action = old->action;
    memcpy(r->mask, old->mask, sizeof(r->mask));
    r->prio = old->prio;
    r->buflen = old->buflen;
    r->field_count = old->field_count;
    r->tree = old->tree;
    memcpy(r->fields, old->fields, sizeof(struct audit_field) * old->field_count);
    int err = 0;
    for (u32 i = 0; i < old->field_count; i++) {
        struct audit_field *f = &r->fields[i];
        f->tsm_str = nullptr;
        f->tsm_rule = nullptr;
        // arch_f and inode_f point into the field array, so they are aimed at the same index in
        // the copy. An inode_f cleared by the parser matches no slot and stays null.
        if (old->arch_f == &old->fields[i])
            r->arch_f = f;
        if (old->inode_f == &old->fields[i])
            r->inode_f = f;
    }
    // The copy's owned parts are all cleared above, so a failure frees only what it made.
    for (u32 i = 0; i < old->field_count && !err; i++) {
        struct audit_field *f = &r->fields[i];
        if (is_label_field(f->type) && old->fields[i].tsm_str) {
            f->tsm_str = kstrdup(old->fields[i].tsm_str, GFP_KERNEL);
            // The label is compiled anew because each rule frees its own compiled form.
            err = f->tsm_str ? audit_compile_label(f, f->tsm_str) : -ENOMEM;
        }
    }
    if (!err && old->filterkey) {
        r->filterkey = kstrdup(old->filterkey, GFP_KERNEL);
        if (!r->filterkey)
            err = -ENOMEM;
    }
    if (err) {
        audit_free_rule(entry);
        return (struct audit_entry *)ERR_PTR(err);
    }
    // Taken after the last step that can fail, so the error path has no watch reference to give
    // back.
    if (old->watch) {
        audit_get_watch(old->watch);
        r->watch = old->watch;
    }
    return entry;
}

// Fills a private bitmap from a list ended by ~0u and publishes it only once all checks have
// passed.
int audit_register_class(int class_nr, const unsigned *list)
{
    auto *p = (u32 *)kcalloc(AUDIT_BITMASK_SIZE, sizeof(u32), GFP_KERNEL);
    if (!p)
        return -ENOMEM;
    for (; *list != ~0u; list++) {
        // Numbers from 2032 up are the bits that name classes in a rule's mask. Merged from a
        // class bitmap, such a bit could be taken for another class.
        if (*list >= AUDIT_BITMASK_SIZE * 32 - AUDIT_SYSCALL_CLASSES) {
            kfree(p);
            return -EINVAL;
        }
        p[AUDIT_WORD(*list)] |= AUDIT_BIT(*list);
    }
    // A filled slot is never replaced, so a bitmap once published stays valid.
    if (class_nr >= AUDIT_SYSCALL_CLASSES || class_nr < 0 || classes[class_nr]) {
        kfree(p);
        return -EINVAL;
    }
    classes[class_nr] = p;
    return 0;
}

int audit_match_class(int class_nr, unsigned syscall)
{
    if (syscall >= AUDIT_BITMASK_SIZE * 32 || class_nr < 0 || class_nr >= AUDIT_SYSCALL_CLASSES ||
        !classes[class_nr])
        return 0;
    return (classes[class_nr][AUDIT_WORD(syscall)] & AUDIT_BIT(syscall)) != 0;
}

// Length of the path up to and including the slash before its last component, or 0 without one.
// For "/a/b///" the first loop goes from 7 to 4 and the second stops at 3. The root stays at 1.
int parent_len(const char *path)
{
    int p = (int)strlen(path);
    while (p > 1 && path[p - 1] == '/')
        p--;
    while (p > 0 && path[p - 1] != '/')
        p--;
    return p;
}

// Returns 0 when dname is the last component of path. A parentlen of -1 has the parent length
// worked out here.
int audit_compare_dname_path(const char *dname, const char *path, int parentlen)
{
    if (parentlen == -1)
        parentlen = parent_len(path);
    int pathlen = (int)strlen(path);
    while (pathlen > parentlen && path[pathlen - 1] == '/')
        pathlen--;
    // Without this, "bc" would match "/a/b", since only one byte would be compared below. A
    // parentlen beyond the path makes the difference negative and ends here too.
    if (pathlen - parentlen != (int)strlen(dname))
        return 1;
    return strncmp(path + parentlen, dname, (size_t)(pathlen - parentlen)) != 0;
}

} // extern "C"
