// Audit rule matching: whether a new task keeps a context, whether a system
// call (at entry, at exit, and for each name it touched) is recorded, whether
// a user message is logged and whether a record type is dropped. Runs under
// RCU only, in any task context: the one allocation (a rule's key) is atomic.
#include <tovra/auditsc.h>
#include <tovra/audit.h>
#include <tovra/cred.h>
#include <tovra/kdev_t.h>
#include <tovra/printk.h>
#include <tovra/rculist.h>
#include <tovra/sched.h>
#include <tovra/security.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/user_namespace.h>
#include <uapi/tovra/fcntl.h>
#include "auditsc_internal.h"

namespace {

// The four call numbers here are the ones audit_classify_syscall singles out. match_perm then
// judges those calls by their arguments or by the requested mask instead of by class. They serve
// as case labels, so they must stay distinct.
constexpr int NR_open = 5;
constexpr int NR_execve = 11;
constexpr int NR_socketcall = 102;
constexpr int NR_openat = 295;
// The first argument of socketcall selects the socket operation. match_perm counts this one as a
// write.
constexpr unsigned long SYS_BIND_ = 2;

// Relies on the subject label types being numbered in one run from USER to CLR. Any other type
// numbered inside that range would be taken for a label by audit_filter_user.
bool is_label_subj(u32 type) { return type >= AUFIELD_SUBJ_USER && type <= AUFIELD_SUBJ_CLR; }

// Calls any collected name (or the given one) satisfies.
template <typename Pred>
bool any_name(struct audit_context *ctx, struct audit_names *name, Pred pred)
{
    // A given name is the sole candidate and the call's other names are not consulted. This is how
    // the inode pass ties a rule to one name.
    if (name)
        return pred(name);
    // A task filter has neither a name nor a context, so object fields fail there whatever their
    // operator is.
    if (!ctx)
        return false;
    struct audit_names *n;
    // One satisfying name is enough, also for "not equal": with owners 0 and 1000, "owner != 0"
    // holds because of 1000. Each field of a rule walks the list on its own, so in a system call
    // pass two fields may be satisfied by two different names.
    list_for_each_entry(n, &ctx->names_list, list) {
        if (pred(n))
            return true;
    }
    return false;
}

// Returns 1 when the call could use at least one of the permissions in mask. The decision rests on
// the call number and its arguments, not on whether the call succeeded. Without a context there is
// no call to judge, so the field fails.
int match_perm(struct audit_context *ctx, u32 mask)
{
    if (!ctx)
        return 0;
    unsigned n = (unsigned)ctx->major;
    switch (audit_classify_syscall(ctx->arch, n)) {
    case 0:     // an ordinary call: by its class
        // The tests are alternatives: a mask asking for write and read is satisfied by a call in
        // either class, and the first hit ends the search.
        if ((mask & AUDIT_PERM_WRITE) && audit_match_class(AUDIT_CLASS_WRITE, n))
            return 1;
        if ((mask & AUDIT_PERM_READ) && audit_match_class(AUDIT_CLASS_READ, n))
            return 1;
        if ((mask & AUDIT_PERM_ATTR) && audit_match_class(AUDIT_CLASS_CHATTR, n))
            return 1;
        return 0;
    case 1:     // 32-bit calls of a 64-bit kernel: not on this platform
        return 0;
    case 2:
    case 3: {
        // open takes its flags as the second argument and openat, which has a directory descriptor
        // in front, as the third; hence index 1 for class 2 and index 2 for class 3.
        unsigned long flags = ctx->argv[audit_classify_syscall(ctx->arch, n) == 2 ? 1 : 2];
        // Indexed by the access mode bits of the flags. Read-write is 2, so acc[2] holds both
        // permissions, and a rule that asks only for write matches such an open. Index 3 is filled
        // too, because the masked value can reach it.
        static constexpr u32 acc[4] = { AUDIT_PERM_READ, AUDIT_PERM_WRITE,
                                        AUDIT_PERM_READ | AUDIT_PERM_WRITE,
                                        AUDIT_PERM_READ | AUDIT_PERM_WRITE };
        return (mask & acc[flags & O_ACCMODE]) != 0;
    }
    case 4:
        return (mask & AUDIT_PERM_WRITE) && ctx->argv[0] == SYS_BIND_;
    case 5:
        return (mask & AUDIT_PERM_EXEC) != 0;
    default:
        return 0;
    }
}

// The context's whole name list is searched even when match_fields was handed a single name, since
// nullptr is passed on to any_name.
int match_filetype(struct audit_context *ctx, u32 mode)
{
    if (!ctx)
        return 0;
    return any_name(ctx, nullptr, [&](struct audit_names *n) {
        // An entry whose inode number is -1 is skipped whatever its mode says. For the others only
        // the type bits count: a regular file with mode 0x81A4 gives 0x8000, and the permission
        // bits drop out.
        return n->ino != (unsigned long)-1 && (n->mode & 0xF000) == mode;
    });
}

// Whether one of the context's object owners compares with left.
int compare_uid_to_obj(kuid_t left, u32 op, struct audit_names *name,
                       struct audit_context *ctx)
{
    return any_name(ctx, name, [&](struct audit_names *n) {
        return audit_uid_comparator(left, op, n->uid) != 0;
    });
}

int compare_gid_to_obj(kgid_t left, u32 op, struct audit_names *name,
                       struct audit_context *ctx)
{
    return any_name(ctx, name, [&](struct audit_names *n) {
        return audit_gid_comparator(left, op, n->gid) != 0;
    });
}

// Here f->val is not an operand but selects which pair of identities to compare. Values 1 to 9 set
// one of the task's identities against the owners of the names, so they need a name or a context.
// Values 10 to 25 compare two identities of the task itself and work without either. The order of
// the operands matters for the ordering operators: value 1 with "less than", a uid of 500 and an
// owner of 1000 is true.
int audit_field_compare(struct task_struct *tsk, const struct cred *cred,
                        struct audit_field *f, struct audit_context *ctx,
                        struct audit_names *name)
{
    kuid_t auid = audit_get_loginuid(tsk);
    u32 op = f->op;
    switch (f->val) {
    case 1: return compare_uid_to_obj(cred->uid, op, name, ctx);
    case 2: return compare_gid_to_obj(cred->gid, op, name, ctx);
    case 3: return compare_uid_to_obj(cred->euid, op, name, ctx);
    case 4: return compare_gid_to_obj(cred->egid, op, name, ctx);
    case 5: return compare_uid_to_obj(auid, op, name, ctx);
    case 6: return compare_uid_to_obj(cred->suid, op, name, ctx);
    case 7: return compare_gid_to_obj(cred->sgid, op, name, ctx);
    case 8: return compare_uid_to_obj(cred->fsuid, op, name, ctx);
    case 9: return compare_gid_to_obj(cred->fsgid, op, name, ctx);
    case 10: return audit_uid_comparator(cred->uid, op, auid);
    case 11: return audit_uid_comparator(cred->uid, op, cred->euid);
    case 12: return audit_uid_comparator(cred->uid, op, cred->fsuid);
    case 13: return audit_uid_comparator(cred->uid, op, cred->suid);
    case 14: return audit_uid_comparator(auid, op, cred->fsuid);
    case 15: return audit_uid_comparator(auid, op, cred->suid);
    case 16: return audit_uid_comparator(auid, op, cred->euid);
    case 17: return audit_uid_comparator(cred->euid, op, cred->suid);
    case 18: return audit_uid_comparator(cred->euid, op, cred->fsuid);
    case 19: return audit_uid_comparator(cred->suid, op, cred->fsuid);
    case 20: return audit_gid_comparator(cred->gid, op, cred->egid);
    case 21: return audit_gid_comparator(cred->gid, op, cred->fsgid);
    case 22: return audit_gid_comparator(cred->gid, op, cred->sgid);
    case 23: return audit_gid_comparator(cred->egid, op, cred->fsgid);
    case 24: return audit_gid_comparator(cred->egid, op, cred->sgid);
    case 25: return audit_gid_comparator(cred->sgid, op, cred->fsgid);
    default:
        printk(KERN_WARNING "%s:%d Missing AUDIT_COMPARE define.  Report as a bug\n",
               __FILE__, __LINE__);
        return 0;
    }
}

// 1 when every field matches; the matching rule's key replaces the call's.
int match_fields(struct task_struct *tsk, struct audit_krule *rule, struct audit_context *ctx,
                 struct audit_names *name)
{
    // The caller must be inside an RCU read section for as long as cred is used. The filter
    // functions below take it around their whole list walk.
    const struct cred *cred = rcu_dereference(tsk->cred);
    u32 sid = 0;
    bool have_sid = false;
    // The fields are joined by "and", and the first failure ends the loop. A rule without fields
    // therefore matches every task, leaving the system call mask as its only condition in the
    // syscall and inode passes.
    for (u32 i = 0; i < rule->field_count; i++) {
        struct audit_field *f = &rule->fields[i];
        u32 op = f->op;
        int result = 0;
        switch (f->type) {
        case AUFIELD_PID:
            result = audit_comparator((u32)task_pid_nr(tsk), op, f->val);
            break;
        case AUFIELD_UID: result = audit_uid_comparator(cred->uid, op, f->uid); break;
        case AUFIELD_EUID: result = audit_uid_comparator(cred->euid, op, f->uid); break;
        case AUFIELD_SUID: result = audit_uid_comparator(cred->suid, op, f->uid); break;
        case AUFIELD_FSUID: result = audit_uid_comparator(cred->fsuid, op, f->uid); break;
        case AUFIELD_GID:
            result = audit_gid_comparator(cred->gid, op, f->gid);
            // Equality is widened to the supplementary groups and the file-system group, and
            // inequality is narrowed by the same test so that the two stay opposites. With gid 100
            // and supplementary group 10, "gid = 10" matches and "gid != 10" does not. The
            // ordering and bit operators look at the primary gid alone.
            if (op == Audit_equal && !result)
                result = groups_search(cred->group_info, f->gid) ||
                         gid_eq(cred->fsgid, f->gid);
            else if (op == Audit_not_equal && result)
                result = !(groups_search(cred->group_info, f->gid) ||
                           gid_eq(cred->fsgid, f->gid));
            break;
        case AUFIELD_EGID:
            result = audit_gid_comparator(cred->egid, op, f->gid);
            if (op == Audit_equal && !result)
                result = groups_search(cred->group_info, f->gid) || gid_eq(cred->egid, f->gid);
            else if (op == Audit_not_equal && result)
                result = !(groups_search(cred->group_info, f->gid) ||
                           gid_eq(cred->egid, f->gid));
            break;
        case AUFIELD_SGID: result = audit_gid_comparator(cred->sgid, op, f->gid); break;
        case AUFIELD_FSGID: result = audit_gid_comparator(cred->fsgid, op, f->gid); break;
        case AUFIELD_LOGINUID:
            // Without a context this field fails, while the next one, which asks only whether a
            // login uid is set, does not need one.
            result = ctx && audit_uid_comparator(audit_get_loginuid(tsk), op, f->uid);
            break;
        case AUFIELD_LOGINUID_SET:
            result = audit_comparator(uid_valid(audit_get_loginuid(tsk)) ? 1 : 0, op, f->val);
            break;
        case AUFIELD_PERSONALITY:
            result = audit_comparator(tsk->personality, op, f->val);
            break;
        case AUFIELD_ARCH:
            result = ctx && audit_comparator((u32)ctx->arch, op, f->val);
            break;
        case AUFIELD_PPID:
            if (ctx) {
                // The parent's id is looked up on first use and kept in the context, so later
                // rules of the same call reuse it. Zero stands for "not looked up yet", so a task
                // found without a living parent link is looked up again.
                if (!ctx->ppid)
                    ctx->ppid = pid_alive(tsk) ? task_tgid_nr(rcu_dereference(tsk->real_parent))
                                               : 0;
                result = audit_comparator((u32)ctx->ppid, op, f->val);
            }
            break;
        case AUFIELD_SUBJ_USER:
        case AUFIELD_SUBJ_ROLE:
        case AUFIELD_SUBJ_TYPE:
        case AUFIELD_SUBJ_SEN:
        case AUFIELD_SUBJ_CLR:
            if (f->tsm_rule) {
                // The label is fetched on the first subject field only and shared by the rule's
                // other subject fields.
                if (!have_sid) {
                    security_task_getsecid(tsk, &sid);
                    have_sid = true;
                }
                // A temporary error of the module counts as a match.
                result = security_audit_rule_match(sid, f->type, op, f->tsm_rule, ctx) != 0;
            }
            break;
        case AUFIELD_OBJ_USER:
        case AUFIELD_OBJ_ROLE:
        case AUFIELD_OBJ_TYPE:
        case AUFIELD_OBJ_LEV_LOW:
        case AUFIELD_OBJ_LEV_HIGH:
            if (f->tsm_rule && (name || ctx)) {
                result = any_name(ctx, name, [&](struct audit_names *n) {
                    return security_audit_rule_match(n->osid, f->type, op, f->tsm_rule,
                                                     ctx) != 0;
                });
                // An IPC object has no entry among the names, so its label is tried separately
                // when no name matched.
                if (!result && ctx && ctx->type == AUREC_IPC &&
                    security_audit_rule_match(ctx->ipc.osid, f->type, op, f->tsm_rule, ctx))
                    result = 1;
            }
            break;
        case AUFIELD_DEVMAJOR:
            // Either number may satisfy the field: that of the device holding the file, or, for a
            // device node, that of the device it stands for. With "not equal" it is therefore
            // enough that one of the two differs.
            result = any_name(ctx, name, [&](struct audit_names *n) {
                return audit_comparator(MAJOR(n->dev), op, f->val) ||
                       audit_comparator(MAJOR(n->rdev), op, f->val);
            });
            break;
        case AUFIELD_DEVMINOR:
            result = any_name(ctx, name, [&](struct audit_names *n) {
                return audit_comparator(MINOR(n->dev), op, f->val) ||
                       audit_comparator(MINOR(n->rdev), op, f->val);
            });
            break;
        case AUFIELD_INODE:
            result = any_name(ctx, name, [&](struct audit_names *n) {
                return audit_comparator((u32)n->ino, op, f->val) != 0;
            });
            break;
        case AUFIELD_EXIT:
            // return_code means something only once return_valid is set, so exit rules cannot
            // match at entry. The comparison is on unsigned 32-bit values: a return of -2 is
            // compared as 4294967294, which still equals a rule value stored as -2.
            result = ctx && ctx->return_valid &&
                     audit_comparator((u32)ctx->return_code, op, f->val);
            break;
        case AUFIELD_SUCCESS:
            // return_valid tells the outcome as well: the rule's yes or no is turned into 1 or 2
            // before comparing. A rule value of 7 counts as yes and is compared as 1.
            if (ctx && ctx->return_valid)
                result = audit_comparator((u32)ctx->return_valid, op, f->val ? 1 : 2);
            break;
        case AUFIELD_WATCH:
            // Needs a particular name, so a watch rule can match only in the pass made by
            // audit_filter_inodes.
            result = name && rule->watch && audit_watch_compare(rule->watch, name->ino, name->dev);
            break;
        case AUFIELD_DIR:
            // Judged on the context as a whole, so the name passed in plays no part.
            result = ctx && rule->tree && audit_match_tree_refs(ctx, rule->tree);
            break;
        case AUFIELD_PERM:
            result = match_perm(ctx, f->val);
            break;
        case AUFIELD_FILETYPE:
            result = match_filetype(ctx, f->val);
            break;
        case AUFIELD_OBJ_UID:
            result = any_name(ctx, name, [&](struct audit_names *n) {
                return audit_uid_comparator(n->uid, op, f->uid) != 0;
            });
            break;
        case AUFIELD_OBJ_GID:
            result = any_name(ctx, name, [&](struct audit_names *n) {
                return audit_gid_comparator(n->gid, op, f->gid) != 0;
            });
            break;
        case AUFIELD_COMPARE:
            result = audit_field_compare(tsk, cred, f, ctx, name);
            break;
        case AUFIELD_ARG0:
        case AUFIELD_ARG1:
        case AUFIELD_ARG2:
        case AUFIELD_ARG3:
            // The subtraction needs the four argument types to be numbered consecutively. Only the
            // low 32 bits of the argument are compared.
            result = ctx && audit_comparator((u32)ctx->argv[f->type - AUFIELD_ARG0], op, f->val);
            break;
        case AUFIELD_FILTERKEY:
            // The key is a tag, not a condition. It must succeed here, or the default case would
            // reject every rule that lists one.
            result = 1;
            break;
        default:        // the message type and anything unknown
            result = 0;
            break;
        }
        if (!result)
            return 0;
    }
    return 1;
}

bool syscall_in_mask(const struct audit_krule *rule, int major)
{
    // The mask has 32 calls to a word. A number outside it must be refused before the lookup,
    // which would otherwise index past the array.
    if (major < 0 || major >= AUDIT_BITMASK_SIZE * 32)
        return false;
    return (rule->mask[AUDIT_WORD(major)] & AUDIT_BIT(major)) != 0;
}

bool is_daemon(const struct task_struct *tsk)
{
    // Read once so that the zero test and the comparison see the same value even if the daemon
    // changes meanwhile. Zero means no daemon is registered. Comparing the thread group id covers
    // all of the daemon's threads.
    int pid = READ_ONCE(audit_pid);
    return pid && tsk->tgid == pid;
}

} // namespace

extern "C" {

int audit_comparator(u32 left, u32 op, u32 right)
{
    switch (op) {
    case Audit_equal: return left == right;
    case Audit_not_equal: return left != right;
    case Audit_lt: return left < right;
    case Audit_le: return left <= right;
    case Audit_gt: return left > right;
    case Audit_ge: return left >= right;
    // The mask test wants some of the bits, the next one all of them. With left 5 and right 6 the
    // common bits are 4, so the mask test is true and the bit test false. With right 0 the mask
    // test is false for any left and the bit test true.
    case Audit_bitmask: return (left & right) != 0;
    case Audit_bittest: return (left & right) == right;
    default: return 0;
    }
}

// Identities know only the ordering operators (the parser refuses the
// bit operators for them).
int audit_uid_comparator(kuid_t left, u32 op, kuid_t right)
{
    if (op == Audit_bitmask || op == Audit_bittest)
        return 0;
    return audit_comparator(__kuid_val(left), op, __kuid_val(right));
}

int audit_gid_comparator(kgid_t left, u32 op, kgid_t right)
{
    if (op == Audit_bitmask || op == Audit_bittest)
        return 0;
    return audit_comparator(__kgid_val(left), op, __kgid_val(right));
}

// Returns 1 and sets *state only when the rule decides. On 0 the state is left untouched, so a
// caller must not read it then.
int audit_filter_rules(struct task_struct *tsk, struct audit_krule *rule,
                       struct audit_context *ctx, struct audit_names *name,
                       enum audit_state *state)
{
    if (!match_fields(tsk, rule, ctx, name))
        return 0;
    if (ctx) {
        // A rule of lower priority never overrides one that already decided.
        if (rule->prio <= ctx->prio)
            return 0;
        // A rule without a key leaves the key of an earlier match in place.
        if (rule->filterkey) {
            char *key = kstrdup(rule->filterkey, GFP_ATOMIC);
            // The old key is freed only once the copy exists. If the allocation fails the call
            // keeps its old key, and the rule still decides.
            if (key) {
                kfree(ctx->filterkey);
                ctx->filterkey = key;
            }
        }
        // Lets later passes over the same call overrule this decision only with a higher priority.
        // After a rule of priority 10 has decided, one of priority 8 or 10 is passed over and the
        // walk goes on, while one of 12 takes over and raises the bar to 12.
        ctx->prio = rule->prio;
    }
    *state = rule->action == AUACT_NEVER ? AUDIT_DISABLED : AUDIT_RECORD_CONTEXT;
    return 1;
}

// The first matching rule decides. With no context passed, fields that need one fail and
// priorities play no part. If nothing matches, a context is built, so that the later filters can
// judge the calls.
enum audit_state audit_filter_task(struct task_struct *tsk, char **key)
{
    enum audit_state state = AUDIT_BUILD_CONTEXT;
    struct audit_entry *e;
    rcu_read_lock();
    list_for_each_entry_rcu(e, &audit_filter_list[AULIST_TASK], list) {
        if (audit_filter_rules(tsk, &e->rule, nullptr, nullptr, &state)) {
            // *key is written only for a recording rule that has a key, so the caller must set it
            // beforehand. The copy belongs to the caller and may be null. It is made before the
            // read section ends, because the rule and its string may be freed after that.
            if (state == AUDIT_RECORD_CONTEXT && e->rule.filterkey)
                *key = kstrdup(e->rule.filterkey, GFP_ATOMIC);
            rcu_read_unlock();
            return state;
        }
    }
    rcu_read_unlock();
    return AUDIT_BUILD_CONTEXT;
}

enum audit_state audit_filter_syscall(struct task_struct *tsk, struct audit_context *ctx,
                                      struct list_head *list)
{
    // The audit daemon's own calls are not recorded, since each record would cause it to make
    // further calls.
    if (is_daemon(tsk))
        return AUDIT_DISABLED;
    enum audit_state state;
    struct audit_entry *e;
    rcu_read_lock();
    list_for_each_entry_rcu(e, list, list) {
        // The mask test comes first because it is cheap and rules out a call before its fields are
        // looked at. audit_filter_rules must come second, as it changes the context's key and
        // priority when it matches.
        if (syscall_in_mask(&e->rule, ctx->major) &&
            audit_filter_rules(tsk, &e->rule, ctx, nullptr, &state)) {
            rcu_read_unlock();
            // The context's state changes only on a match; otherwise an earlier decision stands,
            // although the return value is then AUDIT_BUILD_CONTEXT.
            ctx->current_state = state;
            return state;
        }
    }
    rcu_read_unlock();
    return AUDIT_BUILD_CONTEXT;
}

void audit_filter_inodes(struct task_struct *tsk, struct audit_context *ctx)
{
    if (is_daemon(tsk))
        return;
    rcu_read_lock();
    struct audit_names *n;
    list_for_each_entry(n, &ctx->names_list, list) {
        // Rules tied to an inode are hashed by its number. Different inodes can share a bucket, so
        // each rule found still has its fields checked in full against this name.
        struct list_head *bucket = &audit_inode_hash[audit_hash_ino((u32)n->ino)];
        struct audit_entry *e;
        list_for_each_entry_rcu(e, bucket, list) {
            enum audit_state state;
            if (syscall_in_mask(&e->rule, ctx->major) &&
                audit_filter_rules(tsk, &e->rule, ctx, n, &state)) {
                // The first match ends the search over all names, not just over this bucket. The
                // state was copied to a local variable, so the rule is no longer needed after the
                // unlock.
                rcu_read_unlock();
                ctx->current_state = state;
                return;
            }
        }
    }
    rcu_read_unlock();
}

// Returns 1 to log the message and 0 to drop it. The rules are tested against the current task,
// which is the sender, and a message that no rule matches is logged.
int audit_filter_user(int type)
{
    int ret = 1;
    struct audit_entry *e;
    rcu_read_lock();
    list_for_each_entry_rcu(e, &audit_filter_list[AULIST_USER], list) {
        struct audit_krule *rule = &e->rule;
        bool match = true;
        u32 sid = 0;
        for (u32 i = 0; i < rule->field_count && match; i++) {
            struct audit_field *f = &rule->fields[i];
            switch (f->type) {
            case AUFIELD_PID:
                // Uses the process id as seen in the task's own namespace, whereas match_fields
                // compares the global one.
                match = audit_comparator((u32)task_pid_vnr(current), f->op, f->val);
                break;
            case AUFIELD_UID:
                match = audit_uid_comparator(current_uid(), f->op, f->uid);
                break;
            case AUFIELD_GID:
                match = audit_gid_comparator(current_gid(), f->op, f->gid);
                break;
            case AUFIELD_LOGINUID:
                match = audit_uid_comparator(audit_get_loginuid(current), f->op, f->uid);
                break;
            case AUFIELD_LOGINUID_SET:
                match = audit_comparator(uid_valid(audit_get_loginuid(current)) ? 1 : 0, f->op,
                                         f->val);
                break;
            case AUFIELD_MSGTYPE:
                match = audit_comparator((u32)type, f->op, f->val);
                break;
            default:
                if (is_label_subj(f->type) && f->tsm_rule) {
                    security_task_getsecid(current, &sid);
                    match = security_audit_rule_match(sid, f->type, f->op, f->tsm_rule,
                                                      nullptr) != 0;
                } else {
                    // A field this filter does not know makes the whole rule fail instead of being
                    // ignored, so such a rule neither drops nor admits a message.
                    match = false;
                }
                break;
            }
        }
        if (match) {
            // The first match is final, so the order of the list matters: a "never" rule placed
            // ahead of a broader one takes effect first.
            ret = rule->action == AUACT_NEVER ? 0 : 1;
            break;
        }
    }
    rcu_read_unlock();
    return ret;
}

// Returns 1 when the record type is to be dropped. The rule's action is not consulted: being on
// the exclude list and matching is enough.
int audit_filter_type(int type)
{
    int result = 0;
    struct audit_entry *e;
    rcu_read_lock();
    list_for_each_entry_rcu(e, &audit_filter_list[AULIST_EXCLUDE], list) {
        bool seen = false, all = true;
        for (u32 i = 0; i < e->rule.field_count; i++) {
            struct audit_field *f = &e->rule.fields[i];
            // Only message type fields count here; other fields neither help nor hinder a match.
            if (f->type != AUFIELD_MSGTYPE)
                continue;
            seen = true;
            if (!audit_comparator((u32)type, f->op, f->val)) {
                all = false;
                break;
            }
        }
        // A rule with several type fields matches when all hold, so "at least 1300" and "at most
        // 1310" together select a range. Without seen, a rule lacking any type field would leave
        // all true and drop every record.
        if (seen && all) {
            result = 1;
            break;
        }
    }
    rcu_read_unlock();
    return result;
}

int audit_classify_arch(int) { return 0; }

// Returns the class that match_perm switches on. The codes must agree with its cases, and a call
// not named here gets 0 and is judged by its class lists.
int audit_classify_syscall(int, unsigned int syscall)
{
    switch (syscall) {
    case NR_open: return 2;
    case NR_openat: return 3;
    case NR_socketcall: return 4;
    case NR_execve: return 5;
    default: return 0;
    }
}

} // extern "C"
