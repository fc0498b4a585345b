// The Tessik pathname access-control module: its policy records, the shared
// name table, words and patterns, the policy-line parser and the control
// files under /sys/kernel/security/tessik.
#pragma once

#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/atomic.h>
#include <tovra/mutex.h>
#include <tovra/path.h>
#include <tovra/uidgid.h>

#define TESSIK_MAX_PROFILES        256
#define TESSIK_MAX_ACL_GROUPS      256
#define TESSIK_MAX_CONTROL_INDEX   39
#define TESSIK_MAX_CATEGORY_INDEX  3
#define TESSIK_CONFIG_ENTRIES      (TESSIK_MAX_CONTROL_INDEX + TESSIK_MAX_CATEGORY_INDEX)
#define TESSIK_PROFILE_VERSION     20110903U
#define TESSIK_EXEC_TMPSIZE        4096
// Longest name the model keeps (a domain name or a namespace name).
#define TESSIK_MAX_NAME_LEN        4085
// A control file's pending line never grows past this many bytes.
#define TESSIK_MAX_LINE_LEN        65536
// The matcher's bounds: components per path pattern and escapes plus bytes
// per component. Longer patterns are not valid words.
#define TESSIK_MAX_PATTERN_COMPONENTS 1024
#define TESSIK_MAX_PIECE_TOKENS       1024

enum tessik_policy_id {
    TESSIK_ID_GROUP,
    TESSIK_ID_ADDRESS_GROUP,
    TESSIK_ID_PATH_GROUP,
    TESSIK_ID_NUMBER_GROUP,
    TESSIK_ID_TRANSITION_CONTROL,
    TESSIK_ID_AGGREGATOR,
    TESSIK_ID_MANAGER,
    TESSIK_ID_CONDITION,
    TESSIK_ID_NAME,
    TESSIK_ID_ACL,
    TESSIK_ID_DOMAIN,
    TESSIK_MAX_POLICY
};

enum tessik_group_id { TESSIK_PATH_GROUP, TESSIK_NUMBER_GROUP, TESSIK_ADDRESS_GROUP, TESSIK_MAX_GROUP };

enum tessik_domain_info_flags {
    TESSIK_DIF_QUOTA_WARNED,
    TESSIK_DIF_TRANSITION_FAILED,
    TESSIK_MAX_DOMAIN_INFO_FLAGS
};

enum tessik_mode_index {
    TESSIK_CONFIG_DISABLED,
    TESSIK_CONFIG_LEARNING,
    TESSIK_CONFIG_PERMISSIVE,
    TESSIK_CONFIG_ENFORCING,
    TESSIK_CONFIG_MAX_MODE,
    TESSIK_CONFIG_WANT_REJECT_LOG = 64,
    TESSIK_CONFIG_WANT_GRANT_LOG = 128,
    TESSIK_CONFIG_USE_DEFAULT = 255
};

enum tessik_pref_index { TESSIK_PREF_MAX_AUDIT_LOG, TESSIK_PREF_MAX_LEARNING_ENTRY, TESSIK_MAX_PREF };

enum tessik_memory_stat_type { TESSIK_MEMORY_POLICY, TESSIK_MEMORY_AUDIT, TESSIK_MEMORY_QUERY, TESSIK_MAX_MEMORY_STAT };

enum tessik_policy_stat_type {
    TESSIK_STAT_POLICY_UPDATES,
    TESSIK_STAT_POLICY_LEARNING,
    TESSIK_STAT_POLICY_PERMISSIVE,
    TESSIK_STAT_POLICY_ENFORCING,
    TESSIK_MAX_POLICY_STAT
};

enum tessik_acl_entry_type_index {
    TESSIK_TYPE_PATH_ACL,
    TESSIK_TYPE_PATH2_ACL,
    TESSIK_TYPE_PATH_NUMBER_ACL,
    TESSIK_TYPE_MKDEV_ACL,
    TESSIK_TYPE_MOUNT_ACL,
    TESSIK_TYPE_INET_ACL,
    TESSIK_TYPE_UNIX_ACL,
    TESSIK_TYPE_ENV_ACL,
    TESSIK_TYPE_MANUAL_TASK_ACL
};

// Bits of a path ACL's permission set.
enum tessik_path_acl_index {
    TESSIK_TYPE_EXECUTE,
    TESSIK_TYPE_READ,
    TESSIK_TYPE_WRITE,
    TESSIK_TYPE_APPEND,
    TESSIK_TYPE_UNLINK,
    TESSIK_TYPE_GETATTR,
    TESSIK_TYPE_RMDIR,
    TESSIK_TYPE_TRUNCATE,
    TESSIK_TYPE_SYMLINK,
    TESSIK_TYPE_CHROOT,
    TESSIK_TYPE_UMOUNT,
    TESSIK_MAX_PATH_OPERATION
};

// Bits of the other file ACLs' permission sets.
enum tessik_path2_acl_index { TESSIK_TYPE_LINK, TESSIK_TYPE_RENAME, TESSIK_TYPE_PIVOT_ROOT, TESSIK_MAX_PATH2_OPERATION };

enum tessik_path_number_acl_index {
    TESSIK_TYPE_CREATE,
    TESSIK_TYPE_MKDIR,
    TESSIK_TYPE_MKFIFO,
    TESSIK_TYPE_MKSOCK,
    TESSIK_TYPE_IOCTL,
    TESSIK_TYPE_CHMOD,
    TESSIK_TYPE_CHOWN,
    TESSIK_TYPE_CHGRP,
    TESSIK_MAX_PATH_NUMBER_OPERATION
};

enum tessik_mkdev_acl_index { TESSIK_TYPE_MKBLOCK, TESSIK_TYPE_MKCHAR, TESSIK_MAX_MKDEV_OPERATION };

enum tessik_network_acl_index {
    TESSIK_NETWORK_BIND,
    TESSIK_NETWORK_LISTEN,
    TESSIK_NETWORK_CONNECT,
    TESSIK_NETWORK_SEND,
    TESSIK_MAX_NETWORK_OPERATION
};

// Socket types of the network ACLs' protocol words.
#define TESSIK_SOCK_MAX 6

// Indexes of the controlled functions.
enum tessik_mac_index {
    TESSIK_MAC_FILE_EXECUTE,
    TESSIK_MAC_FILE_OPEN,
    TESSIK_MAC_FILE_CREATE,
    TESSIK_MAC_FILE_UNLINK,
    TESSIK_MAC_FILE_GETATTR,
    TESSIK_MAC_FILE_MKDIR,
    TESSIK_MAC_FILE_RMDIR,
    TESSIK_MAC_FILE_MKFIFO,
    TESSIK_MAC_FILE_MKSOCK,
    TESSIK_MAC_FILE_TRUNCATE,
    TESSIK_MAC_FILE_SYMLINK,
    TESSIK_MAC_FILE_MKBLOCK,
    TESSIK_MAC_FILE_MKCHAR,
    TESSIK_MAC_FILE_LINK,
    TESSIK_MAC_FILE_RENAME,
    TESSIK_MAC_FILE_CHMOD,
    TESSIK_MAC_FILE_CHOWN,
    TESSIK_MAC_FILE_CHGRP,
    TESSIK_MAC_FILE_IOCTL,
    TESSIK_MAC_FILE_CHROOT,
    TESSIK_MAC_FILE_MOUNT,
    TESSIK_MAC_FILE_UMOUNT,
    TESSIK_MAC_FILE_PIVOT_ROOT,
    TESSIK_MAC_NETWORK_INET_STREAM_BIND,
    TESSIK_MAC_ENVIRON = 38,
    TESSIK_MAX_MAC_INDEX = 39
};

enum tessik_mac_category_index { TESSIK_MAC_CATEGORY_FILE, TESSIK_MAC_CATEGORY_NETWORK, TESSIK_MAC_CATEGORY_MISC };

enum tessik_value_type {
    TESSIK_VALUE_TYPE_INVALID,
    TESSIK_VALUE_TYPE_DECIMAL,
    TESSIK_VALUE_TYPE_OCTAL,
    TESSIK_VALUE_TYPE_HEXADECIMAL
};

enum tessik_securityfs_interface_index {
    TESSIK_DOMAINPOLICY,
    TESSIK_EXCEPTIONPOLICY,
    TESSIK_PROCESS_STATUS,
    TESSIK_STAT,
    TESSIK_AUDIT,
    TESSIK_VERSION,
    TESSIK_PROFILE,
    TESSIK_QUERY,
    TESSIK_MANAGER
};

extern "C" {

struct tessik_acl_head {
    struct list_head list;
    s8 is_deleted;
};

struct tessik_shared_acl_head {
    struct list_head list;
    atomic_t users;
};

struct tessik_condition;

enum tessik_grant_log { TESSIK_GRANTLOG_AUTO, TESSIK_GRANTLOG_NO, TESSIK_GRANTLOG_YES };

struct tessik_acl_info {
    struct list_head list;
    struct tessik_condition *cond;
    s8 is_deleted;
    u8 type;
};

struct tessik_path_info {
    const char *name;
    u32 hash;
    u16 const_len;
    bool is_dir;
    bool is_patterned;
};

struct tessik_name {
    struct tessik_shared_acl_head head;
    struct tessik_path_info entry;
};

struct tessik_group {
    struct tessik_shared_acl_head head;
    const struct tessik_path_info *group_name;
    struct list_head member_list;
};

struct tessik_path_group {
    struct tessik_acl_head head;
    const struct tessik_path_info *member_name;
};

struct tessik_name_union {
    const struct tessik_path_info *filename;
    struct tessik_group *group;
};

struct tessik_number_union {
    unsigned long values[2];
    struct tessik_group *group;
    u8 value_type[2];
};

struct tessik_ipaddr_union {
    u8 ip[2][16];                       // minimum and maximum, network order
    struct tessik_group *group;
    bool is_ipv6;
};

struct tessik_number_group {
    struct tessik_acl_head head;
    struct tessik_number_union number;
};

struct tessik_address_group {
    struct tessik_acl_head head;
    struct tessik_ipaddr_union address;
};

struct tessik_path_acl {
    struct tessik_acl_info head;
    u16 perm;
    struct tessik_name_union name;
};

struct tessik_path2_acl {
    struct tessik_acl_info head;
    u8 perm;
    struct tessik_name_union name1;
    struct tessik_name_union name2;
};

struct tessik_path_number_acl {
    struct tessik_acl_info head;
    u8 perm;
    struct tessik_name_union name;
    struct tessik_number_union number;
};

struct tessik_mkdev_acl {
    struct tessik_acl_info head;
    u8 perm;
    struct tessik_name_union name;
    struct tessik_number_union mode;
    struct tessik_number_union major;
    struct tessik_number_union minor;
};

struct tessik_mount_acl {
    struct tessik_acl_info head;
    struct tessik_name_union dev_name;
    struct tessik_name_union dir_name;
    struct tessik_name_union fs_type;
    struct tessik_number_union flags;
};

struct tessik_inet_acl {
    struct tessik_acl_info head;
    u8 protocol;
    u8 perm;
    struct tessik_ipaddr_union address;
    struct tessik_number_union port;
};

struct tessik_unix_acl {
    struct tessik_acl_info head;
    u8 protocol;
    u8 perm;
    struct tessik_name_union name;
};

struct tessik_env_acl {
    struct tessik_acl_info head;
    const struct tessik_path_info *env;
};

struct tessik_task_acl {
    struct tessik_acl_info head;
    const struct tessik_path_info *domainname;
};

enum tessik_transition_type {
    TESSIK_TRANSITION_CONTROL_NO_RESET,
    TESSIK_TRANSITION_CONTROL_RESET,
    TESSIK_TRANSITION_CONTROL_NO_INITIALIZE,
    TESSIK_TRANSITION_CONTROL_INITIALIZE,
    TESSIK_TRANSITION_CONTROL_NO_KEEP,
    TESSIK_TRANSITION_CONTROL_KEEP,
    TESSIK_MAX_TRANSITION_TYPE
};

// Where an exec of the program (none: any) from the domain (none: any)
// leads; is_last_name compares only the domain's last program.
struct tessik_transition_control {
    struct tessik_acl_head head;
    u8 type;
    bool is_last_name;
    const struct tessik_path_info *domainname;
    const struct tessik_path_info *program;
};

// Programs matching original_name enter their domain as aggregated_name.
struct tessik_aggregator {
    struct tessik_acl_head head;
    const struct tessik_path_info *original_name;
    const struct tessik_path_info *aggregated_name;
};

// One manager: a domain name or a program path.
struct tessik_manager {
    struct tessik_acl_head head;
    const struct tessik_path_info *manager;
};

struct tessik_profile {
    const struct tessik_path_info *comment;
    u8 default_config;
    u8 config[TESSIK_CONFIG_ENTRIES];
    unsigned int pref[TESSIK_MAX_PREF];
};

struct tessik_policy_namespace {
    struct tessik_profile *profile_ptr[TESSIK_MAX_PROFILES];
    struct list_head group_list[TESSIK_MAX_GROUP];
    struct list_head policy_list[TESSIK_MAX_POLICY];
    struct list_head acl_group[TESSIK_MAX_ACL_GROUPS];
    struct list_head namespace_list;
    unsigned int profile_version;
    const char *name;
};

struct tessik_domain_info {
    struct list_head list;
    struct list_head acl_info_list;
    const struct tessik_path_info *domainname;
    struct tessik_policy_namespace *ns;
    u8 profile;
    u8 group;
    bool is_deleted;
    bool flags[TESSIK_MAX_DOMAIN_INFO_FLAGS];
    atomic_t users;
};

struct tessik_acl_param {
    char *data;
    struct list_head *list;
    struct tessik_policy_namespace *ns;
    bool is_delete;
};

struct tovra_binprm;

// The attributes of one object's inode, as conditions compare them.
struct tessik_mini_stat {
    kuid_t uid;
    kgid_t gid;
    unsigned long ino;
    umode_t mode;
    dev_t dev;
    dev_t rdev;
};

enum : u8 {
    TESSIK_PATH1,
    TESSIK_PATH1_PARENT,
    TESSIK_PATH2,
    TESSIK_PATH2_PARENT,
    TESSIK_MAX_PATH_STAT,
};

// The objects of one request, their attributes fetched once on demand.
struct tessik_obj_info {
    bool validate_done;
    bool stat_valid[TESSIK_MAX_PATH_STAT];
    struct path path1;
    struct path path2;
    struct tessik_mini_stat stat[TESSIK_MAX_PATH_STAT];
    const struct tessik_path_info *symlink_target; // the encoded target of a symlink made, or none
};

struct tessik_request_info {
    struct tessik_domain_info *domain;
    struct tovra_binprm *bprm;          // the exec being checked, or none
    struct tessik_obj_info *obj;        // the objects, or none
    struct {
        const struct tessik_path_info *filename;
        const struct tessik_path_info *matched_path;
        u8 operation;
    } path;
    struct {
        const struct tessik_path_info *filename1;
        const struct tessik_path_info *filename2;
        u8 operation;
    } path2;
    struct {
        const struct tessik_path_info *filename;
        unsigned long number;
        u8 operation;
    } path_number;
    struct {
        const struct tessik_path_info *filename;
        unsigned int mode;
        unsigned int major;
        unsigned int minor;
        u8 operation;
    } mkdev;
    struct {
        const struct tessik_path_info *type;
        const struct tessik_path_info *dir;
        const struct tessik_path_info *dev;
        unsigned long flags;
        int need_dev;                   // 0: the device is not compared
    } mount;
    struct {
        const u8 *address;              // 4 or 16 bytes, network order
        u16 port;                       // host order
        u8 protocol;
        u8 operation;
        bool is_ipv6;
    } inet_network;
    struct {
        const struct tessik_path_info *address;
        u8 protocol;
        u8 operation;
    } unix_network;
    struct tessik_acl_info *matched_acl;
    u8 param_type;
    bool granted;
    u8 retry;
    u8 profile;
    u8 mode;
    u8 type;
};

extern struct tessik_policy_namespace tessik_kernel_namespace;
extern struct tessik_domain_info tessik_kernel_domain;
extern struct list_head tessik_namespace_list;
// The namespace the collector has taken off the list and is waiting to
// free, or NULL (the policy mutex held): one made under its name
// meanwhile takes it back instead.
extern struct tessik_policy_namespace *tessik_namespace_collected;
extern struct list_head tessik_domain_list;
extern bool tessik_namespace_enabled;
extern bool tessik_policy_loaded;
extern struct mutex tessik_policy_lock;
extern unsigned int tessik_memory_used[TESSIK_MAX_MEMORY_STAT];
extern unsigned int tessik_memory_quota[TESSIK_MAX_MEMORY_STAT];
extern unsigned int tessik_stat_updated[TESSIK_MAX_POLICY_STAT];
extern const char *const tessik_mac_keywords[TESSIK_CONFIG_ENTRIES];
extern const u8 tessik_index2category[TESSIK_MAX_MAC_INDEX];
extern const char *const tessik_path_keyword[TESSIK_MAX_PATH_OPERATION];
extern const char *const tessik_proto_keyword[TESSIK_SOCK_MAX];
extern const char *const tessik_socket_keyword[TESSIK_MAX_NETWORK_OPERATION];
extern const char *const tessik_path2_keyword[TESSIK_MAX_PATH2_OPERATION];
extern const char *const tessik_path_number_keyword[TESSIK_MAX_PATH_NUMBER_OPERATION];
extern const char *const tessik_mkdev_keyword[TESSIK_MAX_MKDEV_OPERATION];

// Words, names and patterns (pure functions over text).
void tessik_normalize_line(unsigned char *buffer);
char *tessik_read_token(struct tessik_acl_param *param);
bool tessik_str_starts(char **src, const char *find);
bool tessik_permstr(const char *string, const char *keyword);
bool tessik_correct_word2(const char *string, size_t len);
bool tessik_correct_word(const char *string);
bool tessik_correct_path(const char *filename);
bool tessik_domain_def(const unsigned char *buffer);
bool tessik_correct_domain(const unsigned char *domainname);
u8 tessik_parse_ulong(unsigned long *result, char **str);
// A number in its written radix (a type outside the three: "type(N)").
void tessik_print_ulong(char *buffer, int buffer_len, unsigned long value, u8 type);
void tessik_fill_path_info(struct tessik_path_info *ptr);
bool tessik_path_matches_pattern(const struct tessik_path_info *filename,
                                 const struct tessik_path_info *pattern);
char *tessik_encode2(const char *str, int str_len);
char *tessik_encode(const char *str);

struct tessik_time {
    u16 year;
    u8 month, day, hour, min, sec;
};
void tessik_convert_time(unsigned long seconds, struct tessik_time *stamp);

// The model.
bool tessik_memory_ok(void *ptr);
void tessik_warn_oom(const char *function);
void *tessik_commit_ok(void *data, unsigned int size);
const struct tessik_path_info *tessik_get_name(const char *name);
void tessik_put_name(const struct tessik_path_info *name);
struct tessik_profile *tessik_profile(const struct tessik_policy_namespace *ns, u8 profile);
int tessik_get_mode(const struct tessik_policy_namespace *ns, u8 profile, u8 index);
struct tessik_domain_info *tessik_find_domain(const char *domainname);
struct tessik_policy_namespace *tessik_find_namespace(const char *name, unsigned int len);
struct tessik_policy_namespace *tessik_assign_namespace(const char *domainname);
struct tessik_domain_info *tessik_assign_domain(const char *domainname, bool transit);
void tessik_init_policy_namespace(struct tessik_policy_namespace *ns);
void tessik_update_stat(u8 index);
void tessik_mm_init(void);
int tessik_init(void);

// The policy language.
int tessik_write_domain2(struct tessik_policy_namespace *ns, struct list_head *list, char *data,
                         bool is_delete);
int tessik_write_profile(struct tessik_policy_namespace *ns, char *data);
int tessik_write_stat(char *data);
int tessik_write_exception(struct tessik_policy_namespace *ns, char *data, bool is_delete);
int tessik_write_manager(char *data, bool is_delete);
extern bool tessik_manage_by_non_root;
int tessik_write_file(struct tessik_acl_param *param);
int tessik_write_inet_network(struct tessik_acl_param *param);
int tessik_write_unix_network(struct tessik_acl_param *param);
int tessik_write_misc(struct tessik_acl_param *param);
int tessik_write_task(struct tessik_acl_param *param);
int tessik_update_policy(struct tessik_acl_head *new_entry, int size, struct tessik_acl_param *param,
                         bool (*check_duplicate)(const struct tessik_acl_head *, const struct tessik_acl_head *));
// Groups and the operand unions of the ACL lines; the parsers give 0,
// -EINVAL for bad text or -ENOMEM.
struct tessik_group *tessik_get_group(struct tessik_acl_param *param, u8 idx);
void tessik_put_group(struct tessik_group *group);
// The domain name at the start of param->data (blanks followed by '/' stay
// inside it), shared; none when it is not a valid domain name.
const struct tessik_path_info *tessik_get_domainname(struct tessik_acl_param *param);
int tessik_parse_name_union(struct tessik_acl_param *param, struct tessik_name_union *ptr);
int tessik_parse_number_union(struct tessik_acl_param *param, struct tessik_number_union *ptr);
int tessik_parse_ipaddr_union(struct tessik_acl_param *param, struct tessik_ipaddr_union *ptr);
void tessik_put_name_union(struct tessik_name_union *ptr);
void tessik_put_number_union(struct tessik_number_union *ptr);
// The member of a path group the name matches, or none.
const struct tessik_path_info *tessik_path_matches_group(const struct tessik_path_info *pathname,
                                                         const struct tessik_group *group);
const struct tessik_path_info *tessik_compare_name_union(const struct tessik_path_info *name,
                                                         const struct tessik_name_union *ptr);
void tessik_check_acl(struct tessik_request_info *r,
                      bool (*check_entry)(struct tessik_request_info *, const struct tessik_acl_info *));
// The audit record and the mode's answer to a checked request: 0 allow,
// 1 check again (the supervisor asked for it) or -EPERM.
__printf(2, 3) int tessik_supervisor(struct tessik_request_info *r, const char *fmt, ...);
__printf(2, 3) void tessik_write_log(struct tessik_request_info *r, const char *fmt, ...);
// The same with the line's size (its length plus 1) given.
__printf(3, 0) void tessik_write_log2(struct tessik_request_info *r, int len, const char *fmt, va_list args);
// Whether a learning domain may hold one more permission.
bool tessik_domain_quota_is_ok(struct tessik_request_info *r);
// A request's fields from the domain for one controlled function; the mode
// is returned as well.
int tessik_init_request_info(struct tessik_request_info *r, struct tessik_domain_info *domain, u8 index);
extern unsigned int tessik_log_count;
extern atomic_t tessik_query_observers;
// The execute check of an exec's program, made even with the mode
// disabled (the matched record guides the transition): 0, 1 when the
// supervisor asks for the check again, or an error.
int tessik_execute_permission(struct tessik_request_info *r, const struct tessik_path_info *filename);
// The transition-control type that applies to an exec of program from
// the domain, TESSIK_MAX_TRANSITION_TYPE when none does.
u8 tessik_transition_type(const struct tessik_policy_namespace *ns, const struct tessik_path_info *domainname,
                          const struct tessik_path_info *program);
// One path request (operation a bit of the path ACL) of the domain: 0, or
// -EPERM when the domain enforces and no record matches; learning adds one.
// obj, when given, names the object whose attributes conditions compare.
int tessik_path_permission(struct tessik_domain_info *domain, u8 operation,
                           const struct tessik_path_info *filename, struct tessik_obj_info *obj = nullptr);
// Fills the attribute slots from path1, its parent, path2 and its parent;
// a slot without an inode stays invalid.
void tessik_get_attributes(struct tessik_obj_info *obj);

} // extern "C"
