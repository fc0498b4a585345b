// Tessik's verdicts: the audit records, learning, and the questions an
// enforcing domain puts to a supervisor watching the query file.
#include "tessik_internal.h"
#include <tovra/binfmts.h>
#include <tovra/bitops.h>
#include <tovra/cred.h>
#include <tovra/errno.h>
#include <tovra/fs.h>
#include <tovra/jiffies.h>
#include <tovra/kdev_t.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/rcupdate.h>
#include <tovra/rculist.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>
#include <tovra/string.h>
#include <tovra/timekeeping.h>
#include <tovra/user_namespace.h>
#include <tovra/wait.h>

// Builds the text record of a decided request and passes it on: to a bounded log queue, to the
// domain's policy in learning mode, or to the list of open questions in enforcing mode.
// tessik_init_request_info prepares a request and tessik_supervisor turns its verdict into an
// error code. Log entries own heap text that moves to their reader, whereas a question lives on
// the asker's stack and must leave the list before the asker returns. Each list has its own
// spinlock, which also covers its memory account, and allocations are made outside both.
struct tessik_log {
    struct list_head list;
    // Heap text owned by the entry until tessik_read_log hands it to the reader's buffer.
    char *log;
    // Bytes charged to the audit account by write_log_line. tessik_read_log gives back this same
    // number, so it must not change while the entry is queued.
    int size;
};

// One open question, a local variable of ask_supervisor. Other threads reach it through
// tessik_query_list and only under tessik_query_list_lock, because the memory ends with the
// asker's call.
struct tessik_query {
    struct list_head list;
    struct tessik_domain_info *domain;
    char *query;
    // Includes the terminator; tessik_read_query sizes its buffer from it.
    size_t query_len;
    unsigned int serial;
    // One-second rounds waited since the last write of an answer line; tessik_write_answer puts it
    // back to 0 for each listed question.
    u8 timer;
    // Zero while unanswered. The asker's wait condition reads it without the lock, hence READ_ONCE
    // there and WRITE_ONCE in tessik_write_answer.
    u8 answer;
    u8 retry;
};

extern "C" {
// Number of entries on tessik_log_list. It changes under tessik_log_lock, but tessik_get_audit and
// tessik_poll_log read it without the lock and get a momentary value.
unsigned int tessik_log_count;
DECLARE_WAIT_QUEUE_HEAD(tessik_log_wait);
DEFINE_SPINLOCK(tessik_log_lock);
LIST_HEAD(tessik_query_list);
DEFINE_SPINLOCK(tessik_query_list_lock);
DECLARE_WAIT_QUEUE_HEAD(tessik_query_wait);
DECLARE_WAIT_QUEUE_HEAD(tessik_answer_wait);
// Observers now open. At 0 no question is asked, and those already waiting end as denied.
atomic_t tessik_query_observers;
}

// Held over the second quota check and the add in tessik_supervisor, so that the count cannot grow
// between the two through another learner.
DEFINE_MUTEX(tessik_learning_lock);
// Reached between the second quota check and the add, with tessik_learning_lock held.
pause_point_of<> tessik_learn_pause;

namespace {

LIST_HEAD(tessik_log_list);
// Next question's number, taken and raised under tessik_query_list_lock.
unsigned int tessik_query_serial;

// Room for the header with its terminator. print_header and append measure against it, so the
// allocation in tessik_init_log must use the same constant.
constexpr size_t HEADER_SIZE = 4096;
// Answers a supervisor writes.
constexpr u8 ANSWER_ALLOW = 1;
// Makes ask_supervisor raise the request's retry count and return 1.
constexpr u8 ANSWER_RETRY = 3;
constexpr u8 ANSWER_DENY = 2;
// Seconds a question waits after the supervisor's last answer.
constexpr u8 QUERY_ROUNDS = 10;

// The power of two the allocator hands out for a size (at least 32).
size_t round2(size_t size)
{
    // Doubles from 32 until the size fits: 20 gives 32, 32 stays 32, and 33 gives 64.
    size_t r = 32;
    while (r < size)
        r <<= 1;
    return r;
}

// Indexed by mode number; print_header masks the mode with 3 to stay within these four words.
const char *const mode_word[TESSIK_CONFIG_MAX_MODE] = {"disabled", "learning", "permissive", "enforcing"};

// The record's first line: when, which profile decided, and who asked.
bool print_header(const struct tessik_request_info *r, char *buf)
{
    struct tessik_time stamp;
    tessik_convert_time(get_seconds(), &stamp);
    const struct cred *cred = current_cred();
    pid_t ppid;
    // The parent can change or exit at any time, so the pointer is followed only inside the RCU
    // read section and just the number is kept.
    rcu_read_lock();
    ppid = task_tgid_vnr(rcu_dereference(current->real_parent));
    rcu_read_unlock();
    struct user_namespace *ns = &init_user_ns;
    const int n = snprintf(
        buf, HEADER_SIZE,
        "#%04u/%02u/%02u %02u:%02u:%02u# profile=%u mode=%s granted=%s (global-pid=%u) task={ pid=%u "
        "ppid=%u uid=%u gid=%u euid=%u egid=%u suid=%u sgid=%u fsuid=%u fsgid=%u }",
        stamp.year, stamp.month, stamp.day, stamp.hour, stamp.min, stamp.sec, r->profile,
        mode_word[r->mode & 3], r->granted ? "yes" : "no", task_pid_nr(current), task_tgid_vnr(current), ppid,
        from_kuid(ns, cred->uid), from_kgid(ns, cred->gid), from_kuid(ns, cred->euid), from_kgid(ns, cred->egid),
        from_kuid(ns, cred->suid), from_kgid(ns, cred->sgid), from_kuid(ns, cred->fsuid),
        from_kgid(ns, cred->fsgid));
    // snprintf returns the length it wanted to write, so a value of HEADER_SIZE or more means the
    // text was cut.
    return n > 0 && n < static_cast<int>(HEADER_SIZE);
}

// Appends to the header: false when it does not fit.
__printf(2, 3) bool append(char *header, const char *fmt, ...)
{
    // Finds the end anew on each call, so callers need no offset; the header must already be
    // terminated, which kzalloc ensures for a new one.
    const size_t used = strlen(header);
    va_list args;
    va_start(args, fmt);
    const int n = vsnprintf(header + used, HEADER_SIZE - used, fmt, args);
    va_end(args);
    // A cut piece stays in the header, but false makes tessik_init_log give up the whole record.
    return n >= 0 && static_cast<size_t>(n) < HEADER_SIZE - used;
}

const char *type_word(umode_t mode)
{
    static constexpr struct {
        umode_t type;
        const char *word;
    } words[] = {{S_IFSOCK, "socket"}, {S_IFLNK, "symlink"}, {S_IFREG, "file"}, {S_IFBLK, "block"},
                 {S_IFDIR, "directory"}, {S_IFCHR, "char"}, {S_IFIFO, "fifo"}};
    for (const auto &w : words)
        if ((mode & S_IFMT) == w.type)
            return w.word;
    return "unknown";
}

// The objects' attributes, each valid slot in order.
bool print_objects(struct tessik_obj_info *obj, char *header)
{
    // Attributes are taken once per request. object_value in the conditions uses the same flag, so
    // the record shows the values that the conditions compared.
    if (!obj->validate_done) {
        tessik_get_attributes(obj);
        obj->validate_done = true;
    }
    bool ok = true;
    for (u8 i = 0; ok && i < TESSIK_MAX_PATH_STAT; i++) {
        if (!obj->stat_valid[i])
            continue;
        const struct tessik_mini_stat *st = &obj->stat[i];
        // Slots below TESSIK_PATH2 are the first path and its parent, the rest belong to the
        // second.
        const unsigned int n = i < TESSIK_PATH2 ? 1 : 2;
        const unsigned int uid = from_kuid(&init_user_ns, st->uid), gid = from_kgid(&init_user_ns, st->gid);
        if (i == TESSIK_PATH1_PARENT || i == TESSIK_PATH2_PARENT) {
            ok = append(header, " path%u.parent={ uid=%u gid=%u ino=%lu perm=0%o }", n, uid, gid, st->ino,
                        st->mode & 07777);
            continue;
        }
        ok = append(header, " path%u={ uid=%u gid=%u ino=%lu major=%u minor=%u perm=0%o type=%s", n, uid, gid,
                    st->ino, MAJOR(st->dev), MINOR(st->dev), st->mode & 07777, type_word(st->mode));
        // Device numbers of the node itself make sense only for device files; major and minor
        // above are those of the file system holding it.
        if (ok && (S_ISCHR(st->mode) || S_ISBLK(st->mode)))
            ok = append(header, " dev_major=%u dev_minor=%u", MAJOR(st->rdev), MINOR(st->rdev));
        ok = ok && append(header, " }");
    }
    return ok;
}

constexpr size_t DUMP_SIZE = 8192;

struct dump_state {
    char *buf;
    size_t len;
    bool env_started;
    bool cut;                           // the current list was cut short
};

// Called by tessik_exec_strings for each string, with env telling arguments from environment. It
// returns 0 even when nothing more fits, so the walk goes on and the environment still gets its
// own section.
int dump_string(void *ctx, bool env, int, char *text)
{
    auto *d = static_cast<struct dump_state *>(ctx);
    // The first environment string closes the argument list. Clearing cut gives the environment
    // its own chance to print and to be marked as cut.
    if (env && !d->env_started) {
        d->len += snprintf(d->buf + d->len, DUMP_SIZE - d->len, "} envp[]={ ");
        d->env_started = true;
        d->cut = false;
    }
    if (d->cut)
        return 0;
    // Two quotes and a blank around the text.
    const size_t need = strlen(text) + 3;
    // The 32 spare bytes hold all that can still follow: "... " twice, "} envp[]={ " and "}" take
    // 20 with the terminator making 21. Without them a later snprintf could return more than was
    // left and push len past the buffer.
    if (d->len + need + 32 >= DUMP_SIZE) {
        d->len += snprintf(d->buf + d->len, DUMP_SIZE - d->len, "... ");
        d->cut = true;
        return 0;
    }
    d->len += snprintf(d->buf + d->len, DUMP_SIZE - d->len, "\"%s\" ", text);
    return 0;
}

} // namespace

// The exec's arguments and environment as the record shows them, or none.
extern "C" char *tessik_print_bprm(struct tovra_binprm *bprm)
{
    char *buf = static_cast<char *>(kzalloc(DUMP_SIZE, GFP_NOFS));
    if (!buf)
        return nullptr;
    struct dump_state d = {buf, 0, false, false};
    d.len = snprintf(buf, DUMP_SIZE, "argv[]={ ");
    // dump_string itself never fails, so an error comes from the walk; the partly filled buffer is
    // then replaced by a fixed placeholder.
    if (tessik_exec_strings(bprm, dump_string, &d)) {
        strlcpy(buf, "argv[]={ ... } envp[]= { ... }", DUMP_SIZE);
        return buf;
    }
    // With no environment strings dump_string never opened that section, so it is opened here to
    // keep the record's shape the same.
    if (!d.env_started)
        d.len += snprintf(buf + d.len, DUMP_SIZE - d.len, "} envp[]={ ");
    snprintf(buf + d.len, DUMP_SIZE - d.len, "}");
    return buf;
}

namespace {

// The exec part: the program's name, the counts and the strings.
bool print_exec(struct tovra_binprm *bprm, char *header)
{
    // Each step runs only if the one before gave a result, and both strings are freed whatever
    // happened.
    char *program = bprm->file ? tessik_realpath_from_path(&bprm->file->f_path) : nullptr;
    char *dump = program ? tessik_print_bprm(bprm) : nullptr;
    const bool ok = dump && append(header, " exec={ realpath=\"%s\" argc=%d envc=%d %s }", program, bprm->argc,
                                   bprm->envc, dump);
    kfree(dump);
    kfree(program);
    return ok;
}

} // namespace

extern "C" {

// The whole record text: header with the objects and the exec, domain
// name, operation line; or none.
static char *tessik_init_log(const struct tessik_request_info *r, const char *line)
{
    char *header = static_cast<char *>(kzalloc(HEADER_SIZE, GFP_NOFS));
    if (!header)
        return nullptr;
    char *buf = nullptr;
    bool ok = print_header(r, header);
    if (ok && r->obj)
        ok = print_objects(r->obj, header);
    if (ok && r->bprm)
        ok = print_exec(r->bprm, header);
    // Comes after the exec part; tessik_add_entry finds it again by its " symlink.target=" text.
    if (ok && r->obj && r->obj->symlink_target)
        ok = append(header, " symlink.target=\"%s\"", r->obj->symlink_target->name);
    if (ok) {
        const char *domain = r->domain->domainname->name;
        // Two newlines and the terminator need 3 bytes of the extra 10.
        const size_t len = round2(strlen(header) + strlen(domain) + strlen(line) + 10);
        buf = static_cast<char *>(kzalloc(len, GFP_NOFS));
        if (buf)
            snprintf(buf, len, "%s\n%s\n%s", header, domain, line);
    }
    kfree(header);
    return buf;
}

} // extern "C"

namespace {

// Decides whether a record is wanted, in order: policy loaded, queue not full, the matched ACL's
// own grant_log choice, then the profile's setting.
bool tessik_get_audit(const struct tessik_request_info *r)
{
    if (!smp_load_acquire(&tessik_policy_loaded))
        return false;
    const struct tessik_profile *p = tessik_profile(r->domain->ns, r->profile);
    // A full queue ends here before any text is built; write_log_line makes the binding check
    // under the lock.
    if (READ_ONCE(tessik_log_count) >= p->pref[TESSIK_PREF_MAX_AUDIT_LOG])
        return false;
    if (r->granted && r->matched_acl) {
        const u8 choice = tessik_condition_grant_log(r->matched_acl->cond);
        if (choice != TESSIK_GRANTLOG_AUTO)
            return choice == TESSIK_GRANTLOG_YES;
    }
    // Falls back from the operation to its category and then to the profile's default. Categories
    // lie in the same array behind the operations, hence the TESSIK_MAX_MAC_INDEX offset.
    u8 config = p->config[r->type];
    if (config == TESSIK_CONFIG_USE_DEFAULT)
        config = p->config[TESSIK_MAX_MAC_INDEX + tessik_index2category[r->type]];
    if (config == TESSIK_CONFIG_USE_DEFAULT)
        config = p->default_config;
    return config & (r->granted ? TESSIK_CONFIG_WANT_GRANT_LOG : TESSIK_CONFIG_WANT_REJECT_LOG);
}

// The record of a formatted operation line, when the profile wants one.
void write_log_line(struct tessik_request_info *r, const char *line)
{
    if (!line)
        return;
    const unsigned int max = tessik_profile(r->domain->ns, r->profile)->pref[TESSIK_PREF_MAX_AUDIT_LOG];
    // Both allocations are made before the spinlock is taken, as they may sleep.
    char *text = tessik_init_log(r, line);
    auto *entry = static_cast<struct tessik_log *>(kzalloc(sizeof(struct tessik_log), GFP_NOFS));
    if (!text || !entry) {
        kfree(text);
        kfree(entry);
        return;
    }
    entry->log = text;
    // Charged as allocated, not as used: on a 64-bit build a 300-byte text counts 512 and the
    // entry 32, together 544.
    entry->size = round2(strlen(text) + 1) + round2(sizeof(*entry));
    const unsigned int quota = tessik_memory_quota[TESSIK_MEMORY_AUDIT];
    bool queued = false;
    spin_lock(&tessik_log_lock);
    // The count is checked again here: records built at once must not
    // pass the limit together.
    if (tessik_log_count < max && (!quota || tessik_memory_used[TESSIK_MEMORY_AUDIT] + entry->size < quota)) {
        tessik_memory_used[TESSIK_MEMORY_AUDIT] += entry->size;
        list_add_tail(&entry->list, &tessik_log_list);
        tessik_log_count++;
        queued = true;
    }
    spin_unlock(&tessik_log_lock);
    if (!queued) {
        kfree(text);
        kfree(entry);
        return;
    }
    // After the unlock, so a woken reader does not run straight into the held lock.
    wake_up(&tessik_log_wait);
}

// The supervisor's answer to a rejected request: 0, 1 (ask again) or -EPERM.
int ask_supervisor(struct tessik_request_info *r, const char *line)
{
    struct tessik_query entry{};
    entry.domain = r->domain;
    entry.query = tessik_init_log(r, line);
    // Without a text there is nothing to ask, and the request stays denied.
    if (!entry.query)
        return -EPERM;
    entry.query_len = strlen(entry.query) + 1;
    const unsigned int charge = round2(entry.query_len);
    int error = -EPERM;
    spin_lock(&tessik_query_list_lock);
    const unsigned int quota = tessik_memory_quota[TESSIK_MEMORY_QUERY];
    // A quota of 0 means no limit. Otherwise the sum must stay below it: 960 used plus a charge of
    // 64 against a quota of 1024 is refused.
    if (quota && tessik_memory_used[TESSIK_MEMORY_QUERY] + charge >= quota) {
        spin_unlock(&tessik_query_list_lock);
        kfree(entry.query);
        return -EPERM;
    }
    tessik_memory_used[TESSIK_MEMORY_QUERY] += charge;
    entry.serial = tessik_query_serial++;
    entry.retry = r->retry;
    list_add_tail(&entry.list, &tessik_query_list);
    spin_unlock(&tessik_query_list_lock);

    // True once an answer has come or nobody is left to give one.
    auto settled = [&entry] { return READ_ONCE(entry.answer) || !atomic_read(&tessik_query_observers); };
    for (;;) {
        spin_lock(&tessik_query_list_lock);
        // Ten rounds without a write of an answer line end the wait. The lock is needed because
        // tessik_write_answer resets the timer from another thread.
        const bool expired = entry.timer >= QUERY_ROUNDS;
        spin_unlock(&tessik_query_list_lock);
        if (expired)
            break;
        // Repeated each round, so a supervisor that starts polling late is still told.
        wake_up_all(&tessik_query_wait);
        if (settled())
            break;
        // Answers are looked at when the second ends; only the last
        // observer's close wakes the wait early.
        if (wait_event_interruptible_timeout(tessik_answer_wait, settled(), HZ))
            break;
        spin_lock(&tessik_query_list_lock);
        // Reached only when a full second passed without a verdict; a signal or a settled question
        // has left the loop above.
        entry.timer++;
        spin_unlock(&tessik_query_list_lock);
    }
    spin_lock(&tessik_query_list_lock);
    // An answered question was already unlinked with list_del_init and looks empty here. Taking
    // the lock also waits out a reader still using this stack variable.
    if (!list_empty(&entry.list))
        list_del(&entry.list);
    // The same charge as added above, given back on each way out of the loop.
    tessik_memory_used[TESSIK_MEMORY_QUERY] -= charge;
    const u8 answer = entry.answer;
    spin_unlock(&tessik_query_list_lock);
    kfree(entry.query);
    // Everything else, including no answer, expiry, a signal or an unknown number, keeps -EPERM.
    if (answer == ANSWER_ALLOW) {
        error = 0;
    } else if (answer == ANSWER_RETRY) {
        r->retry++;
        error = 1;
    }
    return error;
}

} // namespace

extern "C" {

// Clears the request first, so callers must set their objects, exec and other fields after this
// call. Without a domain the current one is used; the returned mode is also left in the request.
int tessik_init_request_info(struct tessik_request_info *r, struct tessik_domain_info *domain, u8 index)
{
    *r = {};
    if (!domain)
        domain = tessik_current_domain();
    r->domain = domain;
    r->profile = domain->profile;
    r->type = index;
    r->mode = tessik_get_mode(domain->ns, r->profile, index);
    return r->mode;
}

void tessik_write_log2(struct tessik_request_info *r, int len, const char *fmt, va_list args)
{
    // Also catches a failed length computation, where a negative result plus 1 is at most 0.
    if (len <= 0 || !tessik_get_audit(r))
        return;
    char *line = static_cast<char *>(kmalloc(len, GFP_NOFS));
    if (!line)
        return;
    vsnprintf(line, len, fmt, args);
    write_log_line(r, line);
    kfree(line);
}

void tessik_write_log(struct tessik_request_info *r, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    // A first pass with no buffer measures the text, and 1 is added for the terminator.
    const int len = vsnprintf(nullptr, 0, fmt, args) + 1;
    va_end(args);
    // The first pass used up the argument list, so it must be started anew.
    va_start(args, fmt);
    tessik_write_log2(r, len, fmt, args);
    va_end(args);
}

// Logs the verdict, then maps it to 0, -EPERM or, from a supervisor, 1 for asking again. Learning
// and permissive modes return 0 even for a rejected request.
int tessik_supervisor(struct tessik_request_info *r, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    char *line = kvasprintf(GFP_NOFS, fmt, args);
    va_end(args);
    if (line) {
        va_start(args, fmt);
        tessik_write_log2(r, strlen(line) + 1, fmt, args);
        va_end(args);
    }
    int error = 0;
    if (r->granted || r->mode == TESSIK_CONFIG_DISABLED)
        goto out;
    switch (r->mode) {
    case TESSIK_CONFIG_LEARNING:
        tessik_update_stat(TESSIK_STAT_POLICY_LEARNING);
        // A first check without the mutex, so that a full domain costs neither a record nor the
        // lock.
        if (line && tessik_domain_quota_is_ok(r)) {
            char *record = tessik_init_log(r, line);
            // Counted again and added under one lock: learners at once would
            // each find the room for one more entry.
            if (record && !mutex_lock_interruptible(&tessik_learning_lock)) {
                if (tessik_domain_quota_is_ok(r)) {
                    tessik_learn_pause.reached();
                    tessik_add_entry(r->domain, record);
                }
                mutex_unlock(&tessik_learning_lock);
            }
            kfree(record);
        }
        break;
    case TESSIK_CONFIG_PERMISSIVE:
        tessik_update_stat(TESSIK_STAT_POLICY_PERMISSIVE);
        break;
    // Any remaining mode counts as enforcing. If the line could not be allocated, the request is
    // denied without a question.
    default:
        tessik_update_stat(TESSIK_STAT_POLICY_ENFORCING);
        error = -EPERM;
        if (line && atomic_read(&tessik_query_observers))
            error = ask_supervisor(r, line);
        break;
    }
out:
    kfree(line);
    return error;
}

bool tessik_domain_quota_is_ok(struct tessik_request_info *r)
{
    if (r->mode != TESSIK_CONFIG_LEARNING)
        return false;
    struct tessik_domain_info *domain = r->domain;
    unsigned int count = 0;
    struct tessik_acl_info *ptr;
    // Recounted from the list on each call; no running total is kept.
    list_for_each_entry_rcu(ptr, &domain->acl_info_list, list) {
        if (ptr->is_deleted)
            continue;
        // An entry weighs as many as the bits set in its permission mask, so a mask with three
        // bits counts 3. Manual task entries do not count.
        if (ptr->type != TESSIK_TYPE_MANUAL_TASK_ACL)
            count += hweight16(tessik_acl_perm(ptr));
    }
    if (count < tessik_profile(domain->ns, r->profile)->pref[TESSIK_PREF_MAX_LEARNING_ENTRY])
        return true;
    if (tessik_set_flag_once(&domain->flags[TESSIK_DIF_QUOTA_WARNED])) {
        const bool granted = r->granted;
        // Cleared for the one call, so the record says granted=no and tessik_get_audit tests the
        // reject-log setting; the caller's value is restored after it.
        r->granted = false;
        tessik_write_log(r, "%s", "quota_exceeded\n");
        r->granted = granted;
        pr_warn("WARNING: Domain '%s' has too many ACLs to hold. Stopped learning mode.\n",
                domain->domainname->name);
    }
    return false;
}

} // extern "C"

namespace {

// Appends the header's item at item (none: nothing), cut at the first
// blank or control character after its first byte, with fmt.
void learn_item(char *line, size_t size, const char *item, const char *fmt)
{
    if (!item)
        return;
    const char *end = item + 1;
    // Starts after the first byte because the symlink item begins with a blank of its own.
    while (*end > ' ' && *end != 127)
        end++;
    const size_t used = strlen(line);
    snprintf(line + used, size - used, fmt, static_cast<int>(end - item), item);
}

} // namespace

extern "C" {

// Turns a record from tessik_init_log into a policy line for the domain. It changes the header
// only for a while and does not keep it, so the caller still frees it.
void tessik_add_entry(struct tessik_domain_info *domain, char *header)
{
    char *cp = strchr(header, '\n');
    // The operation is the record's third line, after the second newline.
    if (!cp || !(cp = strchr(cp + 1, '\n')))
        return;
    const char *op = cp + 1;
    const size_t header_len = strchr(header, '\n') - header;
    // A file line gains at most three items, none longer than the header. The formats add 6 bytes
    // for " exec." and 14 for " exec.argv[0]=", with the terminator 21 of the 32.
    const size_t size = strlen(op) + (*op == 'f' ? 3 * header_len + 32 : 1);
    char *line = static_cast<char *>(kzalloc(size, GFP_NOFS));
    if (!line)
        return;
    strlcpy(line, op, size);
    if (*op == 'f') {
        // A file line keeps the program, its first argument and a symlink
        // target of the header as conditions.
        header[header_len] = '\0';
        // Conditions must stand on the operation's own line, so its newline goes before they are
        // appended.
        if (char *nl = strchr(line, '\n'))
            *nl = '\0';
        // Found by their sections' own words: the strings inside are
        // encoded and hold no blank.
        const char *exec = strstr(header, " exec={ realpath=");
        learn_item(line, size, exec ? exec + strlen(" exec={ ") : nullptr, " exec.%.*s");
        // The quote in the search text makes an empty or cut-off argument list give no condition.
        const char *argv = strstr(header, "argv[]={ \"");
        learn_item(line, size, argv ? argv + strlen("argv[]={ ") : nullptr, " exec.argv[0]=%.*s");
        learn_item(line, size, strstr(header, " symlink.target="), "%.*s");
        header[header_len] = '\n';
    }
    tessik_normalize_line(reinterpret_cast<unsigned char *>(line));
    // Zero means the policy took the line, and only then is the update counted.
    if (!tessik_write_domain2(domain->ns, &domain->acl_info_list, line, false))
        tessik_update_stat(TESSIK_STAT_POLICY_UPDATES);
    kfree(line);
}

void tessik_read_log(struct tessik_io_buffer *head)
{
    struct tessik_text &t = head->read;
    // Text not yet read to its end stays in place; the next record is fetched only after that.
    if (head->read_pos < t.len)
        return;
    struct tessik_log *entry = nullptr;
    spin_lock(&tessik_log_lock);
    if (!list_empty(&tessik_log_list)) {
        entry = list_first_entry(&tessik_log_list, struct tessik_log, list);
        // Once unlinked the entry belongs to this reader alone, so the rest runs without the lock.
        list_del(&entry->list);
        tessik_log_count--;
        tessik_memory_used[TESSIK_MEMORY_AUDIT] -= entry->size;
    }
    spin_unlock(&tessik_log_lock);
    kfree(t.buf);
    t = {};
    head->read_pos = 0;
    if (!entry)
        return;
    // The record's text becomes the reader's, with its terminator.
    t.buf = entry->log;
    t.len = strlen(entry->log) + 1;
    t.size = t.len;
    // Frees only the entry; its text now lives in the reader's buffer.
    kfree(entry);
}

bool tessik_poll_log(void)
{
    return READ_ONCE(tessik_log_count);
}

void tessik_read_query(struct tessik_io_buffer *head)
{
    struct tessik_text &t = head->read;
    if (head->read_pos < t.len)
        return;
    kfree(t.buf);
    t = {};
    head->read_pos = 0;
    // Finds the question at the reader's position; the caller must hold the list lock.
    auto at_index = [head]() -> struct tessik_query * {
        unsigned int pos = 0;
        struct tessik_query *ptr;
        list_for_each_entry(ptr, &tessik_query_list, list)
            if (pos++ == head->query_index)
                return ptr;
        return nullptr;
    };
    spin_lock(&tessik_query_list_lock);
    const struct tessik_query *ptr = at_index();
    const size_t len = ptr ? ptr->query_len : 0;
    // Past the last question the position returns to 0 and this read gives nothing, so the next
    // one starts over.
    if (!ptr)
        head->query_index = 0;
    spin_unlock(&tessik_query_list_lock);
    if (!len)
        return;
    // Allocated between two locked sections because it may sleep. The 32 extra bytes cover the
    // prefix: Q, up to 10 digits, a dash, up to 5 digits and a newline make 18.
    char *buf = static_cast<char *>(kzalloc(len + 32, GFP_NOFS));
    if (!buf)
        return;
    spin_lock(&tessik_query_list_lock);
    ptr = at_index();
    // The question may have gone meanwhile: then this read gives nothing.
    if (ptr && ptr->query_len == len) {
        snprintf(buf, len + 32, "Q%u-%hu\n%s", ptr->serial, static_cast<unsigned short>(ptr->retry),
                 ptr->query);
        // Advances only after a question was really copied, so a failed read skips none.
        head->query_index++;
    } else {
        buf[0] = '\0';
    }
    spin_unlock(&tessik_query_list_lock);
    if (!buf[0]) {
        kfree(buf);
        return;
    }
    t.buf = buf;
    t.len = strlen(buf) + 1;
    t.size = len + 32;
}

bool tessik_poll_query(void)
{
    spin_lock(&tessik_query_list_lock);
    const bool ready = !list_empty(&tessik_query_list);
    spin_unlock(&tessik_query_list_lock);
    return ready;
}

struct tessik_domain_info *tessik_query_domain(unsigned int serial)
{
    struct tessik_domain_info *domain = nullptr;
    spin_lock(&tessik_query_list_lock);
    struct tessik_query *ptr;
    list_for_each_entry(ptr, &tessik_query_list, list) {
        if (ptr->serial == serial) {
            domain = ptr->domain;
            break;
        }
    }
    spin_unlock(&tessik_query_list_lock);
    return domain;
}

// Takes "A<serial>=<answer>". A serial that matches no listed question still returns 0, as the
// question may have ended meanwhile.
int tessik_write_answer(char *line)
{
    spin_lock(&tessik_query_list_lock);
    struct tessik_query *ptr;
    // Any write, even one refused below, shows that the supervisor is alive and restarts the wait
    // of all questions.
    list_for_each_entry(ptr, &tessik_query_list, list)
        ptr->timer = 0;
    spin_unlock(&tessik_query_list_lock);
    unsigned int serial, answer;
    char tail;
    // A third conversion means trailing text: "A5=1x" gives 3 and is refused.
    if (sscanf(line, "A%u=%u%c", &serial, &answer, &tail) != 2)
        return -EINVAL;
    // An answer past the byte would wrap into "allow" or "none".
    const u8 value = answer > 255 ? ANSWER_DENY : answer;
    spin_lock(&tessik_query_list_lock);
    list_for_each_entry(ptr, &tessik_query_list, list) {
        if (ptr->serial != serial)
            continue;
        WRITE_ONCE(ptr->answer, value);
        // A nonzero answer takes the question off the list at once, so it is not shown again. An
        // answer of 0 leaves it open with a fresh timer.
        if (value)
            list_del_init(&ptr->list);
        break;
    }
    spin_unlock(&tessik_query_list_lock);
    return 0;
}

void tessik_query_observer(bool open)
{
    if (open) {
        atomic_inc(&tessik_query_observers);
        return;
    }
    // The last observer to leave ends all waits, since settled() is now true without an answer.
    if (atomic_dec_and_test(&tessik_query_observers))
        wake_up_all(&tessik_answer_wait);
}

} // extern "C"
