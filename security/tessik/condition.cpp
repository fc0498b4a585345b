// Tessik's ACL conditions: comparisons of the caller's IDs and of numbers
// after an ACL, a per-record audit choice and a transition preference.
// Records with equal text share one condition.
#include "tessik_internal.h"
#include <tovra/cred.h>
#include <tovra/errno.h>
#include <tovra/rcupdate.h>
#include <tovra/rculist.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/user_namespace.h>

struct tessik_condition_element {
    u8 left;
    u8 right;
    bool equals;
};

// Followed in one allocation by condc elements, then numbers_count
// number unions in the elements' order.
struct tessik_condition {
    struct tessik_shared_acl_head head;
    u32 size;
    u16 condc;
    u16 numbers_count;
    u16 names_count;
    u16 argc;
    u16 envc;
    u8 grant_log;
    const struct tessik_path_info *transit;
};

extern "C" {
LIST_HEAD(tessik_condition_list);
}

namespace {

enum : u8 {
    TASK_UID, TASK_EUID, TASK_SUID, TASK_FSUID, TASK_GID, TASK_EGID, TASK_SGID, TASK_FSGID, TASK_PID, TASK_PPID,
    EXEC_ARGC, EXEC_ENVC,
    TYPE_SOCKET, TYPE_SYMLINK, TYPE_FILE, TYPE_BLOCK, TYPE_DIRECTORY, TYPE_CHAR, TYPE_FIFO,
    MODE_SETUID, MODE_SETGID, MODE_STICKY, MODE_OWNER_READ, MODE_OWNER_WRITE, MODE_OWNER_EXECUTE,
    MODE_GROUP_READ, MODE_GROUP_WRITE, MODE_GROUP_EXECUTE, MODE_OTHERS_READ, MODE_OTHERS_WRITE,
    MODE_OTHERS_EXECUTE,
    EXEC_REALPATH, SYMLINK_TARGET,
    MAX_CONDITION_KEYWORD = 59,
    NUMBER_UNION = 60,
};

const char *const condition_keyword[MAX_CONDITION_KEYWORD] = {
    "task.uid", "task.euid", "task.suid", "task.fsuid", "task.gid", "task.egid", "task.sgid", "task.fsgid",
    "task.pid", "task.ppid", "exec.argc", "exec.envc", "socket", "symlink", "file", "block", "directory",
    "char", "fifo", "setuid", "setgid", "sticky", "owner_read", "owner_write", "owner_execute",
    "group_read", "group_write", "group_execute", "others_read", "others_write", "others_execute",
    "exec.realpath", "symlink.target",
    "path1.uid", "path1.gid", "path1.ino", "path1.major", "path1.minor", "path1.perm", "path1.type",
    "path1.dev_major", "path1.dev_minor",
    "path2.uid", "path2.gid", "path2.ino", "path2.major", "path2.minor", "path2.perm", "path2.type",
    "path2.dev_major", "path2.dev_minor",
    "path1.parent.uid", "path1.parent.gid", "path1.parent.ino", "path1.parent.perm",
    "path2.parent.uid", "path2.parent.gid", "path2.parent.ino", "path2.parent.perm",
};

// Values of the file-type and mode-bit keywords.
constexpr unsigned long constant_value[MODE_OTHERS_EXECUTE - TYPE_SOCKET + 1] = {
    0140000, 0120000, 0100000, 060000, 040000, 020000, 010000,
    04000, 02000, 01000, 0400, 0200, 0100, 040, 020, 010, 04, 02, 01,
};

bool bit_keyword(u8 k)
{
    return k >= MODE_SETUID && k <= MODE_OTHERS_EXECUTE;
}

// The keywords this build evaluates: the caller's IDs and the constants.
// The others (exec and object attributes) are refused rather than taken
// with a meaning they would not have.
bool supported_keyword(u8 k)
{
    return k <= TASK_PPID || (k >= TYPE_SOCKET && k <= MODE_OTHERS_EXECUTE);
}

u8 find_keyword(const char *word)
{
    for (u8 i = 0; i < MAX_CONDITION_KEYWORD; i++)
        if (!strcmp(word, condition_keyword[i]))
            return i;
    return MAX_CONDITION_KEYWORD;
}

struct tessik_condition_element *elements(const struct tessik_condition *c)
{
    return reinterpret_cast<struct tessik_condition_element *>(const_cast<struct tessik_condition *>(c) + 1);
}

struct tessik_number_union *numbers(const struct tessik_condition *c)
{
    const size_t offset = sizeof(*c) + c->condc * sizeof(struct tessik_condition_element);
    return reinterpret_cast<struct tessik_number_union *>(
        reinterpret_cast<char *>(const_cast<struct tessik_condition *>(c)) + ALIGN(offset, sizeof(long)));
}

size_t record_size(u16 condc, u16 numbers_count)
{
    return ALIGN(sizeof(struct tessik_condition) + condc * sizeof(struct tessik_condition_element), sizeof(long)) +
           numbers_count * sizeof(struct tessik_number_union);
}

void release(struct tessik_condition *c)
{
    struct tessik_number_union *n = numbers(c);
    for (u16 i = 0; i < c->numbers_count; i++)
        tessik_put_number_union(&n[i]);
    tessik_put_name(c->transit);
}

// A number operand: no '@' on the left.
bool parse_number(struct tessik_policy_namespace *ns, char *text, bool left, struct tessik_number_union *out)
{
    if (left && *text == '@')
        return false;
    struct tessik_acl_param p = {text, nullptr, ns, false};
    return !tessik_parse_number_union(&p, out) && !p.data[0];
}

const char *const preference_word[] = {"keep", "initialize", "reset", "child", "parent"};

// The preference at the start of the text: a domain name, a program path
// or one of the words; the text after it is left in *pos.
bool parse_transit(char **pos, const struct tessik_path_info **transit)
{
    char *text = *pos;
    char *end;
    if (*text == '<') {
        // A domain name runs over the blanks before each program path.
        end = strchr(text, ' ');
        while (end && end[1] == '/')
            end = strchr(end + 1, ' ');
        if (end)
            *end = '\0';
        if (!tessik_correct_domain(reinterpret_cast<const unsigned char *>(text)))
            return false;
    } else {
        end = strchr(text, ' ');
        if (end)
            *end = '\0';
        bool word = tessik_correct_path(text);
        for (const char *w : preference_word)
            word |= !strcmp(text, w);
        if (!word) {
            if (end)
                *end = ' ';
            return true;
        }
    }
    *transit = tessik_get_name(text);
    *pos = end ? end + 1 : text + strlen(text);
    return *transit;
}

bool same_condition(const struct tessik_condition *a, const struct tessik_condition *b)
{
    return a->size == b->size && a->condc == b->condc && a->numbers_count == b->numbers_count &&
           a->grant_log == b->grant_log && a->transit == b->transit &&
           !memcmp(a + 1, b + 1, a->size - sizeof(*a));
}

unsigned long task_value(u8 k)
{
    const struct cred *cred = current_cred();
    struct user_namespace *ns = &init_user_ns;
    switch (k) {
    case TASK_UID:
        return from_kuid(ns, cred->uid);
    case TASK_EUID:
        return from_kuid(ns, cred->euid);
    case TASK_SUID:
        return from_kuid(ns, cred->suid);
    case TASK_FSUID:
        return from_kuid(ns, cred->fsuid);
    case TASK_GID:
        return from_kgid(ns, cred->gid);
    case TASK_EGID:
        return from_kgid(ns, cred->egid);
    case TASK_SGID:
        return from_kgid(ns, cred->sgid);
    case TASK_FSGID:
        return from_kgid(ns, cred->fsgid);
    case TASK_PID:
        return task_tgid_vnr(current);
    default: {
        rcu_read_lock();
        const pid_t ppid = task_tgid_vnr(rcu_dereference(current->real_parent));
        rcu_read_unlock();
        return ppid;
    }
    }
}

} // namespace

extern "C" {

struct tessik_condition *tessik_get_condition(struct tessik_acl_param *param)
{
    char *pos = param->data;
    const struct tessik_path_info *transit = nullptr;
    if (!parse_transit(&pos, &transit))
        return nullptr;
    // Each blank-separated word is at most one element with two numbers.
    size_t words = 1;
    for (const char *p = pos; *p; p++)
        words += *p == ' ';
    auto *elem = static_cast<struct tessik_condition_element *>(kcalloc(words, sizeof(struct tessik_condition_element), GFP_NOFS));
    auto *num = static_cast<struct tessik_number_union *>(kcalloc(2 * words, sizeof(struct tessik_number_union), GFP_NOFS));
    u16 condc = 0, numbers_count = 0;
    u8 grant_log = TESSIK_GRANTLOG_AUTO;
    bool ok = elem && num;
    while (ok && *pos) {
        struct tessik_acl_param p = {pos, nullptr, param->ns, false};
        char *left = tessik_read_token(&p);
        pos = p.data;
        char *eq = strchr(left, '=');
        if (!eq || eq == left) {
            ok = false;
            break;
        }
        bool equals = true;
        if (eq[-1] == '!') {
            equals = false;
            eq[-1] = '\0';
        }
        *eq = '\0';
        char *right = eq + 1;
        if (!*left || *right == '=' || !*right) {
            ok = false;
            break;
        }
        if (!strcmp(left, "grant_log")) {
            ok = equals && grant_log == TESSIK_GRANTLOG_AUTO;
            if (!strcmp(right, "yes"))
                grant_log = TESSIK_GRANTLOG_YES;
            else if (!strcmp(right, "no"))
                grant_log = TESSIK_GRANTLOG_NO;
            else
                ok = false;
            continue;
        }
        struct tessik_condition_element e{};
        e.equals = equals;
        e.left = find_keyword(left);
        if (e.left == MAX_CONDITION_KEYWORD) {
            // Argument, environment and name comparisons are not evaluated
            // here; a number is.
            if (!parse_number(param->ns, left, true, &num[numbers_count])) {
                ok = false;
                break;
            }
            e.left = NUMBER_UNION;
            numbers_count++;
        } else if (!supported_keyword(e.left)) {
            ok = false;
            break;
        }
        e.right = find_keyword(right);
        if (e.right == MAX_CONDITION_KEYWORD) {
            if (!parse_number(param->ns, right, false, &num[numbers_count])) {
                ok = false;
                break;
            }
            e.right = NUMBER_UNION;
            numbers_count++;
        } else if (!supported_keyword(e.right)) {
            ok = false;
            break;
        }
        elem[condc++] = e;
    }
    struct tessik_condition *entry = nullptr;
    if (ok) {
        const size_t size = record_size(condc, numbers_count);
        entry = static_cast<struct tessik_condition *>(kzalloc(size, GFP_NOFS));
        if (entry) {
            entry->size = size;
            entry->condc = condc;
            entry->numbers_count = numbers_count;
            entry->grant_log = grant_log;
            entry->transit = transit;
            transit = nullptr;
            memcpy(elements(entry), elem, condc * sizeof(*elem));
            memcpy(numbers(entry), num, numbers_count * sizeof(*num));
            numbers_count = 0;          // the record holds their groups now
        }
    }
    if (!entry) {
        for (u16 i = 0; num && i < numbers_count; i++)
            tessik_put_number_union(&num[i]);
        tessik_put_name(transit);
    }
    kfree(elem);
    kfree(num);
    if (!entry)
        return nullptr;
    param->data += strlen(param->data);
    if (mutex_lock_interruptible(&tessik_policy_lock)) {
        release(entry);
        kfree(entry);
        return nullptr;
    }
    struct tessik_condition *ptr;
    list_for_each_entry(ptr, &tessik_condition_list, head.list) {
        if (atomic_read(&ptr->head.users) == TESSIK_GC_IN_PROGRESS || !same_condition(ptr, entry))
            continue;
        atomic_inc(&ptr->head.users);
        mutex_unlock(&tessik_policy_lock);
        release(entry);
        kfree(entry);
        return ptr;
    }
    if (!tessik_memory_ok(entry)) {
        mutex_unlock(&tessik_policy_lock);
        release(entry);
        kfree(entry);
        return nullptr;
    }
    atomic_set(&entry->head.users, 1);
    list_add_rcu(&entry->head.list, &tessik_condition_list);
    mutex_unlock(&tessik_policy_lock);
    return entry;
}

void tessik_put_condition(struct tessik_condition *cond)
{
    if (cond)
        atomic_dec(&cond->head.users);
}

bool tessik_condition(struct tessik_request_info *, const struct tessik_condition *cond)
{
    if (!cond)
        return true;
    const struct tessik_condition_element *e = elements(cond);
    const struct tessik_number_union *n = numbers(cond);
    for (u16 i = 0; i < cond->condc; i++, e++) {
        unsigned long lmin, lmax;
        if (e->left == NUMBER_UNION) {
            lmin = n->values[0];
            lmax = n->values[1];
            n++;
        } else if (e->left <= TASK_PPID) {
            lmin = lmax = task_value(e->left);
        } else {
            lmin = lmax = constant_value[e->left - TYPE_SOCKET];
        }
        if (e->right == NUMBER_UNION) {
            const bool hit = n->group ? tessik_number_matches_group(lmin, lmax, n->group)
                                      : lmin <= n->values[1] && lmax >= n->values[0];
            n++;
            if (hit != e->equals)
                return false;
            continue;
        }
        // A mode bit only pairs with a permission keyword, which this
        // build does not evaluate.
        if (bit_keyword(e->left) || bit_keyword(e->right))
            return false;
        unsigned long rmin, rmax;
        if (e->right <= TASK_PPID)
            rmin = rmax = task_value(e->right);
        else
            rmin = rmax = constant_value[e->right - TYPE_SOCKET];
        if ((lmin <= rmax && lmax >= rmin) != e->equals)
            return false;
    }
    return true;
}

void tessik_print_condition(struct tessik_text *t, const struct tessik_condition *cond)
{
    if (cond->transit)
        t->printf(" %s", cond->transit->name);
    const struct tessik_condition_element *e = elements(cond);
    const struct tessik_number_union *n = numbers(cond);
    for (u16 i = 0; i < cond->condc; i++, e++) {
        t->puts(" ");
        if (e->left == NUMBER_UNION)
            tessik_print_number(t, n++);
        else
            t->puts(condition_keyword[e->left]);
        t->puts(e->equals ? "=" : "!=");
        if (e->right == NUMBER_UNION)
            tessik_print_number(t, n++);
        else
            t->puts(condition_keyword[e->right]);
    }
    if (cond->grant_log != TESSIK_GRANTLOG_AUTO)
        t->printf(" grant_log=%s", cond->grant_log == TESSIK_GRANTLOG_YES ? "yes" : "no");
}

const struct tessik_path_info *tessik_condition_transit(const struct tessik_condition *cond)
{
    return cond ? cond->transit : nullptr;
}

u8 tessik_condition_grant_log(const struct tessik_condition *cond)
{
    return cond ? cond->grant_log : static_cast<u8>(TESSIK_GRANTLOG_AUTO);
}

void tessik_collect_conditions(void)
{
    struct tessik_condition *c, *tmp;
    list_for_each_entry_safe(c, tmp, &tessik_condition_list, head.list) {
        if (atomic_read(&c->head.users) > 0)
            continue;
        atomic_set(&c->head.users, TESSIK_GC_IN_PROGRESS);
        list_del_rcu(&c->head.list);
        mutex_unlock(&tessik_policy_lock);
        synchronize_srcu(&tessik_ss);
        release(c);
        tessik_memory_used[TESSIK_MEMORY_POLICY] -= ksize(c);
        kfree(c);
        mutex_lock(&tessik_policy_lock);
        // The list may have changed while unlocked: start over.
        tmp = list_first_entry(&tessik_condition_list, struct tessik_condition, head.list);
    }
}

} // extern "C"
