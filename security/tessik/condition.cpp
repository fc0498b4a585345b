// Tessik's ACL conditions: comparisons of the caller's IDs, of numbers and
// of an exec's arguments, environment and program after an ACL, a
// per-record audit choice and a transition preference. Records with equal
// text share one condition.
#include "tessik_internal.h"
#include <tovra/binfmts.h>
#include <tovra/cred.h>
#include <tovra/errno.h>
#include <tovra/dcache.h>
#include <tovra/fs.h>
#include <tovra/kdev_t.h>
#include <tovra/rcupdate.h>
#include <tovra/rculist.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/user_namespace.h>

// Parses the condition text of an ACL into one compact record, evaluates it against a request and
// prints it back. tessik_get_condition fills temporary arrays, packs them behind a
// tessik_condition and returns either that record or an equal one already listed. Parser,
// evaluation and printing walk the packed arrays in the same element order, so they must change
// together. tessik_policy_lock guards changes to the list; tessik_put_condition merely lowers a
// count, and tessik_collect_conditions later unlinks unused records, waits for readers and frees
// them.
struct tessik_condition_element {
    // A keyword code, or one of the codes from 60 up, which tell a walker to take the next entry
    // of a packed array.
    u8 left;
    u8 right;
    // False for "!="; a comparison holds when its result equals this flag.
    bool equals;
};

// One exec.argv[N] comparison, holding a reference on its value.
struct tessik_argv {
    unsigned long index;
    const struct tessik_path_info *value;
    // Set for "!=", which an exec without that argument satisfies as well.
    bool is_not;
};

struct tessik_envp {
    const struct tessik_path_info *name;
    const struct tessik_path_info *value; // none: the variable is absent
    // Set for "!=". Together with no value it demands that the variable be present.
    bool is_not;
};

// Followed in one allocation by condc elements, then numbers_count
// number unions, names_count name unions, argc argv and envc envp entries,
// each kind in the elements' order.
struct tessik_condition {
    struct tessik_shared_acl_head head;
    // Bytes of the whole record with its arrays; same_condition takes the length of its memcmp
    // from it.
    u32 size;
    u16 condc;
    u16 numbers_count;
    u16 names_count;
    u16 argc;
    u16 envc;
    u8 grant_log;
    // Null when the text began with no preference; otherwise a reference dropped by
    // tessik_del_condition.
    const struct tessik_path_info *transit;
};

extern "C" {
// Records are added and removed under tessik_policy_lock.
LIST_HEAD(tessik_condition_list);
}

namespace {

// The order must match tessik_condition_keyword, because find_keyword returns the array index as
// the code. side_value also relies on ranges: codes up to TASK_PPID belong to the task, those from
// PATH1_UID on to the objects.
enum : u8 {
    TASK_UID, TASK_EUID, TASK_SUID, TASK_FSUID, TASK_GID, TASK_EGID, TASK_SGID, TASK_FSGID, TASK_PID, TASK_PPID,
    EXEC_ARGC, EXEC_ENVC,
    TYPE_SOCKET, TYPE_SYMLINK, TYPE_FILE, TYPE_BLOCK, TYPE_DIRECTORY, TYPE_CHAR, TYPE_FIFO,
    MODE_SETUID, MODE_SETGID, MODE_STICKY, MODE_OWNER_READ, MODE_OWNER_WRITE, MODE_OWNER_EXECUTE,
    MODE_GROUP_READ, MODE_GROUP_WRITE, MODE_GROUP_EXECUTE, MODE_OTHERS_READ, MODE_OTHERS_WRITE,
    MODE_OTHERS_EXECUTE,
    EXEC_REALPATH, SYMLINK_TARGET,
    PATH1_UID,                          // then gid ino major minor perm type dev_major dev_minor
    // Nine keywords per path and four per parent: PATH1_UID is 33, so this is 42, the parents
    // start at 51 and 55, and the keywords end at 59.
    PATH2_UID = PATH1_UID + 9,
    PATH1_PARENT_UID = PATH2_UID + 9,   // then gid ino perm
    PATH2_PARENT_UID = PATH1_PARENT_UID + 4,
    TESSIK_MAX_CONDITION_KEYWORD = 59,
    // This and the next three are not keywords; they lie beyond the table so that no index can
    // equal them.
    TESSIK_NUMBER_UNION = 60,
    TESSIK_NAME_UNION = 61,
    TESSIK_ARGV_ENTRY = 62,
    TESSIK_ENVP_ENTRY = 63,
};

} // namespace

// Used both to parse and to print, so each word must read back to its own code.
extern "C" const char *const tessik_condition_keyword[TESSIK_MAX_CONDITION_KEYWORD] = {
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

namespace {

// Values of the file-type and mode-bit keywords.
constexpr unsigned long constant_value[MODE_OTHERS_EXECUTE - TYPE_SOCKET + 1] = {
    0140000, 0120000, 0100000, 060000, 040000, 020000, 010000,
    04000, 02000, 01000, 0400, 0200, 0100, 040, 020, 010, 04, 02, 01,
};

bool bit_keyword(u8 k)
{
    return k >= MODE_SETUID && k <= MODE_OTHERS_EXECUTE;
}

bool name_keyword(u8 k)
{
    return k == EXEC_REALPATH || k == SYMLINK_TARGET;
}

bool perm_keyword(u8 k)
{
    // Codes 38, 47, 54 and 58: perm is the sixth of a path's nine keywords and the last of a
    // parent's four.
    return k == PATH1_UID + 5 || k == PATH2_UID + 5 || k == PATH1_PARENT_UID + 3 || k == PATH2_PARENT_UID + 3;
}

u8 find_keyword(const char *word)
{
    for (u8 i = 0; i < TESSIK_MAX_CONDITION_KEYWORD; i++)
        if (!strcmp(word, tessik_condition_keyword[i]))
            return i;
    // One past the last code stands for "no keyword".
    return TESSIK_MAX_CONDITION_KEYWORD;
}

struct tessik_condition_element *elements(const struct tessik_condition *c)
{
    return reinterpret_cast<struct tessik_condition_element *>(const_cast<struct tessik_condition *>(c) + 1);
}

struct tessik_number_union *numbers(const struct tessik_condition *c)
{
    // Elements are 3 bytes each, so the numbers start at the next multiple of a long: on a 64-bit
    // build three elements take 9 bytes and 7 bytes of padding follow. record_size must round in
    // the same way.
    const size_t offset = sizeof(*c) + c->condc * sizeof(struct tessik_condition_element);
    return reinterpret_cast<struct tessik_number_union *>(
        reinterpret_cast<char *>(const_cast<struct tessik_condition *>(c)) + ALIGN(offset, sizeof(long)));
}

struct tessik_name_union *names(const struct tessik_condition *c)
{
    // Each later array starts where the one before ends, so the counts in the record must be set
    // before these helpers are used.
    return reinterpret_cast<struct tessik_name_union *>(numbers(c) + c->numbers_count);
}

struct tessik_argv *argvs(const struct tessik_condition *c)
{
    return reinterpret_cast<struct tessik_argv *>(names(c) + c->names_count);
}

struct tessik_envp *envps(const struct tessik_condition *c)
{
    return reinterpret_cast<struct tessik_envp *>(argvs(c) + c->argc);
}

size_t record_size(u16 condc, u16 numbers_count, u16 names_count, u16 argc, u16 envc)
{
    // Mirrors the offsets of numbers() and the helpers after it; a new kind of entry needs a
    // change in both places.
    return ALIGN(sizeof(struct tessik_condition) + condc * sizeof(struct tessik_condition_element), sizeof(long)) +
           numbers_count * sizeof(struct tessik_number_union) + names_count * sizeof(struct tessik_name_union) +
           argc * sizeof(struct tessik_argv) + envc * sizeof(struct tessik_envp);
}

void put_entries(struct tessik_number_union *num, u16 numbers_count, struct tessik_name_union *name, u16 names_count,
                 struct tessik_argv *argv, u16 argc, struct tessik_envp *envp, u16 envc)
{
    // Works on the parser's temporary arrays as well as on a finished record, and releases only
    // the references, not the arrays.
    for (u16 i = 0; i < numbers_count; i++)
        tessik_put_number_union(&num[i]);
    for (u16 i = 0; i < names_count; i++)
        tessik_put_name_union(&name[i]);
    for (u16 i = 0; i < argc; i++)
        tessik_put_name(argv[i].value);
    for (u16 i = 0; i < envc; i++) {
        tessik_put_name(envp[i].name);
        tessik_put_name(envp[i].value);
    }
}

} // namespace

// Drops every name, group and number-group reference the condition holds.
extern "C" void tessik_del_condition(struct tessik_condition *c)
{
    // The record itself is not freed here; callers do that afterwards.
    put_entries(numbers(c), c->numbers_count, names(c), c->names_count, argvs(c), c->argc, envps(c), c->envc);
    tessik_put_name(c->transit);
}

namespace {

// A double-quoted string, empty or a word, as a shared name (moved past).
bool parse_quoted(char *text, const struct tessik_path_info **out)
{
    const size_t len = strlen(text);
    if (len < 2 || text[0] != '"' || text[len - 1] != '"')
        return false;
    // The closing quote is cut off for the check and put back afterwards, so the text is unchanged
    // for the caller whatever the result.
    text[len - 1] = '\0';
    const bool ok = !text[1] || tessik_correct_word(text + 1);
    if (ok)
        *out = tessik_get_name(text + 1);
    text[len - 1] = '"';
    return ok && *out;
}

// "exec.argv[N]" with a decimal N.
bool parse_argv_index(const char *left, unsigned long *index)
{
    const char *p = left + strlen("exec.argv[");
    if (*p < '0' || *p > '9')
        return false;
    unsigned long v = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        // Tests before multiplying, so the index never wraps. With 64-bit longs
        // 18446744073709551615 is taken, while the same number ending in 6 is refused.
        if (v > (ULONG_MAX - (*p - '0')) / 10)
            return false;
        v = v * 10 + (*p - '0');
    }
    *index = v;
    // The bracket must end the word: "exec.argv[1]x" is refused.
    return p[0] == ']' && !p[1];
}

// "exec.envp[\"NAME\"]" with a valid word NAME.
bool parse_envp_name(char *left, const struct tessik_path_info **out)
{
    char *name = left + strlen("exec.envp[");
    const size_t len = strlen(name);
    if (len < 2 || name[len - 1] != ']')
        return false;
    name[len - 1] = '\0';
    // More than 3 bytes are required because "" with its bracket is exactly 3, which keeps an
    // empty variable name out.
    const bool ok = len > 3 && parse_quoted(name, out);
    name[len - 1] = ']';
    return ok;
}

// A number operand: no '@' on the left.
bool parse_number(struct tessik_policy_namespace *ns, char *text, bool left, struct tessik_number_union *out)
{
    // tessik_condition reads a left number's two values directly and never looks at its group, so
    // a group must not get there.
    if (left && *text == '@')
        return false;
    struct tessik_acl_param p = {text, nullptr, ns, false};
    // Needs a zero result and the whole word used up.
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
        // In "<kernel> /sbin/init /bin/sh task.uid=0" the first two blanks are followed by a slash
        // and belong to the name; the third ends it.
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
            // Not a preference but the first comparison: the blank comes back and *pos stays, so
            // the caller parses this word itself.
            if (end)
                *end = ' ';
            return true;
        }
    }
    *transit = tessik_get_name(text);
    *pos = end ? end + 1 : text + strlen(text);
    return *transit;
}

// The counts left out are covered by memcmp, since each argv, envp or name entry has its own
// element code. Comparing raw bytes works because the arrays come zeroed, padding included, and
// equal names are one shared pointer.
bool same_condition(const struct tessik_condition *a, const struct tessik_condition *b)
{
    return a->size == b->size && a->condc == b->condc && a->numbers_count == b->numbers_count &&
           a->grant_log == b->grant_log && a->transit == b->transit &&
           !memcmp(a + 1, b + 1, a->size - sizeof(*a));
}

unsigned long task_value(u8 k)
{
    // IDs are given as the initial user namespace sees them, whatever namespace the caller is in.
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
        // The thread group's number, so all threads of a process compare equal.
        return task_tgid_vnr(current);
    default: {
        // The parent pointer may change, so it is followed only within the RCU read section.
        rcu_read_lock();
        const pid_t ppid = task_tgid_vnr(rcu_dereference(current->real_parent));
        rcu_read_unlock();
        return ppid;
    }
    }
}

// The argv and envp entries against one exec's strings.
struct exec_walk {
    const struct tessik_condition *cond;
    // One flag per entry, set once a string with its index or name was seen; envp entry i has the
    // flag at argc + i.
    bool *checked;                      // argc then envc flags
};

bool pattern_matches(const char *text, const struct tessik_path_info *pattern)
{
    struct tessik_path_info info;
    info.name = text;
    tessik_fill_path_info(&info);
    return tessik_path_matches_pattern(&info, pattern);
}

// Checks one string against all entries that name it; a nonzero result ends the walk and fails the
// condition.
int check_exec_string(void *ctx, bool env, int index, char *text)
{
    auto *w = static_cast<struct exec_walk *>(ctx);
    const struct tessik_condition *c = w->cond;
    if (!env) {
        const struct tessik_argv *a = argvs(c);
        for (u16 i = 0; i < c->argc; i++) {
            // No break after a hit, since several entries may name the same index.
            if (a[i].index != static_cast<unsigned long>(index))
                continue;
            w->checked[i] = true;
            // Fails when the pattern matches under "!=" or does not match under "=".
            if (pattern_matches(text, a[i].value) == a[i].is_not)
                return -EPERM;
        }
        return 0;
    }
    // Splits at the first equals sign, so "A=b=c" is name A with value "b=c". A string without one
    // matches no entry.
    char *eq = strchr(text, '=');
    if (!eq)
        return 0;
    // NAME and VALUE as two strings of the walker's buffer.
    *eq = '\0';
    const struct tessik_envp *v = envps(c);
    int error = 0;
    for (u16 i = 0; !error && i < c->envc; i++) {
        if (!pattern_matches(text, v[i].name))
            continue;
        w->checked[c->argc + i] = true;
        // An entry without a value stands for "=NULL" or "!=NULL": seeing the variable breaks the
        // first and satisfies the second.
        if (v[i].value ? pattern_matches(eq + 1, v[i].value) == v[i].is_not : !v[i].is_not)
            error = -EPERM;
    }
    *eq = '=';
    return error;
}

bool exec_entries_match(struct tovra_binprm *bprm, const struct tessik_condition *c)
{
    constexpr size_t on_stack = 32;
    bool local[on_stack] = {};
    const size_t count = c->argc + c->envc;
    // Up to 32 flags need no allocation. If a larger array cannot be had, the condition does not
    // match.
    bool *checked = count <= on_stack ? local : static_cast<bool *>(kzalloc(count, GFP_NOFS));
    if (!checked)
        return false;
    struct exec_walk w = {c, checked};
    // The walk rejects strings that contradict an entry; the loops below judge the entries whose
    // argument or variable never appeared.
    bool ok = !tessik_exec_strings(bprm, check_exec_string, &w);
    // An absent argument satisfies only "!=".
    for (u16 i = 0; ok && i < c->argc; i++)
        ok = checked[i] || argvs(c)[i].is_not;
    for (u16 i = 0; ok && i < c->envc; i++) {
        const struct tessik_envp *v = &envps(c)[i];
        // For an absent variable "=NULL" and "!=\"x\"" hold, while "!=NULL" and "=\"x\"" fail.
        ok = checked[c->argc + i] || (v->value ? v->is_not : !v->is_not);
    }
    if (checked != local)
        kfree(checked);
    return ok;
}

// The executed program's name or the made symlink's target against the
// element's name union.
bool name_matches(struct tessik_request_info *r, u8 keyword, const struct tessik_name_union *u)
{
    if (keyword == SYMLINK_TARGET)
        return r->obj && r->obj->symlink_target && tessik_compare_name_union(r->obj->symlink_target, u);
    struct tovra_binprm *bprm = r->bprm;
    if (!bprm || !bprm->file)
        return false;
    // Returns an allocated string, so it has to be freed after the comparison.
    char *program = tessik_realpath_from_path(&bprm->file->f_path);
    if (!program)
        return false;
    struct tessik_path_info info;
    info.name = program;
    tessik_fill_path_info(&info);
    const bool hit = tessik_compare_name_union(&info, u);
    kfree(program);
    return hit;
}

void fill_stat(struct tessik_obj_info *obj, u8 slot, const struct dentry *dentry)
{
    // A name with no inode yet leaves its slot marked invalid.
    const struct inode *inode = dentry ? dentry->d_inode : nullptr;
    if (!inode)
        return;
    struct tessik_mini_stat *st = &obj->stat[slot];
    st->uid = inode->i_uid;
    st->gid = inode->i_gid;
    st->ino = inode->i_ino;
    st->mode = inode->i_mode;
    st->dev = inode->i_sb->s_dev;
    st->rdev = inode->i_rdev;
    obj->stat_valid[slot] = true;
}

// An object keyword's value: false when the request has no such object.
bool object_value(struct tessik_request_info *r, u8 k, unsigned long *value)
{
    struct tessik_obj_info *obj = r->obj;
    if (!obj)
        return false;
    // Read on first need and shared with print_objects through the same flag, so a request's
    // attributes are gathered once.
    if (!obj->validate_done) {
        tessik_get_attributes(obj);
        obj->validate_done = true;
    }
    u8 slot, field;
    if (k < PATH1_PARENT_UID) {
        slot = k < PATH2_UID ? TESSIK_PATH1 : TESSIK_PATH2;
        // Both paths list their fields in the same order: code 47 gives (47 - 33) % 9 = 5, the
        // permission bits of the second path.
        field = (k - PATH1_UID) % 9;
    } else {
        slot = k < PATH2_PARENT_UID ? TESSIK_PATH1_PARENT : TESSIK_PATH2_PARENT;
        // uid gid ino perm, as the leaf's fields 0 1 2 5.
        static constexpr u8 parent_field[4] = {0, 1, 2, 5};
        // Code 58 gives (58 - 51) % 4 = 3, which maps to field 5, again the permission bits.
        field = parent_field[(k - PATH1_PARENT_UID) % 4];
    }
    // False here fails the whole condition for "=" and "!=" alike.
    if (!obj->stat_valid[slot])
        return false;
    const struct tessik_mini_stat *st = &obj->stat[slot];
    switch (field) {
    case 0:
        *value = from_kuid(&init_user_ns, st->uid);
        break;
    case 1:
        *value = from_kgid(&init_user_ns, st->gid);
        break;
    case 2:
        *value = st->ino;
        break;
    case 3:
        *value = MAJOR(st->dev);
        break;
    case 4:
        *value = MINOR(st->dev);
        break;
    case 5:
        *value = st->mode & 07777;
        break;
    case 6:
        *value = st->mode & S_IFMT;
        break;
    case 7:
        *value = MAJOR(st->rdev);
        break;
    default:
        *value = MINOR(st->rdev);
        break;
    }
    return true;
}

// One side's value; false when it has none for this request.
bool side_value(struct tessik_request_info *r, u8 k, unsigned long *value)
{
    if (k == EXEC_ARGC || k == EXEC_ENVC) {
        // Argument and environment counts exist only while a program is being executed.
        if (!r->bprm)
            return false;
        *value = k == EXEC_ARGC ? r->bprm->argc : r->bprm->envc;
        return true;
    }
    // exec.realpath and symlink.target must not come here, as constant_value covers just codes 12
    // to 30. The parser pairs those two with TESSIK_NAME_UNION, which tessik_condition handles
    // before asking for a side's value.
    if (k <= TASK_PPID)
        *value = task_value(k);
    else if (k >= PATH1_UID)
        return object_value(r, k, value);
    else
        *value = constant_value[k - TYPE_SOCKET];
    return true;
}

} // namespace

extern "C" {

// Fills the slots from the two dentries. It does not set validate_done; its callers in the shown
// paths do that right after the call.
void tessik_get_attributes(struct tessik_obj_info *obj)
{
    // Slots left over from an earlier call must not count as read.
    for (u8 i = 0; i < TESSIK_MAX_PATH_STAT; i++)
        obj->stat_valid[i] = false;
    struct dentry *const leaf[2] = {obj->path1.dentry, obj->path2.dentry};
    for (u8 i = 0; i < 2; i++) {
        if (!leaf[i])
            continue;
        fill_stat(obj, i == 0 ? TESSIK_PATH1 : TESSIK_PATH2, leaf[i]);
        // dget_parent takes a reference, so the parent cannot go away while it is read; dput gives
        // it back. The parent is read even if the leaf has no inode.
        struct dentry *parent = dget_parent(leaf[i]);
        fill_stat(obj, i == 0 ? TESSIK_PATH1_PARENT : TESSIK_PATH2_PARENT, parent);
        dput(parent);
    }
}

// Returns a record with one user counted for the caller, or null for bad text, lack of memory or
// an interrupted wait. The text in param is cut up while it is parsed.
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
    // Sized for the worst case by the word count, so the loop needs no bounds checks; the final
    // record gets only the entries used.
    auto *elem = static_cast<struct tessik_condition_element *>(kcalloc(words, sizeof(struct tessik_condition_element), GFP_NOFS));
    auto *num = static_cast<struct tessik_number_union *>(kcalloc(2 * words, sizeof(struct tessik_number_union), GFP_NOFS));
    auto *name = static_cast<struct tessik_name_union *>(kcalloc(words, sizeof(struct tessik_name_union), GFP_NOFS));
    auto *argv = static_cast<struct tessik_argv *>(kcalloc(words, sizeof(struct tessik_argv), GFP_NOFS));
    auto *envp = static_cast<struct tessik_envp *>(kcalloc(words, sizeof(struct tessik_envp), GFP_NOFS));
    u16 condc = 0, numbers_count = 0, names_count = 0, argc = 0, envc = 0;
    u8 grant_log = TESSIK_GRANTLOG_AUTO;
    // The arrays are tested together here, and the common exit frees whichever were allocated.
    bool ok = elem && num && name && argv && envp;
    while (ok && *pos) {
        // A parameter of its own keeps param->data at the start until the parse has succeeded.
        struct tessik_acl_param p = {pos, nullptr, param->ns, false};
        char *left = tessik_read_token(&p);
        pos = p.data;
        char *eq = strchr(left, '=');
        // An operator at the very start has no left side; this also makes eq[-1] below a valid
        // byte.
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
        // Refuses "!=x" with an empty left side, "a==b" and "a=" with nothing after it.
        if (!*left || *right == '=' || !*right) {
            ok = false;
            break;
        }
        if (!strcmp(left, "grant_log")) {
            // Accepts the choice once and only with "=". A second grant_log word finds the value
            // already set and fails.
            ok = equals && grant_log == TESSIK_GRANTLOG_AUTO;
            if (!strcmp(right, "yes"))
                grant_log = TESSIK_GRANTLOG_YES;
            else if (!strcmp(right, "no"))
                grant_log = TESSIK_GRANTLOG_NO;
            else
                ok = false;
            // Makes no element; the choice is kept in the record's own field. A failed word ends
            // the loop through its condition.
            continue;
        }
        struct tessik_condition_element e{};
        e.equals = equals;
        if (!strncmp(left, "exec.argv[", strlen("exec.argv["))) {
            struct tessik_argv *a = &argv[argc];
            ok = parse_argv_index(left, &a->index) && parse_quoted(right, &a->value);
            if (!ok)
                break;
            a->is_not = !equals;
            // Counted only when complete, since put_entries releases counted entries alone.
            argc++;
            e.left = e.right = TESSIK_ARGV_ENTRY;
            elem[condc++] = e;
            continue;
        }
        if (!strncmp(left, "exec.envp[", strlen("exec.envp["))) {
            struct tessik_envp *v = &envp[envc];
            // The bare word NULL leaves value empty and means absence; the quoted "NULL" is an
            // ordinary value.
            ok = parse_envp_name(left, &v->name) && (!strcmp(right, "NULL") || parse_quoted(right, &v->value));
            if (!ok) {
                // This entry was not counted yet, so put_entries would miss a name already taken.
                tessik_put_name(v->name);
                v->name = nullptr;
                break;
            }
            v->is_not = !equals;
            envc++;
            e.left = e.right = TESSIK_ENVP_ENTRY;
            elem[condc++] = e;
            continue;
        }
        e.left = find_keyword(left);
        if (e.left == TESSIK_MAX_CONDITION_KEYWORD) {
            // Argument, environment and name comparisons are not evaluated
            // here; a number is.
            if (!parse_number(param->ns, left, true, &num[numbers_count])) {
                ok = false;
                break;
            }
            e.left = TESSIK_NUMBER_UNION;
            // Numbers are stored in the order they are met, left before right. tessik_condition
            // and tessik_print_condition take them back in that order.
            numbers_count++;
        }
        if (name_keyword(e.left)) {
            // The program's name against a quoted name or a path group.
            struct tessik_name_union *u = &name[names_count];
            if (*right == '@') {
                struct tessik_acl_param q = {right, nullptr, param->ns, false};
                ok = !tessik_parse_name_union(&q, u) && !q.data[0];
            } else {
                ok = parse_quoted(right, &u->filename);
            }
            if (!ok) {
                // As with the environment entry, an uncounted name is released by hand.
                tessik_put_name_union(u);
                *u = {};
                break;
            }
            names_count++;
            e.right = TESSIK_NAME_UNION;
            elem[condc++] = e;
            continue;
        }
        e.right = find_keyword(right);
        if (e.right == TESSIK_MAX_CONDITION_KEYWORD) {
            if (!parse_number(param->ns, right, false, &num[numbers_count])) {
                ok = false;
                break;
            }
            e.right = TESSIK_NUMBER_UNION;
            numbers_count++;
        } else if (name_keyword(e.right)) {
            // A name keyword can stand only on the left, where it gets a name entry to compare
            // with.
            ok = false;
            break;
        }
        elem[condc++] = e;
    }
    struct tessik_condition *entry = nullptr;
    if (ok) {
        const size_t size = record_size(condc, numbers_count, names_count, argc, envc);
        entry = static_cast<struct tessik_condition *>(kzalloc(size, GFP_NOFS));
        if (entry) {
            // The size and the counts come first, because the copies below find their places
            // through them.
            entry->size = size;
            entry->condc = condc;
            entry->numbers_count = numbers_count;
            entry->names_count = names_count;
            entry->argc = argc;
            entry->envc = envc;
            entry->grant_log = grant_log;
            entry->transit = transit;
            // The reference now belongs to the record and must not be dropped again.
            transit = nullptr;
            memcpy(elements(entry), elem, condc * sizeof(*elem));
            memcpy(numbers(entry), num, numbers_count * sizeof(*num));
            memcpy(names(entry), name, names_count * sizeof(*name));
            memcpy(argvs(entry), argv, argc * sizeof(*argv));
            memcpy(envps(entry), envp, envc * sizeof(*envp));
            // The record holds their references now.
            numbers_count = names_count = argc = envc = 0;
        }
    }
    // On failure the temporary arrays still own their references, which go back before the arrays
    // are freed.
    if (!entry) {
        put_entries(num, numbers_count, name, names_count, argv, argc, envp, envc);
        tessik_put_name(transit);
    }
    kfree(elem);
    kfree(num);
    kfree(name);
    kfree(argv);
    kfree(envp);
    if (!entry)
        return nullptr;
    // Moves to a terminator, so the caller finds no text left over.
    param->data += strlen(param->data);
    if (mutex_lock_interruptible(&tessik_policy_lock)) {
        // The record is not listed yet, so it can be released at once without waiting for readers.
        tessik_del_condition(entry);
        kfree(entry);
        return nullptr;
    }
    struct tessik_condition *ptr;
    list_for_each_entry(ptr, &tessik_condition_list, head.list) {
        // A record marked for collection is already being taken apart and cannot be used again.
        // One with 0 users that is still listed can, as the collector needs the same mutex to mark
        // it.
        if (atomic_read(&ptr->head.users) == TESSIK_GC_IN_PROGRESS || !same_condition(ptr, entry))
            continue;
        atomic_inc(&ptr->head.users);
        mutex_unlock(&tessik_policy_lock);
        // The listed record has its own references, so the new copy's are dropped with it.
        tessik_del_condition(entry);
        kfree(entry);
        return ptr;
    }
    // Charges the record to the policy account; a refusal means it is never listed.
    if (!tessik_memory_ok(entry)) {
        mutex_unlock(&tessik_policy_lock);
        tessik_del_condition(entry);
        kfree(entry);
        return nullptr;
    }
    // The caller's use is counted before the record becomes visible on the list.
    atomic_set(&entry->head.users, 1);
    list_add_rcu(&entry->head.list, &tessik_condition_list);
    mutex_unlock(&tessik_policy_lock);
    return entry;
}

void tessik_put_condition(struct tessik_condition *cond)
{
    // Frees nothing: a record at 0 stays listed until tessik_collect_conditions takes it or an
    // equal text uses it again.
    if (cond)
        atomic_dec(&cond->head.users);
}

// All elements must hold, and the first that fails ends the check. No condition at all counts as
// fulfilled.
bool tessik_condition(struct tessik_request_info *r, const struct tessik_condition *cond)
{
    if (!cond)
        return true;
    struct tovra_binprm *bprm = r->bprm;
    // Argument and environment entries cannot hold outside an exec, whichever operator they use.
    if ((cond->argc || cond->envc) && !bprm)
        return false;
    const struct tessik_condition_element *e = elements(cond);
    // n and name are cursors that move on with each element using such an entry; a branch that
    // forgot to advance one would shift all later comparisons.
    const struct tessik_number_union *n = numbers(cond);
    const struct tessik_name_union *name = names(cond);
    for (u16 i = 0; i < cond->condc; i++, e++) {
        // Left to exec_entries_match at the end, which checks all such entries in one walk of the
        // strings.
        if (e->left == TESSIK_ARGV_ENTRY || e->left == TESSIK_ENVP_ENTRY)
            continue;
        if (e->right == TESSIK_NAME_UNION) {
            if (name_matches(r, e->left, name++) != e->equals)
                return false;
            continue;
        }
        // The left side is treated as a range; a single value becomes one whose ends are equal.
        unsigned long lmin, lmax;
        if (e->left == TESSIK_NUMBER_UNION) {
            lmin = n->values[0];
            lmax = n->values[1];
            n++;
        } else if (!side_value(r, e->left, &lmin)) {
            return false;
        } else {
            lmax = lmin;
        }
        if (e->right == TESSIK_NUMBER_UNION) {
            // Two ranges match when they overlap: 10-20 against 15-30 does, as 10 <= 30 and 20 >=
            // 15.
            const bool hit = n->group ? tessik_number_matches_group(lmin, lmax, n->group)
                                      : lmin <= n->values[1] && lmax >= n->values[0];
            n++;
            if (hit != e->equals)
                return false;
            continue;
        }
        unsigned long rvalue;
        if (!side_value(r, e->right, &rvalue))
            return false;
        const bool lbit = bit_keyword(e->left), rbit = bit_keyword(e->right);
        if (lbit || rbit) {
            // A mode bit tests a permission keyword's value and nothing else.
            if (lbit == rbit || !perm_keyword(lbit ? e->right : e->left))
                return false;
            // For path1.perm=setuid a value of 04755 masked with 04000 is nonzero, so "=" holds
            // and "!=" fails. Other bits in the value do not matter.
            if (((lmin & rvalue) != 0) != e->equals)
                return false;
            continue;
        }
        // For two single values this is plain equality; for a number range on the left it asks
        // whether the right value lies within.
        if ((lmin <= rvalue && lmax >= rvalue) != e->equals)
            return false;
    }
    // Runs last, after the elements that need no walk through the exec's strings.
    return !(cond->argc || cond->envc) || exec_entries_match(bprm, cond);
}

void tessik_print_condition(struct tessik_text *t, const struct tessik_condition *cond)
{
    // Must come first, since parse_transit looks for a preference only at the start of the text.
    if (cond->transit)
        t->printf(" %s", cond->transit->name);
    const struct tessik_condition_element *e = elements(cond);
    const struct tessik_number_union *n = numbers(cond);
    const struct tessik_name_union *name = names(cond);
    const struct tessik_argv *a = argvs(cond);
    const struct tessik_envp *v = envps(cond);
    // Follows the evaluation's order with a cursor for each packed array, so every element prints
    // the entry it was parsed with.
    for (u16 i = 0; i < cond->condc; i++, e++) {
        t->puts(" ");
        if (e->left == TESSIK_ARGV_ENTRY) {
            t->printf("exec.argv[%lu]%s=\"%s\"", a->index, a->is_not ? "!" : "", a->value->name);
            a++;
            continue;
        }
        if (e->left == TESSIK_ENVP_ENTRY) {
            t->printf("exec.envp[\"%s\"]%s=", v->name->name, v->is_not ? "!" : "");
            if (v->value)
                t->printf("\"%s\"", v->value->name);
            else
                t->puts("NULL");
            v++;
            continue;
        }
        if (e->right == TESSIK_NAME_UNION) {
            t->printf("%s%s", tessik_condition_keyword[e->left], e->equals ? "=" : "!=");
            if (name->group)
                t->printf("@%s", name->group->group_name->name);
            else
                t->printf("\"%s\"", name->filename->name);
            name++;
            continue;
        }
        // A number on the left takes its entry before one on the right, as the parser stored them.
        if (e->left == TESSIK_NUMBER_UNION)
            tessik_print_number(t, n++);
        else
            t->puts(tessik_condition_keyword[e->left]);
        t->puts(e->equals ? "=" : "!=");
        if (e->right == TESSIK_NUMBER_UNION)
            tessik_print_number(t, n++);
        else
            t->puts(tessik_condition_keyword[e->right]);
    }
    // The automatic choice is the parser's default and is left out; the others are printed as a
    // word that reads back.
    if (cond->grant_log != TESSIK_GRANTLOG_AUTO)
        t->printf(" grant_log=%s", cond->grant_log == TESSIK_GRANTLOG_YES ? "yes" : "no");
}

const struct tessik_path_info *tessik_condition_transit(const struct tessik_condition *cond)
{
    return cond ? cond->transit : nullptr;
}

u8 tessik_condition_grant_log(const struct tessik_condition *cond)
{
    // Without a condition the choice is left to the profile, as tessik_get_audit goes on to its
    // settings for this value.
    return cond ? cond->grant_log : static_cast<u8>(TESSIK_GRANTLOG_AUTO);
}

// The caller must hold tessik_policy_lock. It is released while waiting for readers and is held
// again on return.
void tessik_collect_conditions(void)
{
    struct tessik_condition *c, *tmp;
    list_for_each_entry_safe(c, tmp, &tessik_condition_list, head.list) {
        if (atomic_read(&c->head.users) > 0)
            continue;
        // Marked and unlinked while the mutex is held, so no tessik_get_condition can raise the
        // count in between.
        atomic_set(&c->head.users, TESSIK_GC_IN_PROGRESS);
        list_del_rcu(&c->head.list);
        mutex_unlock(&tessik_policy_lock);
        // Readers that found the record before it was unlinked may still be using it; freeing it
        // earlier would leave them with dead memory. The mutex is not held during this wait.
        synchronize_srcu(&tessik_ss);
        // The charge goes back under the mutex that adds charges.
        mutex_lock(&tessik_policy_lock);
        tessik_del_condition(c);
        tessik_memory_used[TESSIK_MEMORY_POLICY] -= ksize(c);
        kfree(c);
        // The list may have changed while unlocked: start over.
        tmp = list_first_entry(&tessik_condition_list, struct tessik_condition, head.list);
    }
}

} // extern "C"
