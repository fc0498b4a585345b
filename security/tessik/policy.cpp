// Tessik's policy language: the domain-policy, profile and stat lines,
// their printed form, the activation check and the path access check.
#include "tessik_internal.h"
#include <tovra/errno.h>
#include <tovra/kernel.h>
#include <tovra/kstrtox.h>
#include <tovra/printk.h>
#include <tovra/rculist.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>
#include <tovra/string.h>
#include <tovra/timekeeping.h>

extern "C" {
// Turns policy text into records and back, and answers path checks from those records.
// tessik_parse_policy takes one line, strips its prefixes and calls the writer for that kind of
// policy; the selected domain is kept in the io buffer, so a domain line must precede the lines
// that fill it. Until tessik_check_profile has succeeded, tessik_get_mode reports disabled for
// everything. Path checks run tessik_check_acl with check_path_acl and take the verdict from
// tessik_supervisor.
const char *const tessik_path_keyword[TESSIK_MAX_PATH_OPERATION] = {
    "execute", "read", "write", "append", "unlink", "getattr",
    "rmdir", "truncate", "symlink", "chroot", "unmount",
};
}

namespace {

// The controlled function each path operation falls under.
constexpr u8 path2mac[TESSIK_MAX_PATH_OPERATION] = {
    TESSIK_MAC_FILE_EXECUTE, TESSIK_MAC_FILE_OPEN,     TESSIK_MAC_FILE_OPEN,
    TESSIK_MAC_FILE_OPEN,    TESSIK_MAC_FILE_UNLINK,   TESSIK_MAC_FILE_GETATTR,
    TESSIK_MAC_FILE_RMDIR,   TESSIK_MAC_FILE_TRUNCATE, TESSIK_MAC_FILE_SYMLINK,
    TESSIK_MAC_FILE_CHROOT,  TESSIK_MAC_FILE_UMOUNT,
};

// The index is the mode number: set_mode stores it and print_config looks it up, so the order must
// not change.
const char *const mode_words[TESSIK_CONFIG_MAX_MODE] = {"disabled", "learning", "permissive", "enforcing"};

// Accepts a whole decimal number from 0 to 255; 256, another radix or trailing text is refused and
// leaves *out alone.
bool read_small_number(const char *text, unsigned int *out)
{
    unsigned long v;
    char *cp = const_cast<char *>(text);
    if (tessik_parse_ulong(&v, &cp) != TESSIK_VALUE_TYPE_DECIMAL || *cp || v > 255)
        return false;
    *out = v;
    return true;
}

// Returns the profile, creating it at its first mention. The slot is read again under the lock,
// and if another task filled it first, that profile is used and the spare block freed.
struct tessik_profile *assign_profile(struct tessik_policy_namespace *ns, unsigned int profile)
{
    if (ns->profile_ptr[profile])
        return ns->profile_ptr[profile];
    auto *entry = static_cast<struct tessik_profile *>(kzalloc(sizeof(struct tessik_profile), GFP_NOFS));
    if (!entry || mutex_lock_interruptible(&tessik_policy_lock)) {
        kfree(entry);
        return nullptr;
    }
    struct tessik_profile *ptr = ns->profile_ptr[profile];
    if (!ptr && tessik_memory_ok(entry)) {
        ptr = entry;
        ptr->default_config = TESSIK_CONFIG_WANT_GRANT_LOG | TESSIK_CONFIG_WANT_REJECT_LOG;
        // Each specific setting defers to default_config at first, so one CONFIG line sets the
        // mode for the whole profile.
        memset(ptr->config, TESSIK_CONFIG_USE_DEFAULT, sizeof(ptr->config));
        ptr->pref[TESSIK_PREF_MAX_AUDIT_LOG] = 1024;
        ptr->pref[TESSIK_PREF_MAX_LEARNING_ENTRY] = 2048;
        // Published after the defaults are stored, because the slot is also read without the lock
        // and a reader must not see a half-filled profile.
        smp_store_release(&ns->profile_ptr[profile], ptr);
        entry = nullptr;
    }
    mutex_unlock(&tessik_policy_lock);
    kfree(entry);
    return ptr;
}

// Finds the keyword anywhere in the value: from "{ max_audit_log=16 max_learning_entry=64 }" the
// two calls take 16 and 64. A missing keyword or a number that is not decimal leaves the old
// setting.
void set_pref(const char *value, const char *keyword, unsigned int *out)
{
    const char *cp = strstr(value, keyword);
    if (!cp)
        return;
    cp += strlen(keyword);
    if (*cp++ != '=')
        return;
    unsigned long v;
    char *p = const_cast<char *>(cp);
    if (tessik_parse_ulong(&v, &p) == TESSIK_VALUE_TYPE_DECIMAL)
        *out = v;
}

// Unless the text after the keyword begins with =yes or =no, the bit keeps its value, so a line
// may change one flag and leave the other.
void set_log_bit(const char *value, const char *keyword, u8 bit, u8 *config)
{
    const char *cp = strstr(value, keyword);
    if (!cp)
        return;
    cp += strlen(keyword);
    if (!strncmp(cp, "=yes", 4))
        *config |= bit;
    else if (!strncmp(cp, "=no", 3))
        *config &= ~bit;
}

// Handles CONFIG, CONFIG::category and CONFIG::category::function. A value with none of the known
// words is accepted and changes nothing.
int set_mode(char *name, const char *value, struct tessik_profile *profile)
{
    u8 *slot;
    u8 config;
    if (!strcmp(name, "CONFIG")) {
        slot = &profile->default_config;
    } else if (tessik_str_starts(&name, "CONFIG::")) {
        slot = nullptr;
        for (u8 i = 0; i < TESSIK_CONFIG_ENTRIES && !slot; i++) {
            // Indexes from here on are the categories, which match by name alone, as in
            // CONFIG::file. This branch also keeps tessik_index2category from being read past its
            // end.
            if (i >= TESSIK_MAX_MAC_INDEX) {
                if (!strcmp(name, tessik_mac_keywords[i]))
                    slot = &profile->config[i];
                continue;
            }
            const char *category = tessik_mac_keywords[TESSIK_MAX_MAC_INDEX + tessik_index2category[i]];
            const size_t len = strlen(category);
            // A function needs its own category in front: CONFIG::file::open is found,
            // CONFIG::open and CONFIG::network::open are not.
            if (!strncmp(name, category, len) && name[len] == ':' && name[len + 1] == ':' &&
                !strcmp(name + len + 2, tessik_mac_keywords[i]))
                slot = &profile->config[i];
        }
        if (!slot)
            return -EINVAL;
    } else {
        return -EINVAL;
    }
    // Changes are gathered in a local byte and stored once, so a check running meanwhile does not
    // act on a half-made setting.
    config = *slot;
    if (strstr(value, "use_default")) {
        // The default byte has no level below it.
        if (slot != &profile->default_config)
            *slot = TESSIK_CONFIG_USE_DEFAULT;
        return 0;
    }
    // Replaces the mode bits and keeps the log flags. If the value holds several mode words, the
    // one latest in mode_words wins: learning together with enforcing gives 3.
    for (u8 mode = 0; mode < TESSIK_CONFIG_MAX_MODE; mode++)
        if (strstr(value, mode_words[mode]))
            config = (config & ~7) | mode;
    // A byte that still says use default is left whole, since changing one log bit would turn it
    // into a setting of its own.
    if (config != TESSIK_CONFIG_USE_DEFAULT) {
        set_log_bit(value, "grant_log", TESSIK_CONFIG_WANT_GRANT_LOG, &config);
        set_log_bit(value, "reject_log", TESSIK_CONFIG_WANT_REJECT_LOG, &config);
    }
    *slot = config;
    return 0;
}

void print_config(struct tessik_text *t, u8 config)
{
    t->printf("={ mode=%s grant_log=%s reject_log=%s }\n", mode_words[config & 3],
              config & TESSIK_CONFIG_WANT_GRANT_LOG ? "yes" : "no",
              config & TESSIK_CONFIG_WANT_REJECT_LOG ? "yes" : "no");
}

bool check_path_acl(struct tessik_request_info *r, const struct tessik_acl_info *ptr)
{
    const auto *acl = container_of(ptr, struct tessik_path_acl, head);
    // perm has one bit for each path operation; write is operation 2, so its bit is 4.
    if (!(acl->perm & (1 << r->path.operation)))
        return false;
    // Kept in the request, so that the matching name is still known after the walk.
    r->path.matched_path = tessik_compare_name_union(r->path.filename, &acl->name);
    return r->path.matched_path;
}

} // namespace

// Appends text and enlarges the buffer until it fits. Once failed is set, later calls add nothing,
// so the text is incomplete and must not be used as a full listing.
void tessik_text::printf(const char *fmt, ...)
{
    if (failed)
        return;
    for (;;) {
        va_list args;
        // Restarted on each attempt, because vsnprintf uses up the argument list.
        va_start(args, fmt);
        // At the first call room is 0 and buf null, so vsnprintf merely measures and the buffer
        // then starts at 4096 bytes.
        const size_t room = size - len;
        const int n = vsnprintf(buf ? buf + len : nullptr, room, fmt, args);
        va_end(args);
        // n leaves out the NUL, so it must be strictly below room: 6 characters with 6 bytes left
        // do not fit.
        if (n >= 0 && static_cast<size_t>(n) < room) {
            len += n;
            return;
        }
        // Twelve doublings of 4096 give exactly 16 MiB, which is still allowed; the next one is
        // refused.
        const size_t want = size ? size * 2 : 4096;
        // The limit before the reallocation: one that succeeded has freed
        // the old buffer.
        if (want > (16U << 20)) {
            failed = true;
            return;
        }
        // Held in a separate pointer because a failed krealloc returns null and leaves the old
        // block allocated, and buf must go on pointing to it.
        char *nbuf = static_cast<char *>(krealloc(buf, want, GFP_KERNEL));
        if (!nbuf) {
            failed = true;
            return;
        }
        buf = nbuf;
        size = want;
    }
}

extern "C" {

// A matching tessik_str_starts moves param.data past the keyword, so the writer called sees its
// arguments alone. The record goes onto the given list, which the caller chooses apart from the
// namespace.
int tessik_write_domain2(struct tessik_policy_namespace *ns, struct list_head *list, char *data,
                         bool is_delete)
{
    struct tessik_acl_param param = {data, list, ns, is_delete};
    if (tessik_str_starts(&param.data, "file "))
        return tessik_write_file(&param);
    if (tessik_str_starts(&param.data, "network inet "))
        return tessik_write_inet_network(&param);
    if (tessik_str_starts(&param.data, "network unix "))
        return tessik_write_unix_network(&param);
    if (tessik_str_starts(&param.data, "misc "))
        return tessik_write_misc(&param);
    if (tessik_str_starts(&param.data, "task "))
        return tessik_write_task(&param);
    return -EINVAL;
}

int tessik_write_profile(struct tessik_policy_namespace *ns, char *data)
{
    if (tessik_str_starts(&data, "PROFILE_VERSION=")) {
        unsigned long v;
        if (tessik_parse_ulong(&v, &data) != TESSIK_VALUE_TYPE_DECIMAL || *data)
            return -EINVAL;
        ns->profile_version = v;
        return 0;
    }
    // The first dash ends the number and the first equals sign ends the key:
    // "3-CONFIG::file::open={ mode=enforcing }" splits into 3, CONFIG::file::open and the rest.
    // The line is cut in place, so the buffer must be writable.
    char *dash = strchr(data, '-');
    if (!dash)
        return -EINVAL;
    *dash = '\0';
    unsigned int number;
    if (!read_small_number(data, &number))
        return -EINVAL;
    data = dash + 1;
    // The profile is made before the key is looked at: "N-" alone defines it.
    struct tessik_profile *profile = assign_profile(ns, number);
    if (!profile)
        return -EINVAL;
    char *eq = strchr(data, '=');
    if (!eq)
        return -EINVAL;
    *eq++ = '\0';
    if (!strcmp(data, "COMMENT")) {
        static DEFINE_SPINLOCK(tessik_profile_comment_lock);
        // Looked up before the spinlock is taken, because tessik_get_name may sleep on its mutex
        // and in the allocator.
        const struct tessik_path_info *name = tessik_get_name(eq);
        if (!name)
            return -ENOMEM;
        spin_lock(&tessik_profile_comment_lock);
        // The profile takes over the new name's reference. The old one is dropped after the swap,
        // when the profile no longer points to it.
        const struct tessik_path_info *old = profile->comment;
        profile->comment = name;
        spin_unlock(&tessik_profile_comment_lock);
        tessik_put_name(old);
        return 0;
    }
    if (!strcmp(data, "PREFERENCE")) {
        set_pref(eq, "max_audit_log", &profile->pref[TESSIK_PREF_MAX_AUDIT_LOG]);
        set_pref(eq, "max_learning_entry", &profile->pref[TESSIK_PREF_MAX_LEARNING_ENTRY]);
        return 0;
    }
    return set_mode(data, eq, profile);
}

// Sets memory quotas. Lines it does not recognise and numbers it cannot read still return 0 and
// change nothing.
int tessik_write_stat(char *data)
{
    static const char *const names[TESSIK_MAX_MEMORY_STAT] = {"policy:", "audit log:", "query message:"};
    if (!tessik_str_starts(&data, "Memory used by "))
        return 0;
    for (u8 i = 0; i < TESSIK_MAX_MEMORY_STAT; i++) {
        if (!tessik_str_starts(&data, names[i]))
            continue;
        // The printed label is padded with spaces, so a variable number of them may stand before
        // the value.
        while (*data == ' ')
            data++;
        // The quota reads back in decimal, so it is written in decimal: no
        // radix prefix, nothing after the number (a line copied from the
        // read side, which carries the use first, must not set the use as
        // the quota), nothing beyond the counter's range.
        unsigned int v;
        if (!kstrtouint(data, 10, &v))
            tessik_memory_quota[i] = v;
        break;
    }
    return 0;
}

// Handles one line for the interface given by head->type. The line is cut in place, and the
// selected domain carries over from one call to the next.
int tessik_parse_policy(struct tessik_io_buffer *head, char *line)
{
    const int type = head->type;
    struct tessik_domain_info **selected = &head->selected;
    struct tessik_policy_namespace *ns = &tessik_kernel_namespace;
    const bool is_delete = tessik_str_starts(&line, "delete ");
    // Profile and exception lines may begin with a namespace, which is created if it is new;
    // without one they go to the kernel namespace. Domain lines also begin with '<', but there the
    // whole line is the name, so they are kept out.
    if ((type == TESSIK_PROFILE || type == TESSIK_EXCEPTIONPOLICY) && *line == '<') {
        char *cp = strchr(line, ' ');
        if (!cp)
            return -ENOENT;
        *cp = '\0';
        ns = tessik_assign_namespace(line);
        if (!ns)
            return -ENOENT;
        line = cp + 1;
    }
    switch (type) {
    case TESSIK_PROFILE:
        return tessik_write_profile(ns, line);
    case TESSIK_STAT:
        return tessik_write_stat(line);
    case TESSIK_EXCEPTIONPOLICY:
        return tessik_write_exception(ns, line, is_delete);
    case TESSIK_MANAGER:
        return tessik_write_manager(line, is_delete);
    case TESSIK_DOMAINPOLICY:
        break;
    default:
        return -EINVAL;
    }
    // "select" just looks a domain up, while a bare domain line creates a missing one.
    const bool select_only = tessik_str_starts(&line, "select ");
    if (select_only)
        tessik_str_starts(&line, "domain=");
    if (*line == '<') {
        struct tessik_domain_info *domain = nullptr;
        // The selection is cleared even if the delete fails, so the lines that follow get -EINVAL
        // instead of landing in the domain meant to go.
        if (is_delete) {
            *selected = nullptr;
            if (mutex_lock_interruptible(&tessik_policy_lock))
                return -EINTR;
            domain = tessik_find_domain(line);
            int error = -ENOENT;
            // The kernel domain cannot be deleted, since tessik_current_domain falls back to it.
            // Others are marked, not unlinked, as tasks may still be running in them.
            if (domain && domain != &tessik_kernel_domain) {
                domain->is_deleted = true;
                error = 0;
            }
            mutex_unlock(&tessik_policy_lock);
            return error;
        }
        domain = select_only ? tessik_find_domain(line) : tessik_assign_domain(line, false);
        *selected = domain;
        return domain ? 0 : -ENOENT;
    }
    // The remaining lines change the selected domain, so without one they are invalid.
    struct tessik_domain_info *domain = *selected;
    if (!domain)
        return -EINVAL;
    unsigned int n;
    if (tessik_str_starts(&line, "use_profile ")) {
        if (!read_small_number(line, &n))
            return -EINVAL;
        // Before the policy is loaded the profile may still be defined by a later line. Afterwards
        // an undefined number is ignored, though the line still returns 0.
        if (!tessik_policy_loaded || domain->ns->profile_ptr[n])
            domain->profile = n;
        return 0;
    }
    if (tessik_str_starts(&line, "use_group ")) {
        if (!read_small_number(line, &n))
            return -EINVAL;
        // Deleting a group line has no effect; the domain keeps its group.
        if (!is_delete)
            domain->group = n;
        return 0;
    }
    if (!strcmp(line, "quota_exceeded")) {
        // The plain line sets the flag and its delete form clears it, so printed flags can be
        // loaded again.
        domain->flags[TESSIK_DIF_QUOTA_WARNED] = !is_delete;
        return 0;
    }
    if (!strcmp(line, "transition_failed")) {
        domain->flags[TESSIK_DIF_TRANSITION_FAILED] = !is_delete;
        return 0;
    }
    return tessik_write_domain2(domain->ns, &domain->acl_info_list, line, is_delete);
}

int tessik_check_profile(void)
{
    int error = 0;
    // Keeps domains and namespaces from being added during the check.
    if (mutex_lock_interruptible(&tessik_policy_lock))
        return -EINTR;
    struct tessik_domain_info *domain;
    list_for_each_entry_rcu(domain, &tessik_domain_list, list) {
        const struct tessik_policy_namespace *ns = domain->ns;
        if (ns->profile_version != TESSIK_PROFILE_VERSION) {
            pr_err("Profile version %u is not supported.\n", ns->profile_version);
            error = -EINVAL;
        } else if (!ns->profile_ptr[domain->profile]) {
            pr_err("Profile %u (used by '%s') is not defined.\n", domain->profile, domain->domainname->name);
            error = -EINVAL;
        } else {
            continue;
        }
        // The policy stays unloaded and the loader may try again: a bad
        // policy must not stop the machine.
        pr_err("Userland tools for TESSIK 2.5 must be installed and policy must be initialized.\n");
        // One bad domain is enough to refuse, so the rest are not reported.
        break;
    }
    if (!error) {
        pr_info("TESSIK: 2.5.0\n");
        // From here tessik_get_mode consults the profiles. The release store keeps the policy
        // written so far from becoming visible later than the flag.
        smp_store_release(&tessik_policy_loaded, true);
    }
    mutex_unlock(&tessik_policy_lock);
    return error;
}

int tessik_path_permission(struct tessik_domain_info *domain, u8 operation,
                           const struct tessik_path_info *filename, struct tessik_obj_info *obj)
{
    struct tessik_request_info r;
    if (tessik_init_request_info(&r, domain, path2mac[operation]) == TESSIK_CONFIG_DISABLED)
        return 0;
    r.obj = obj;
    r.param_type = TESSIK_TYPE_PATH_ACL;
    r.path.filename = filename;
    r.path.operation = operation;
    int error;
    do {
        tessik_check_acl(&r, check_path_acl);
        error = tessik_supervisor(&r, "file %s %s\n", tessik_path_keyword[operation], filename->name);
    } while (error == 1);
    // Outside enforcing mode the supervisor has still been told of the request, but its answer
    // does not block the operation.
    return r.mode == TESSIK_CONFIG_ENFORCING ? error : 0;
}

// The caller prepares r with its domain and mode. The records are walked even in disabled mode, so
// matched_acl is available to the caller. There is no loop here, so a supervisor answer of 1
// reaches the caller, who has to start again.
int tessik_execute_permission(struct tessik_request_info *r, const struct tessik_path_info *filename)
{
    r->param_type = TESSIK_TYPE_PATH_ACL;
    r->path.filename = filename;
    r->path.operation = TESSIK_TYPE_EXECUTE;
    tessik_check_acl(r, check_path_acl);
    return r->mode == TESSIK_CONFIG_DISABLED
               ? 0
               : tessik_supervisor(r, "file %s %s\n", tessik_path_keyword[TESSIK_TYPE_EXECUTE], filename->name);
}

// Goes through the control types in ascending order and returns the first that matches both domain
// and program, or TESSIK_MAX_TRANSITION_TYPE if none does. An earlier type therefore beats a later
// one, wherever the records stand in the list.
u8 tessik_transition_type(const struct tessik_policy_namespace *ns, const struct tessik_path_info *domainname,
                          const struct tessik_path_info *program)
{
    // The last word of the domain name: "/bin/sh" for "<kernel> /sbin/init /bin/sh", or the whole
    // name if it has no space.
    const char *last_name = strrchr(domainname->name, ' ');
    last_name = last_name ? last_name + 1 : domainname->name;
    u8 type = TESSIK_TRANSITION_CONTROL_NO_RESET;
    while (type < TESSIK_MAX_TRANSITION_TYPE) {
        bool matched = false;
        const struct tessik_acl_head *head;
        list_for_each_entry_rcu(head, &ns->policy_list[TESSIK_ID_TRANSITION_CONTROL], list) {
            const auto *ptr = container_of(head, struct tessik_transition_control, head);
            if (head->is_deleted || ptr->type != type)
                continue;
            // A full domain name is compared by address, which works because names are shared;
            // domainname must therefore come from tessik_get_name. A control without a domain
            // matches them all.
            if (ptr->domainname && (ptr->is_last_name ? strcmp(ptr->domainname->name, last_name) != 0
                                                      : ptr->domainname != domainname))
                continue;
            // Compared by hash and text, so program need not come from the name table.
            if (ptr->program && (ptr->program->hash != program->hash || strcmp(ptr->program->name, program->name)))
                continue;
            matched = true;
            break;
        }
        if (!matched) {
            type++;
            continue;
        }
        // A "no_" control of reset or initialize only rules out its pair.
        if (type == TESSIK_TRANSITION_CONTROL_NO_RESET || type == TESSIK_TRANSITION_CONTROL_NO_INITIALIZE) {
            // Adding 2 steps over the positive type that comes next, so a matching no_reset
            // control moves the search straight to no_initialize.
            type += 2;
            continue;
        }
        return type;
    }
    return TESSIK_MAX_TRANSITION_TYPE;
}

// Writes the name first and the settings after it, the order tessik_parse_policy needs to select
// the domain before changing it.
void tessik_print_domain(struct tessik_text *t, const struct tessik_domain_info *domain)
{
    t->printf("%s\nuse_profile %u\nuse_group %u\n", domain->domainname->name, domain->profile,
              domain->group);
    if (domain->flags[TESSIK_DIF_QUOTA_WARNED])
        t->puts("quota_exceeded\n");
    if (domain->flags[TESSIK_DIF_TRANSITION_FAILED])
        t->puts("transition_failed\n");
    t->puts("\n");
    struct tessik_acl_info *ptr;
    list_for_each_entry_rcu(ptr, &domain->acl_info_list, list)
        if (!ptr->is_deleted)
            tessik_print_entry(t, ptr, nullptr, -1);
    t->puts("\n");
}

void tessik_print_domain_policy(struct tessik_text *t)
{
    struct tessik_domain_info *domain;
    list_for_each_entry_rcu(domain, &tessik_domain_list, list)
        if (!domain->is_deleted)
            tessik_print_domain(t, domain);
}

void tessik_print_profile(struct tessik_text *t, const struct tessik_policy_namespace *ns)
{
    // With a single namespace the prefix is left out, and the parser then takes the kernel
    // namespace.
    const char *prefix = tessik_namespace_enabled ? ns->name : "";
    const char *sep = tessik_namespace_enabled ? " " : "";
    t->printf("%s%sPROFILE_VERSION=%u\n", prefix, sep, ns->profile_version);
    for (unsigned int n = 0; n < TESSIK_MAX_PROFILES; n++) {
        // Pairs with the release store in assign_profile, so a profile seen here has its defaults
        // filled in.
        const struct tessik_profile *p = READ_ONCE(ns->profile_ptr[n]);
        if (!p)
            continue;
        t->printf("%s%s%u-COMMENT=%s\n", prefix, sep, n, p->comment ? p->comment->name : "");
        t->printf("%s%s%u-PREFERENCE={ max_audit_log=%u max_learning_entry=%u }\n", prefix, sep, n,
                  p->pref[TESSIK_PREF_MAX_AUDIT_LOG], p->pref[TESSIK_PREF_MAX_LEARNING_ENTRY]);
        t->printf("%s%s%u-CONFIG", prefix, sep, n);
        print_config(t, p->default_config);
        for (u8 i = 0; i < TESSIK_CONFIG_ENTRIES; i++) {
            const u8 config = p->config[i];
            // Settings that defer to a wider level are left out, as a new profile starts with them
            // anyway.
            if (config == TESSIK_CONFIG_USE_DEFAULT)
                continue;
            // Functions are printed with their category, the form set_mode insists on; categories
            // stand alone.
            if (i < TESSIK_MAX_MAC_INDEX)
                t->printf("%s%s%u-CONFIG::%s::%s", prefix, sep, n,
                          tessik_mac_keywords[TESSIK_MAX_MAC_INDEX + tessik_index2category[i]],
                          tessik_mac_keywords[i]);
            else
                t->printf("%s%s%u-CONFIG::%s", prefix, sep, n, tessik_mac_keywords[i]);
            print_config(t, config);
        }
    }
}

void tessik_print_stat(struct tessik_text *t)
{
    static const char *const policy[TESSIK_MAX_POLICY_STAT] = {
        "update:", "violation in learning mode:", "violation in permissive mode:",
        "violation in enforcing mode:"};
    static const char *const memory[TESSIK_MAX_MEMORY_STAT] = {"policy:", "audit log:", "query message:"};
    for (u8 i = 0; i < TESSIK_MAX_POLICY_STAT; i++) {
        t->printf("Policy %-30s %10u", policy[i], tessik_stat_updated[i]);
        // A time of 0 means that the event has not been counted yet, so no date is shown.
        if (tessik_stat_modified[i]) {
            struct tessik_time stamp;
            tessik_convert_time(tessik_stat_modified[i], &stamp);
            t->printf(" (Last: %04u/%02u/%02u %02u:%02u:%02u)", stamp.year, stamp.month, stamp.day,
                      stamp.hour, stamp.min, stamp.sec);
        }
        t->puts("\n");
    }
    unsigned int total = 0;
    for (u8 i = 0; i < TESSIK_MAX_MEMORY_STAT; i++) {
        // Read once, so the line and the total agree even if the counter moves meanwhile.
        const unsigned int used = tessik_memory_used[i];
        total += used;
        t->printf("Memory used by %-22s %10u", memory[i], used);
        if (tessik_memory_quota[i])
            t->printf(" (Quota: %10u)", tessik_memory_quota[i]);
        t->puts("\n");
    }
    t->printf("Total memory used:                    %10u\n", total);
}

} // extern "C"
