// Tessik's ACL lines and groups: the operand unions (names, numbers,
// addresses), the path, number and address groups of the exception policy,
// every ACL kind's parser, comparison and printed form.
#include "tessik_internal.h"
#include <tovra/errno.h>
#include <tovra/inet.h>
#include <tovra/kernel.h>
#include <tovra/rculist.h>
#include <tovra/slab.h>
#include <tovra/string.h>

extern "C" {
// Turns policy text into ACL and exception records and prints the records back as policy lines. A
// writer parses its operands into a zeroed record on the stack, passes it to commit or
// tessik_update_policy, and then drops the references the stack record still holds. Names and
// groups are shared, so records are compared by pointer. Lists are walked with RCU iterators, and
// is_deleted marks entries that readers skip. The keyword tables serve both directions: an entry's
// index is its bit or type number.
const char *const tessik_proto_keyword[TESSIK_SOCK_MAX] = {" ", "stream", "dgram", "raw", " ", "seqpacket"};
const char *const tessik_socket_keyword[TESSIK_MAX_NETWORK_OPERATION] = {"bind", "listen", "connect", "send"};
const char *const tessik_path2_keyword[TESSIK_MAX_PATH2_OPERATION] = {"link", "rename", "pivot_root"};
const char *const tessik_path_number_keyword[TESSIK_MAX_PATH_NUMBER_OPERATION] = {
    "create", "mkdir", "mkfifo", "mksock", "ioctl", "chmod", "chown", "chgrp"};
const char *const tessik_mkdev_keyword[TESSIK_MAX_MKDEV_OPERATION] = {"mkblock", "mkchar"};
}

namespace {

// The trailing blank belongs to the keyword, so a match consumes the separator and printing needs
// none added. The index is passed to write_group as the group type, so the order must follow the
// group constants.
const char *const group_keyword[TESSIK_MAX_GROUP] = {"path_group ", "number_group ", "address_group "};
// tessik_write_exception uses the index as the transition type and tessik_print_exception uses the
// type as the index, so the order must follow the type constants.
const char *const transition_keyword[TESSIK_MAX_TRANSITION_TYPE] = {
    "no_reset_domain ", "reset_domain ", "no_initialize_domain ", "initialize_domain ", "no_keep_domain ",
    "keep_domain "};

// The '/'-joined keywords of the list that occur in the operation word.
u16 read_perm(const char *operation, const char *const *keywords, u8 count)
{
    // Bit i stands for keywords[i]: with tessik_path_number_keyword, create/chmod sets bits 0 and
    // 5, which gives 33. Callers take 0 to mean that the word is not from this table.
    u16 perm = 0;
    for (u8 i = 0; i < count; i++)
        if (tessik_permstr(operation, keywords[i]))
            perm |= 1 << i;
    return perm;
}

// Compares pointers, not text, which needs equal names to share one record from tessik_get_name.
// The member that is not in use is null on both sides.
bool same_name_union(const struct tessik_name_union &a, const struct tessik_name_union &b)
{
    return a.filename == b.filename && a.group == b.group;
}

// The value types take part, so equal numbers with different types are different operands. A group
// operand keeps the zeroes its record started with and is told apart by the group pointer alone.
bool same_number_union(const struct tessik_number_union &a, const struct tessik_number_union &b)
{
    return a.values[0] == b.values[0] && a.values[1] == b.values[1] && a.group == b.group &&
           a.value_type[0] == b.value_type[0] && a.value_type[1] == b.value_type[1];
}

// Both ends are compared in full although IPv4 fills only the first 4 bytes of each, so the record
// must be zeroed before parsing or equal addresses could differ in the unused bytes.
bool same_ipaddr_union(const struct tessik_ipaddr_union &a, const struct tessik_ipaddr_union &b)
{
    return !memcmp(a.ip, b.ip, sizeof(a.ip)) && a.group == b.group && a.is_ipv6 == b.is_ipv6;
}

// Steps from the embedded head to the record around it. Nothing checks the type here, so T must be
// the kind the caller already knows it holds.
template <typename T> const T *as(const struct tessik_acl_info *p)
{
    return container_of(p, T, head);
}

// Applies the bits of b to the existing record a. Adding 2 to 1 gives 3; deleting 1 from 3 leaves
// 2 and returns false; deleting 3 from 3 leaves 0 and returns true, telling the caller that the
// record grants nothing any more.
template <typename T> bool merge_perm(struct tessik_acl_info *a, struct tessik_acl_info *b, bool is_delete)
{
    auto *p1 = container_of(a, T, head);
    const auto perm = container_of(b, T, head)->perm;
    if (is_delete)
        p1->perm &= ~perm;
    else
        p1->perm |= perm;
    return !p1->perm;
}

// perm is left out of the comparison here and in the other kinds that have it, so a line with
// further operations on the same operands can be merged into the existing record.
bool same_path_acl(const struct tessik_acl_info *a, const struct tessik_acl_info *b)
{
    return same_name_union(as<tessik_path_acl>(a)->name, as<tessik_path_acl>(b)->name);
}

// The names are compared by position, so a rename from A to B and one from B to A are separate
// records.
bool same_path2_acl(const struct tessik_acl_info *a, const struct tessik_acl_info *b)
{
    const auto *p1 = as<tessik_path2_acl>(a), *p2 = as<tessik_path2_acl>(b);
    return same_name_union(p1->name1, p2->name1) && same_name_union(p1->name2, p2->name2);
}

bool same_path_number_acl(const struct tessik_acl_info *a, const struct tessik_acl_info *b)
{
    const auto *p1 = as<tessik_path_number_acl>(a), *p2 = as<tessik_path_number_acl>(b);
    return same_name_union(p1->name, p2->name) && same_number_union(p1->number, p2->number);
}

bool same_mkdev_acl(const struct tessik_acl_info *a, const struct tessik_acl_info *b)
{
    const auto *p1 = as<tessik_mkdev_acl>(a), *p2 = as<tessik_mkdev_acl>(b);
    return same_name_union(p1->name, p2->name) && same_number_union(p1->mode, p2->mode) &&
           same_number_union(p1->major, p2->major) && same_number_union(p1->minor, p2->minor);
}

bool same_mount_acl(const struct tessik_acl_info *a, const struct tessik_acl_info *b)
{
    const auto *p1 = as<tessik_mount_acl>(a), *p2 = as<tessik_mount_acl>(b);
    return same_name_union(p1->dev_name, p2->dev_name) && same_name_union(p1->dir_name, p2->dir_name) &&
           same_name_union(p1->fs_type, p2->fs_type) && same_number_union(p1->flags, p2->flags);
}

bool same_inet_acl(const struct tessik_acl_info *a, const struct tessik_acl_info *b)
{
    const auto *p1 = as<tessik_inet_acl>(a), *p2 = as<tessik_inet_acl>(b);
    return p1->protocol == p2->protocol && same_ipaddr_union(p1->address, p2->address) &&
           same_number_union(p1->port, p2->port);
}

bool same_unix_acl(const struct tessik_acl_info *a, const struct tessik_acl_info *b)
{
    const auto *p1 = as<tessik_unix_acl>(a), *p2 = as<tessik_unix_acl>(b);
    return p1->protocol == p2->protocol && same_name_union(p1->name, p2->name);
}

bool same_env_acl(const struct tessik_acl_info *a, const struct tessik_acl_info *b)
{
    return as<tessik_env_acl>(a)->env == as<tessik_env_acl>(b)->env;
}

bool same_task_acl(const struct tessik_acl_info *a, const struct tessik_acl_info *b)
{
    return as<tessik_task_acl>(a)->domainname == as<tessik_task_acl>(b)->domainname;
}

// Commits the record; what a committed record took over was cleared in e,
// so the drops after it release only what was not committed.
template <typename T>
int commit(T &e, struct tessik_acl_param *param,
           bool (*same)(const struct tessik_acl_info *, const struct tessik_acl_info *),
           bool (*merge)(struct tessik_acl_info *, struct tessik_acl_info *, bool))
{
    return tessik_update_domain(&e.head, sizeof(e), param, same, merge);
}

// The puts run on every path, failed parses included. A union that was never reached still holds
// the nulls from e{}.
int write_path2(struct tessik_acl_param *param, u8 perm)
{
    struct tessik_path2_acl e{};
    e.head.type = TESSIK_TYPE_PATH2_ACL;
    e.perm = perm;
    int error = tessik_parse_name_union(param, &e.name1);
    if (!error)
        error = tessik_parse_name_union(param, &e.name2);
    // The commit has to come before the puts: it clears in e what the listed record now owns. In
    // the reverse order the listed record would keep names whose references were already dropped.
    if (!error)
        error = commit(e, param, same_path2_acl, merge_perm<tessik_path2_acl>);
    tessik_put_name_union(&e.name1);
    tessik_put_name_union(&e.name2);
    return error;
}

int write_path_number(struct tessik_acl_param *param, u8 perm)
{
    struct tessik_path_number_acl e{};
    e.head.type = TESSIK_TYPE_PATH_NUMBER_ACL;
    e.perm = perm;
    int error = tessik_parse_name_union(param, &e.name);
    if (!error)
        error = tessik_parse_number_union(param, &e.number);
    if (!error)
        error = commit(e, param, same_path_number_acl, merge_perm<tessik_path_number_acl>);
    tessik_put_name_union(&e.name);
    tessik_put_number_union(&e.number);
    return error;
}

int write_mkdev(struct tessik_acl_param *param, u8 perm)
{
    struct tessik_mkdev_acl e{};
    e.head.type = TESSIK_TYPE_MKDEV_ACL;
    e.perm = perm;
    int error = tessik_parse_name_union(param, &e.name);
    // The array fixes the operand order as mode, major, minor, the order in which
    // tessik_print_entry writes them. After the first error the loop parses nothing more and that
    // error is returned.
    struct tessik_number_union *const numbers[] = {&e.mode, &e.major, &e.minor};
    for (struct tessik_number_union *u : numbers)
        if (!error)
            error = tessik_parse_number_union(param, u);
    if (!error)
        error = commit(e, param, same_mkdev_acl, merge_perm<tessik_mkdev_acl>);
    tessik_put_name_union(&e.name);
    tessik_put_number_union(&e.mode);
    tessik_put_number_union(&e.major);
    tessik_put_number_union(&e.minor);
    return error;
}

int write_mount(struct tessik_acl_param *param)
{
    struct tessik_mount_acl e{};
    e.head.type = TESSIK_TYPE_MOUNT_ACL;
    int error = 0;
    // The line gives device, directory and filesystem type in this order, followed by the flags.
    struct tessik_name_union *const names[] = {&e.dev_name, &e.dir_name, &e.fs_type};
    for (struct tessik_name_union *u : names)
        if (!error)
            error = tessik_parse_name_union(param, u);
    if (!error)
        error = tessik_parse_number_union(param, &e.flags);
    // A mount record has no permission bits, so there is nothing to merge and the merge function
    // is null.
    if (!error)
        error = commit(e, param, same_mount_acl, nullptr);
    tessik_put_name_union(&e.dev_name);
    tessik_put_name_union(&e.dir_name);
    tessik_put_name_union(&e.fs_type);
    tessik_put_number_union(&e.flags);
    return error;
}

// Returns the index into tessik_proto_keyword, so dgram gives 2. TESSIK_SOCK_MAX means not found,
// and both network writers refuse it.
u8 read_protocol(const char *word)
{
    for (u8 i = 0; i < TESSIK_SOCK_MAX; i++)
        if (!strcmp(word, tessik_proto_keyword[i]))
            return i;
    return TESSIK_SOCK_MAX;
}

// Taking a length lets the caller parse the first half of a range in place, without cutting the
// word at the dash. The parser must also stop exactly at s + len, so text left over behind the
// address is an error.
bool read_address(const char *s, size_t len, u8 *dst, bool v6)
{
    const char *end = nullptr;
    const int ok = v6 ? in6_pton(s, len, dst, -1, &end) : in4_pton(s, len, dst, -1, &end);
    return ok && end == s + len;
}

// The reverse of read_perm: 33 with tessik_path_number_keyword prints create/chmod. The first flag
// follows what was printed and not the index, so 32 prints chmod without a leading slash.
void print_names(struct tessik_text *t, u16 perm, const char *const *keywords, u8 count)
{
    bool first = true;
    for (u8 i = 0; i < count; i++) {
        if (!(perm & (1 << i)))
            continue;
        t->printf("%s%s", first ? "" : "/", keywords[i]);
        first = false;
    }
}

// Prints its own leading blank, so callers add no separator. The group is tested first because
// filename is null in a union that names a group.
void print_name_union(struct tessik_text *t, const struct tessik_name_union &u)
{
    if (u.group)
        t->printf(" @%s", u.group->group_name->name);
    else
        t->printf(" %s", u.filename->name);
}

void print_number(struct tessik_text *t, unsigned long v, u8 type)
{
    char text[32];
    tessik_print_ulong(text, sizeof(text), v, type);
    t->puts(text);
}

void print_number_bounds(struct tessik_text *t, const struct tessik_number_union &u)
{
    print_number(t, u.values[0], u.value_type[0]);
    // A single value is stored as two equal bounds and printed once, while 10 and 20 print as
    // 10-20. Equal values with different types still print as a range, since same_number_union
    // would treat the short form as another operand.
    if (u.values[0] != u.values[1] || u.value_type[0] != u.value_type[1]) {
        t->puts("-");
        print_number(t, u.values[1], u.value_type[1]);
    }
}

} // namespace

// Unlike print_number_union this adds no leading blank, so the caller places the separator.
void tessik_print_number(struct tessik_text *t, const struct tessik_number_union *u)
{
    if (u->group)
        t->printf("@%s", u->group->group_name->name);
    else
        print_number_bounds(t, *u);
}

namespace {

void print_number_union(struct tessik_text *t, const struct tessik_number_union &u)
{
    if (u.group) {
        t->printf(" @%s", u.group->group_name->name);
        return;
    }
    t->puts(" ");
    print_number_bounds(t, u);
}

void print_ipaddr_bounds(struct tessik_text *t, const struct tessik_ipaddr_union &u)
{
    const bool range = memcmp(u.ip[0], u.ip[1], 16);
    if (u.is_ipv6) {
        t->printf("%pI6c", u.ip[0]);
        if (range)
            t->printf("-%pI6c", u.ip[1]);
    } else {
        t->printf("%pI4", u.ip[0]);
        if (range)
            t->printf("-%pI4", u.ip[1]);
    }
}

bool same_path_member(const struct tessik_acl_head *a, const struct tessik_acl_head *b)
{
    return container_of(a, struct tessik_path_group, head)->member_name ==
           container_of(b, struct tessik_path_group, head)->member_name;
}

bool same_number_member(const struct tessik_acl_head *a, const struct tessik_acl_head *b)
{
    return same_number_union(container_of(a, struct tessik_number_group, head)->number,
                             container_of(b, struct tessik_number_group, head)->number);
}

bool same_address_member(const struct tessik_acl_head *a, const struct tessik_acl_head *b)
{
    return same_ipaddr_union(container_of(a, struct tessik_address_group, head)->address,
                             container_of(b, struct tessik_address_group, head)->address);
}

// is_last_name is part of the key because it says how domainname is to be read, as a whole domain
// name or as a program path.
bool same_transition_control(const struct tessik_acl_head *a, const struct tessik_acl_head *b)
{
    const auto *p1 = container_of(a, struct tessik_transition_control, head);
    const auto *p2 = container_of(b, struct tessik_transition_control, head);
    return p1->type == p2->type && p1->is_last_name == p2->is_last_name && p1->domainname == p2->domainname &&
           p1->program == p2->program;
}

bool same_aggregator(const struct tessik_acl_head *a, const struct tessik_acl_head *b)
{
    const auto *p1 = container_of(a, struct tessik_aggregator, head);
    const auto *p2 = container_of(b, struct tessik_aggregator, head);
    return p1->original_name == p2->original_name && p1->aggregated_name == p2->aggregated_name;
}

// Splits a line of the form PROGRAM from DOMAIN in place. When the word from is absent, the text
// is the domain for the two keep types and the program for the others, and the side left out stays
// null, which is printed as any.
int write_transition_control(struct tessik_acl_param *param, u8 type)
{
    char *program = param->data;
    char *domainname = strstr(program, " from ");
    if (domainname) {
        *domainname = '\0';
        // Skips the six characters of the separator, whose first blank has just become the end of
        // the program text. From /bin/sh from <kernel> this leaves /bin/sh and <kernel>.
        domainname += 6;
    } else if (type == TESSIK_TRANSITION_CONTROL_NO_KEEP || type == TESSIK_TRANSITION_CONTROL_KEEP) {
        domainname = program;
        program = nullptr;
    }
    struct tessik_transition_control e{};
    e.type = type;
    int error = param->is_delete ? -ENOENT : -ENOMEM;
    // The word any is stored as null, just like a side left out, so keep_domain <kernel> and
    // keep_domain any from <kernel> describe the same record.
    if (program && !strcmp(program, "any"))
        program = nullptr;
    if (domainname && !strcmp(domainname, "any"))
        domainname = nullptr;
    if (program && !tessik_correct_path(program))
        return -EINVAL;
    // Text that is no full domain name may still be a program path, and is_last_name records that
    // form.
    if (domainname && !tessik_correct_domain(reinterpret_cast<const unsigned char *>(domainname))) {
        if (!tessik_correct_path(domainname))
            return error;
        e.is_last_name = true;
    }
    e.program = tessik_get_name(program);
    e.domainname = tessik_get_name(domainname);
    // A null name is right only where none was asked for. Otherwise tessik_get_name failed, the
    // list is left alone and the preset error is returned.
    if ((!program || e.program) && (!domainname || e.domainname)) {
        param->list = &param->ns->policy_list[TESSIK_ID_TRANSITION_CONTROL];
        error = tessik_update_policy(&e.head, sizeof(e), param, same_transition_control);
    }
    tessik_put_name(e.program);
    tessik_put_name(e.domainname);
    return error;
}

int write_aggregator(struct tessik_acl_param *param)
{
    const char *original = tessik_read_token(param);
    const char *aggregated = tessik_read_token(param);
    if (param->data[0] || !tessik_correct_word(original) || !tessik_correct_path(aggregated))
        return -EINVAL;
    struct tessik_aggregator e{};
    e.original_name = tessik_get_name(original);
    e.aggregated_name = tessik_get_name(aggregated);
    int error = param->is_delete ? -ENOENT : -ENOMEM;
    // Only a literal path can be the aggregated name. The pattern flag belongs to the name record,
    // so the test has to wait until tessik_get_name has returned one.
    if (e.original_name && e.aggregated_name && !e.aggregated_name->is_patterned) {
        param->list = &param->ns->policy_list[TESSIK_ID_AGGREGATOR];
        error = tessik_update_policy(&e.head, sizeof(e), param, same_aggregator);
    }
    tessik_put_name(e.original_name);
    tessik_put_name(e.aggregated_name);
    return error;
}

bool same_manager(const struct tessik_acl_head *a, const struct tessik_acl_head *b)
{
    return container_of(a, struct tessik_manager, head)->manager ==
           container_of(b, struct tessik_manager, head)->manager;
}

int write_group(struct tessik_acl_param *param, u8 idx)
{
    // This reads the group's name off the line and takes a reference, which is held while
    // member_list is being changed and dropped at the end.
    struct tessik_group *group = tessik_get_group(param, idx);
    if (!group)
        return -ENOMEM;
    param->list = &group->member_list;
    // Stays -EINVAL unless a member parses and nothing is left on the line.
    int error = -EINVAL;
    if (idx == TESSIK_PATH_GROUP) {
        struct tessik_path_group e{};
        // Members are patterns the matcher walks: its bounds hold only for
        // valid words, so a member is one too.
        const char *word = tessik_read_token(param);
        if (tessik_correct_word(word) && !*param->data) {
            e.member_name = tessik_get_name(word);
            error = e.member_name ? tessik_update_policy(&e.head, sizeof(e), param, same_path_member) : -ENOMEM;
            tessik_put_name(e.member_name);
        }
    } else if (idx == TESSIK_NUMBER_GROUP) {
        struct tessik_number_group e{};
        // A leading @ is refused, so a member cannot name another group. The parsed number then
        // holds no reference, which is why this branch has nothing to put.
        if (*param->data != '@' && !tessik_parse_number_union(param, &e.number) && !*param->data)
            error = tessik_update_policy(&e.head, sizeof(e), param, same_number_member);
    } else {
        struct tessik_address_group e{};
        if (*param->data != '@' && !tessik_parse_ipaddr_union(param, &e.address) && !*param->data)
            error = tessik_update_policy(&e.head, sizeof(e), param, same_address_member);
    }
    tessik_put_group(group);
    return error;
}

} // namespace

// Null until set. tessik_print_entry calls it for a record that still has permission bits, before
// transition_only can filter that record out.
void (*tessik_print_entry_hook)(const struct tessik_acl_info *acl);

extern "C" {

// Gives the operations a record still grants. Kinds without bits report 1, so that nonzero means
// in force for every known kind, and an unknown type reports 0. READ_ONCE is used because
// merge_perm may be changing the bits meanwhile.
u16 tessik_acl_perm(const struct tessik_acl_info *acl)
{
    switch (acl->type) {
    case TESSIK_TYPE_PATH_ACL:
        return READ_ONCE(as<tessik_path_acl>(acl)->perm);
    case TESSIK_TYPE_PATH2_ACL:
        return READ_ONCE(as<tessik_path2_acl>(acl)->perm);
    case TESSIK_TYPE_PATH_NUMBER_ACL:
        return READ_ONCE(as<tessik_path_number_acl>(acl)->perm);
    case TESSIK_TYPE_MKDEV_ACL:
        return READ_ONCE(as<tessik_mkdev_acl>(acl)->perm);
    case TESSIK_TYPE_INET_ACL:
        return READ_ONCE(as<tessik_inet_acl>(acl)->perm);
    case TESSIK_TYPE_UNIX_ACL:
        return READ_ONCE(as<tessik_unix_acl>(acl)->perm);
    case TESSIK_TYPE_MOUNT_ACL:
    case TESSIK_TYPE_ENV_ACL:
    case TESSIK_TYPE_MANUAL_TASK_ACL:
        return 1;
    default:
        return 0;
    }
}

// Adds, revives or deletes one entry of param->list. A match only has its is_deleted flag
// rewritten, so adding a deleted entry brings it back and adding a present one succeeds without a
// second copy. Deleting what is not there returns -ENOENT, and an interrupted wait for the lock
// returns -ENOMEM in both directions.
int tessik_update_policy(struct tessik_acl_head *new_entry, int size, struct tessik_acl_param *param,
                         bool (*check_duplicate)(const struct tessik_acl_head *, const struct tessik_acl_head *))
{
    const bool is_delete = param->is_delete;
    int error = is_delete ? -ENOENT : -ENOMEM;
    if (mutex_lock_interruptible(&tessik_policy_lock))
        return -ENOMEM;
    struct tessik_acl_head *entry;
    list_for_each_entry_rcu(entry, param->list, list) {
        // An entry already claimed for collection must not be revived, so it is passed over and an
        // add creates a new one.
        if (entry->is_deleted == TESSIK_GC_IN_PROGRESS || !check_duplicate(entry, new_entry))
            continue;
        entry->is_deleted = is_delete;
        error = 0;
        break;
    }
    if (error && !is_delete) {
        // On success the listed entry takes over the names held by new_entry. On null the error
        // stays -ENOMEM and the caller's puts release them.
        entry = static_cast<struct tessik_acl_head *>(tessik_commit_ok(new_entry, size));
        if (entry) {
            list_add_tail_rcu(&entry->list, param->list);
            error = 0;
        }
    }
    mutex_unlock(&tessik_policy_lock);
    return error;
}

// Finds the named group or creates it, and returns it with one reference that the caller must drop
// or pass on to a committed record. Null stands for a bad index or name, a failed allocation or an
// interrupted wait for the lock.
struct tessik_group *tessik_get_group(struct tessik_acl_param *param, u8 idx)
{
    const char *word = tessik_read_token(param);
    if (idx >= TESSIK_MAX_GROUP || !tessik_correct_word(word))
        return nullptr;
    struct tessik_group e{};
    e.group_name = tessik_get_name(word);
    if (!e.group_name)
        return nullptr;
    struct tessik_group *found = nullptr;
    struct list_head *list = &param->ns->group_list[idx];
    if (!mutex_lock_interruptible(&tessik_policy_lock)) {
        struct tessik_group *g;
        list_for_each_entry_rcu(g, list, head.list) {
            // A group whose count is marked for collection is skipped even if the name fits, and a
            // fresh group of the same name is then added beside it.
            if (g->group_name != e.group_name || atomic_read(&g->head.users) == TESSIK_GC_IN_PROGRESS)
                continue;
            atomic_inc(&g->head.users);
            found = g;
            break;
        }
        if (!found) {
            found = static_cast<struct tessik_group *>(tessik_commit_ok(&e, sizeof(e)));
            if (found) {
                // The list head and the count must be valid before list_add_tail_rcu, since from
                // then on readers can reach the group without the lock. The head came over zeroed
                // from e and has to point to itself to be an empty list.
                INIT_LIST_HEAD(&found->member_list);
                atomic_set(&found->head.users, 1);
                list_add_tail_rcu(&found->head.list, list);
            }
        }
        mutex_unlock(&tessik_policy_lock);
    }
    // When an existing group was found, this returns the reference taken for the search.
    tessik_put_name(e.group_name);
    return found;
}

// Only lowers the count, and nothing is freed here even at zero. Null is accepted because unions
// without a group are put through here too.
void tessik_put_group(struct tessik_group *group)
{
    if (group)
        atomic_dec(&group->head.users);
}

const struct tessik_path_info *tessik_get_domainname(struct tessik_acl_param *param)
{
    // A domain name holds blanks before each program path; conditions
    // may follow it.
    char *domain = param->data;
    char *end = strchr(domain, ' ');
    // A blank followed by a slash still belongs to the domain. The line <kernel> /bin/sh /bin/cat
    // task.uid=0 is cut at its third blank, which leaves task.uid=0 in param->data.
    while (end && end[1] == '/')
        end = strchr(end + 1, ' ');
    // With nothing after the domain, rest points at the terminating NUL, so param->data stays a
    // readable string and never becomes null.
    char *rest = end ? end + 1 : domain + strlen(domain);
    if (end)
        *end = '\0';
    param->data = rest;
    if (strlen(domain) > TESSIK_MAX_NAME_LEN ||
        !tessik_correct_domain(reinterpret_cast<const unsigned char *>(domain)))
        return nullptr;
    return tessik_get_name(domain);
}

// On success exactly one of group and filename is set, with a reference that tessik_put_name_union
// drops. The other member is not written, so the union must arrive zeroed.
int tessik_parse_name_union(struct tessik_acl_param *param, struct tessik_name_union *ptr)
{
    if (param->data[0] == '@') {
        param->data++;
        ptr->group = tessik_get_group(param, TESSIK_PATH_GROUP);
        return ptr->group ? 0 : -EINVAL;
    }
    const char *word = tessik_read_token(param);
    if (!tessik_correct_word(word))
        return -EINVAL;
    ptr->filename = tessik_get_name(word);
    return ptr->filename ? 0 : -ENOMEM;
}

// Reads a group, a number or a range: 7 becomes 7 to 7, 10-20 becomes 10 to 20, and 20-10 is
// refused. After success values[0] is therefore never above values[1], which the port check in
// tessik_write_inet_network relies on.
int tessik_parse_number_union(struct tessik_acl_param *param, struct tessik_number_union *ptr)
{
    if (param->data[0] == '@') {
        param->data++;
        ptr->group = tessik_get_group(param, TESSIK_NUMBER_GROUP);
        return ptr->group ? 0 : -EINVAL;
    }
    char *data = tessik_read_token(param);
    unsigned long v;
    u8 type = tessik_parse_ulong(&v, &data);
    if (type == TESSIK_VALUE_TYPE_INVALID)
        return -EINVAL;
    ptr->values[0] = ptr->values[1] = v;
    ptr->value_type[0] = ptr->value_type[1] = type;
    // data now stands behind the first number. The end of the word means a single value, a dash
    // starts the upper bound, and anything else is an error.
    if (!*data)
        return 0;
    if (*data++ != '-')
        return -EINVAL;
    type = tessik_parse_ulong(&v, &data);
    if (type == TESSIK_VALUE_TYPE_INVALID || *data || v < ptr->values[0])
        return -EINVAL;
    ptr->values[1] = v;
    ptr->value_type[1] = type;
    return 0;
}

// Reads an address or a range of one family. The bytes are in network order, so memcmp compares
// the two ends as numbers.
int tessik_parse_ipaddr_union(struct tessik_acl_param *param, struct tessik_ipaddr_union *ptr)
{
    const char *word = tessik_read_token(param);
    const char *dash = strchr(word, '-');
    const size_t len0 = dash ? static_cast<size_t>(dash - word) : strlen(word);
    // A colon anywhere in the word rules out IPv4. The family found for the first address also
    // holds for the second, so a range cannot mix the two.
    const bool v4 = !strchr(word, ':') && read_address(word, len0, ptr->ip[0], false);
    if (!v4 && !read_address(word, len0, ptr->ip[0], true))
        return -EINVAL;
    ptr->is_ipv6 = !v4;
    // A single address is stored as a range with equal ends, so matching and printing need no
    // separate case for it.
    if (!dash) {
        memcpy(ptr->ip[1], ptr->ip[0], 16);
        return 0;
    }
    // A reversed range holds no address.
    return read_address(dash + 1, strlen(dash + 1), ptr->ip[1], !v4) && memcmp(ptr->ip[0], ptr->ip[1], 16) <= 0
               ? 0
               : -EINVAL;
}

void tessik_put_name_union(struct tessik_name_union *ptr)
{
    tessik_put_group(ptr->group);
    tessik_put_name(ptr->filename);
}

void tessik_put_number_union(struct tessik_number_union *ptr)
{
    tessik_put_group(ptr->group);
}

// Returns the member pattern that matched, and the first live match in list order wins. No
// reference is taken on it, so the caller must keep the entries from being freed while it uses the
// result.
const struct tessik_path_info *tessik_path_matches_group(const struct tessik_path_info *pathname,
                                                         const struct tessik_group *group)
{
    struct tessik_acl_head *ptr;
    list_for_each_entry_rcu(ptr, &group->member_list, list) {
        if (ptr->is_deleted)
            continue;
        const struct tessik_path_info *member = container_of(ptr, struct tessik_path_group, head)->member_name;
        if (tessik_path_matches_pattern(pathname, member))
            return member;
    }
    return nullptr;
}

// For a group the result is the matching member and not the group's own name. Null means no match.
const struct tessik_path_info *tessik_compare_name_union(const struct tessik_path_info *name,
                                                         const struct tessik_name_union *ptr)
{
    if (ptr->group)
        return tessik_path_matches_group(name, ptr->group);
    return tessik_path_matches_pattern(name, ptr->filename) ? ptr->filename : nullptr;
}

// The operation word is tried against one keyword table after another, and the first table with a
// hit decides the record kind. By then param->data stands at the first operand, where the chosen
// writer goes on.
int tessik_write_file(struct tessik_acl_param *param)
{
    const char *operation = tessik_read_token(param);
    u16 perm = read_perm(operation, tessik_path_keyword, TESSIK_MAX_PATH_OPERATION);
    if (perm) {
        struct tessik_path_acl e{};
        e.head.type = TESSIK_TYPE_PATH_ACL;
        e.perm = perm;
        int error = tessik_parse_name_union(param, &e.name);
        if (!error)
            error = commit(e, param, same_path_acl, merge_perm<tessik_path_acl>);
        tessik_put_name_union(&e.name);
        return error;
    }
    if ((perm = read_perm(operation, tessik_path2_keyword, TESSIK_MAX_PATH2_OPERATION)))
        return write_path2(param, perm);
    // The eight keywords of this table use bits 0 to 7, which fills the u8 that write_path_number
    // takes. A ninth would be cut off in the call.
    if ((perm = read_perm(operation, tessik_path_number_keyword, TESSIK_MAX_PATH_NUMBER_OPERATION)))
        return write_path_number(param, perm);
    if ((perm = read_perm(operation, tessik_mkdev_keyword, TESSIK_MAX_MKDEV_OPERATION)))
        return write_mkdev(param, perm);
    if (tessik_permstr(operation, "mount"))
        return write_mount(param);
    return -EINVAL;
}

int tessik_write_inet_network(struct tessik_acl_param *param)
{
    struct tessik_inet_acl e{};
    e.head.type = TESSIK_TYPE_INET_ACL;
    e.protocol = read_protocol(tessik_read_token(param));
    e.perm = read_perm(tessik_read_token(param), tessik_socket_keyword, TESSIK_MAX_NETWORK_OPERATION);
    // Both words are checked before a reference is taken, so this return has nothing to put.
    if (e.protocol == TESSIK_SOCK_MAX || !e.perm)
        return -EINVAL;
    int error = 0;
    if (param->data[0] == '@') {
        param->data++;
        e.address.group = tessik_get_group(param, TESSIK_ADDRESS_GROUP);
        if (!e.address.group)
            return -ENOMEM;
    } else {
        error = tessik_parse_ipaddr_union(param, &e.address);
    }
    if (!error)
        error = tessik_parse_number_union(param, &e.port);
    // values[1] is the upper bound, so one test covers both ends: 1024-65535 passes and 1024-65536
    // fails. A port given as a group has no values of its own to test.
    if (!error && !e.port.group && e.port.values[1] > 65535)
        error = -EINVAL;
    if (!error)
        error = commit(e, param, same_inet_acl, merge_perm<tessik_inet_acl>);
    tessik_put_group(e.address.group);
    tessik_put_number_union(&e.port);
    return error;
}

int tessik_write_unix_network(struct tessik_acl_param *param)
{
    struct tessik_unix_acl e{};
    e.head.type = TESSIK_TYPE_UNIX_ACL;
    e.protocol = read_protocol(tessik_read_token(param));
    e.perm = read_perm(tessik_read_token(param), tessik_socket_keyword, TESSIK_MAX_NETWORK_OPERATION);
    if (e.protocol == TESSIK_SOCK_MAX || !e.perm)
        return -EINVAL;
    // The socket name is an ordinary name union, so @ followed by a name refers to a path group
    // here too.
    int error = tessik_parse_name_union(param, &e.name);
    if (!error)
        error = commit(e, param, same_unix_acl, merge_perm<tessik_unix_acl>);
    tessik_put_name_union(&e.name);
    return error;
}

int tessik_write_misc(struct tessik_acl_param *param)
{
    if (!tessik_str_starts(&param->data, "env "))
        return -EINVAL;
    const char *word = tessik_read_token(param);
    // The record names a variable without its value, so a word with an equals sign is refused.
    if (strchr(word, '=') || !tessik_correct_word(word))
        return -EINVAL;
    struct tessik_env_acl e{};
    e.head.type = TESSIK_TYPE_ENV_ACL;
    e.env = tessik_get_name(word);
    if (!e.env)
        return -ENOMEM;
    const int error = commit(e, param, same_env_acl, nullptr);
    tessik_put_name(e.env);
    return error;
}

int tessik_write_task(struct tessik_acl_param *param)
{
    if (!tessik_str_starts(&param->data, "manual_domain_transition "))
        return -EINVAL;
    struct tessik_task_acl e{};
    e.head.type = TESSIK_TYPE_MANUAL_TASK_ACL;
    // Only the domain name is taken off the line. Conditions behind it stay in param->data for the
    // commit.
    e.domainname = tessik_get_domainname(param);
    if (!e.domainname)
        return -EINVAL;
    const int error = commit(e, param, same_task_acl, nullptr);
    tessik_put_name(e.domainname);
    return error;
}

bool tessik_manage_by_non_root;

// The word manage_by_non_root is a switch: it sets or clears the flag and never enters the list.
// Any other text must be a valid domain name or word and becomes a manager entry.
int tessik_write_manager(char *data, bool is_delete)
{
    if (!strcmp(data, "manage_by_non_root")) {
        tessik_manage_by_non_root = !is_delete;
        return 0;
    }
    if (strlen(data) > TESSIK_MAX_NAME_LEN ||
        !(tessik_correct_domain(reinterpret_cast<const unsigned char *>(data)) || tessik_correct_word(data)))
        return -EINVAL;
    struct tessik_manager e{};
    e.manager = tessik_get_name(data);
    if (!e.manager)
        return -ENOMEM;
    // Managers are kept in the kernel namespace's list alone, which is also the one
    // tessik_print_manager reads.
    struct tessik_acl_param param = {data, &tessik_kernel_namespace.policy_list[TESSIK_ID_MANAGER],
                                     &tessik_kernel_namespace, is_delete};
    const int error = tessik_update_policy(&e.head, sizeof(e), &param, same_manager);
    tessik_put_name(e.manager);
    return error;
}

void tessik_print_manager(struct tessik_text *t)
{
    struct tessik_acl_head *ptr;
    list_for_each_entry_rcu(ptr, &tessik_kernel_namespace.policy_list[TESSIK_ID_MANAGER], list)
        if (!ptr->is_deleted)
            t->printf("%s\n", container_of(ptr, struct tessik_manager, head)->manager->name);
}

// Picks the writer from the leading keyword. A match moves param.data past the keyword, so the
// writer starts at its first operand; a test that fails must leave param.data alone for the next
// one.
int tessik_write_exception(struct tessik_policy_namespace *ns, char *data, bool is_delete)
{
    struct tessik_acl_param param = {data, nullptr, ns, is_delete};
    for (u8 i = 0; i < TESSIK_MAX_GROUP; i++)
        if (tessik_str_starts(&param.data, group_keyword[i]))
            return write_group(&param, i);
    if (tessik_str_starts(&param.data, "acl_group ")) {
        unsigned long group;
        // The group must be a decimal number up to 255 followed by exactly one blank. The rest is
        // handled as an ordinary ACL line for that list, so acl_group 3 file mount and its
        // operands go to acl_group[3].
        if (tessik_parse_ulong(&group, &param.data) != TESSIK_VALUE_TYPE_DECIMAL || group > 255 ||
            *param.data++ != ' ' || *param.data == ' ')
            return -EINVAL;
        return tessik_write_domain2(ns, &ns->acl_group[group], param.data, is_delete);
    }
    if (tessik_str_starts(&param.data, "aggregator "))
        return write_aggregator(&param);
    for (u8 i = 0; i < TESSIK_MAX_TRANSITION_TYPE; i++)
        if (tessik_str_starts(&param.data, transition_keyword[i]))
            return write_transition_control(&param, i);
    return -EINVAL;
}

// Drops the references a record holds and leaves its memory to the caller. Each case must mirror
// what the kind's writer parsed: a missing put leaks a reference, and a doubled one could release
// a name or group still in use elsewhere.
void tessik_del_acl(struct tessik_acl_info *acl)
{
    tessik_put_condition(acl->cond);
    acl->cond = nullptr;
    switch (acl->type) {
    case TESSIK_TYPE_PATH_ACL:
        tessik_put_name_union(&container_of(acl, struct tessik_path_acl, head)->name);
        break;
    case TESSIK_TYPE_PATH2_ACL: {
        auto *p = container_of(acl, struct tessik_path2_acl, head);
        tessik_put_name_union(&p->name1);
        tessik_put_name_union(&p->name2);
        break;
    }
    case TESSIK_TYPE_PATH_NUMBER_ACL: {
        auto *p = container_of(acl, struct tessik_path_number_acl, head);
        tessik_put_name_union(&p->name);
        tessik_put_number_union(&p->number);
        break;
    }
    case TESSIK_TYPE_MKDEV_ACL: {
        auto *p = container_of(acl, struct tessik_mkdev_acl, head);
        tessik_put_name_union(&p->name);
        tessik_put_number_union(&p->mode);
        tessik_put_number_union(&p->major);
        tessik_put_number_union(&p->minor);
        break;
    }
    case TESSIK_TYPE_MOUNT_ACL: {
        auto *p = container_of(acl, struct tessik_mount_acl, head);
        tessik_put_name_union(&p->dev_name);
        tessik_put_name_union(&p->dir_name);
        tessik_put_name_union(&p->fs_type);
        tessik_put_number_union(&p->flags);
        break;
    }
    case TESSIK_TYPE_INET_ACL: {
        auto *p = container_of(acl, struct tessik_inet_acl, head);
        // The addresses lie inside the record itself, so only a group has a reference to drop.
        tessik_put_group(p->address.group);
        tessik_put_number_union(&p->port);
        break;
    }
    case TESSIK_TYPE_UNIX_ACL:
        tessik_put_name_union(&container_of(acl, struct tessik_unix_acl, head)->name);
        break;
    case TESSIK_TYPE_ENV_ACL:
        tessik_put_name(container_of(acl, struct tessik_env_acl, head)->env);
        break;
    case TESSIK_TYPE_MANUAL_TASK_ACL:
        tessik_put_name(container_of(acl, struct tessik_task_acl, head)->domainname);
        break;
    }
}

// Prints one record as a policy line. A null ns leaves out the namespace, and a negative group
// leaves out the acl_group prefix.
void tessik_print_entry(struct tessik_text *t, const struct tessik_acl_info *acl, const char *ns, int group)
{
    // Read once: a delete line may clear the bits meanwhile, and a line
    // printed with none of them would not read back.
    u16 perm = tessik_acl_perm(acl);
    if (!perm)
        return;
    // The pointer is read once so that the test and the call use the same value even if the hook
    // is changed in between.
    if (auto hook = READ_ONCE(tessik_print_entry_hook))
        hook(acl);
    // In this mode a path record shows its execute bit alone and is dropped without it. Manual
    // transitions pass unchanged, and the other kinds are left out.
    if (t->transition_only) {
        if (acl->type == TESSIK_TYPE_PATH_ACL)
            perm &= 1 << TESSIK_TYPE_EXECUTE;
        else if (acl->type != TESSIK_TYPE_MANUAL_TASK_ACL)
            perm = 0;
        if (!perm)
            return;
    }
    if (ns)
        t->printf("%s ", ns);
    if (group >= 0)
        t->printf("acl_group %d ", group);
    switch (acl->type) {
    case TESSIK_TYPE_PATH_ACL: {
        const auto *p = as<tessik_path_acl>(acl);
        t->puts("file ");
        print_names(t, perm, tessik_path_keyword, TESSIK_MAX_PATH_OPERATION);
        print_name_union(t, p->name);
        break;
    }
    case TESSIK_TYPE_PATH2_ACL: {
        const auto *p = as<tessik_path2_acl>(acl);
        t->puts("file ");
        print_names(t, perm, tessik_path2_keyword, TESSIK_MAX_PATH2_OPERATION);
        print_name_union(t, p->name1);
        print_name_union(t, p->name2);
        break;
    }
    case TESSIK_TYPE_PATH_NUMBER_ACL: {
        const auto *p = as<tessik_path_number_acl>(acl);
        t->puts("file ");
        print_names(t, perm, tessik_path_number_keyword, TESSIK_MAX_PATH_NUMBER_OPERATION);
        print_name_union(t, p->name);
        print_number_union(t, p->number);
        break;
    }
    case TESSIK_TYPE_MKDEV_ACL: {
        const auto *p = as<tessik_mkdev_acl>(acl);
        t->puts("file ");
        print_names(t, perm, tessik_mkdev_keyword, TESSIK_MAX_MKDEV_OPERATION);
        print_name_union(t, p->name);
        print_number_union(t, p->mode);
        print_number_union(t, p->major);
        print_number_union(t, p->minor);
        break;
    }
    case TESSIK_TYPE_MOUNT_ACL: {
        const auto *p = as<tessik_mount_acl>(acl);
        // Mount has one fixed operation, so the word is written out and perm is not needed here.
        t->puts("file mount");
        print_name_union(t, p->dev_name);
        print_name_union(t, p->dir_name);
        print_name_union(t, p->fs_type);
        print_number_union(t, p->flags);
        break;
    }
    case TESSIK_TYPE_INET_ACL: {
        const auto *p = as<tessik_inet_acl>(acl);
        t->printf("network inet %s ", tessik_proto_keyword[p->protocol]);
        print_names(t, perm, tessik_socket_keyword, TESSIK_MAX_NETWORK_OPERATION);
        // The blank before the address is written here in both branches, since print_ipaddr_bounds
        // adds none. print_number_union brings its own for the port.
        if (p->address.group) {
            t->printf(" @%s", p->address.group->group_name->name);
        } else {
            t->puts(" ");
            print_ipaddr_bounds(t, p->address);
        }
        print_number_union(t, p->port);
        break;
    }
    case TESSIK_TYPE_UNIX_ACL: {
        const auto *p = as<tessik_unix_acl>(acl);
        t->printf("network unix %s ", tessik_proto_keyword[p->protocol]);
        print_names(t, perm, tessik_socket_keyword, TESSIK_MAX_NETWORK_OPERATION);
        print_name_union(t, p->name);
        break;
    }
    case TESSIK_TYPE_ENV_ACL:
        t->printf("misc env %s", as<tessik_env_acl>(acl)->env->name);
        break;
    case TESSIK_TYPE_MANUAL_TASK_ACL:
        t->printf("task manual_domain_transition %s", as<tessik_task_acl>(acl)->domainname->name);
        break;
    default:
        return;
    }
    // Conditions close the line, behind the operands, where the parsers expect to find them.
    if (acl->cond)
        tessik_print_condition(t, acl->cond);
    t->puts("\n");
}

// Prints transitions, aggregators, group members and then ACL groups, using the keywords that
// tessik_write_exception reads. The namespace name is put in front only when namespaces are
// enabled.
void tessik_print_exception(struct tessik_text *t, const struct tessik_policy_namespace *ns)
{
    const char *prefix = tessik_namespace_enabled ? ns->name : "";
    const char *sep = tessik_namespace_enabled ? " " : "";
    struct tessik_acl_head *head;
    list_for_each_entry_rcu(head, &ns->policy_list[TESSIK_ID_TRANSITION_CONTROL], list) {
        const auto *p = container_of(head, struct tessik_transition_control, head);
        // Both sides are spelled out: a rule entered as keep_domain <kernel> prints as keep_domain
        // any from <kernel>, which parses to an equal record.
        if (!head->is_deleted)
            t->printf("%s%s%s%s from %s\n", prefix, sep, transition_keyword[p->type],
                      p->program ? p->program->name : "any", p->domainname ? p->domainname->name : "any");
    }
    list_for_each_entry_rcu(head, &ns->policy_list[TESSIK_ID_AGGREGATOR], list) {
        const auto *p = container_of(head, struct tessik_aggregator, head);
        if (!head->is_deleted)
            t->printf("%s%saggregator %s %s\n", prefix, sep, p->original_name->name, p->aggregated_name->name);
    }
    for (u8 idx = 0; idx < TESSIK_MAX_GROUP; idx++) {
        struct tessik_group *group;
        list_for_each_entry_rcu(group, &ns->group_list[idx], head.list) {
            struct tessik_acl_head *ptr;
            // Each live member gets a line of its own with the group's name repeated, so a group
            // without live members prints nothing.
            list_for_each_entry_rcu(ptr, &group->member_list, list) {
                if (ptr->is_deleted)
                    continue;
                t->printf("%s%s%s%s ", prefix, sep, group_keyword[idx], group->group_name->name);
                // Member entries carry no type, so the list they came from, given by idx, decides
                // which record surrounds the head.
                if (idx == TESSIK_PATH_GROUP)
                    t->puts(container_of(ptr, struct tessik_path_group, head)->member_name->name);
                else if (idx == TESSIK_NUMBER_GROUP)
                    print_number_bounds(t, container_of(ptr, struct tessik_number_group, head)->number);
                else
                    print_ipaddr_bounds(t, container_of(ptr, struct tessik_address_group, head)->address);
                t->puts("\n");
            }
        }
    }
    // These lists hold full ACL records, so tessik_print_entry does the work, and n becomes the
    // number in the acl_group prefix.
    for (int n = 0; n < TESSIK_MAX_ACL_GROUPS; n++) {
        struct tessik_acl_info *ptr;
        list_for_each_entry_rcu(ptr, &ns->acl_group[n], list) {
            if (ptr->is_deleted)
                continue;
            tessik_print_entry(t, ptr, tessik_namespace_enabled ? ns->name : nullptr, n);
        }
    }
}

} // extern "C"
