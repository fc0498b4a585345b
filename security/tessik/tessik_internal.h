// Tessik's declarations shared by its own files only.
#pragma once

#include <tovra/tessik.h>

#include <tovra/mutex.h>
#include <tovra/pause_point.h>
#include <tovra/srcu.h>
#include <tovra/uidgid.h>
#include <tovra/user_ptr.h>
#include <tovra/wait.h>

struct file;
struct cred;
struct socket;
struct page;
struct path;
struct dentry;
struct vfsmount;
struct sockaddr;
struct msghdr;
struct poll_table_struct;

// A users count or is_deleted value of an element the collector removes.
#define TESSIK_GC_IN_PROGRESS (-1)

extern "C" {

extern unsigned long tessik_stat_modified[TESSIK_MAX_POLICY_STAT];
// Readers of the policy lists hold it; the collector waits it out.
extern struct srcu_struct tessik_ss;

struct tessik_domain_info *tessik_current_domain(void);
int tessik_update_domain(struct tessik_acl_info *new_entry, int size, struct tessik_acl_param *param,
                         bool (*check_duplicate)(const struct tessik_acl_info *, const struct tessik_acl_info *),
                         bool (*merge_duplicate)(struct tessik_acl_info *, struct tessik_acl_info *, bool));

// Text built by the readers of the control files; grows as needed.
struct tessik_text {
    char *buf = nullptr;
    size_t len = 0;
    size_t size = 0;
    bool failed = false;
    // Only what steers a transition: execute and manual-transition records.
    bool transition_only = false;
    __printf(2, 3) void printf(const char *fmt, ...);
    void puts(const char *s) { printf("%s", s); }
};

// Printers of the policy text.
void tessik_print_domain_policy(struct tessik_text *t);
// One domain's lines, deleted or not.
void tessik_print_domain(struct tessik_text *t, const struct tessik_domain_info *domain);
void tessik_print_profile(struct tessik_text *t, const struct tessik_policy_namespace *ns);
void tessik_print_stat(struct tessik_text *t);
// One ACL line after the namespace and ACL group (none: null, -1), or
// nothing when its permission set is empty.
void tessik_print_entry(struct tessik_text *t, const struct tessik_acl_info *acl, const char *ns, int group);
void tessik_print_exception(struct tessik_text *t, const struct tessik_policy_namespace *ns);
void tessik_print_manager(struct tessik_text *t);
// Moves the caller into the named domain when its domain holds a manual
// transition record for exactly that name: 0, -EINVAL, -EPERM, -ENOENT or
// -ENOMEM.
int tessik_self_domain_transition(char *name);
// The encoded name of a path ("/" after a directory), or none (free it).
char *tessik_realpath_from_path(const struct path *path);
// The name of the looked-up path, a final symbolic link not followed.
char *tessik_realpath_nofollow(const char *pathname);
// Turns a proc name at pos (in buf) that starts with the process's own
// directory into "/self/...": the new start, or -ENAMETOOLONG without room.
char *tessik_proc_self(char *buf, char *pos, pid_t tgid);
// The computed name of the current process's executable, or none (free it).
char *tessik_get_exe(void);
// A copy of one page of an exec's argument memory.
struct tessik_page_dump {
    struct page *page;                  // the page copied last (never dereferenced)
    char *data;                         // PAGE_SIZE bytes, allocated on first use
};
struct tovra_binprm;
// Copies the argument page holding pos, from pos to the page's end, to
// the same offset of dump->data: false without memory or the page.
bool tessik_dump_page(struct tovra_binprm *bprm, unsigned long pos, struct tessik_page_dump *dump);
// Hands each argument, then each environment string (encoded, bounded) to
// fn (which may change it in place) until it returns non-zero; that value, 0, or -ENOMEM when a page
// cannot be read.
int tessik_exec_strings(struct tovra_binprm *bprm, int (*fn)(void *ctx, bool env, int index, char *text),
                        void *ctx);
// The policy loader and the program whose first exec runs it.
extern const char *tessik_loader;
extern const char *tessik_trigger;
// Runs the loader at the trigger's exec while no policy is active, then
// activates what it wrote.
void tessik_load_policy(const char *filename);
// Activates the loaded policy; refused (nothing activated) when a domain's
// namespace has an unsupported profile version or its profile is undefined.
int tessik_check_profile(void);

// One open control file.
struct tessik_io_buffer {
    struct mutex io_sem;
    int type;
    bool writer;
    bool discarding;                    // skipping the rest of an overlong line
    char *write_buf;
    size_t writebuf_size;
    size_t avail;
    struct tessik_domain_info *selected;
    bool reader;
    // After a select: only this domain (or none) is printed, after the header.
    bool read_one_domain;
    bool read_transition_only;
    struct tessik_domain_info *read_domain;
    char *read_header;
    struct tessik_text read;
    bool read_ready;
    size_t read_pos;                    // bytes of read already handed out
    unsigned int query_index;           // the next question to hand out
    struct list_head list;              // tessik_io_buffer_list
    int users;                          // under tessik_io_buffer_list_lock
};

// One normalised line of a control file (a leading "delete", a namespace
// for the profile and exception files): 0 or the line's error. The
// domain-policy file's selected domain is kept in head->selected.
int tessik_parse_policy(struct tessik_io_buffer *head, char *line);
// A domain-policy line "select pid=N", "select global-pid=N",
// "select domain=NAME" or "select Q=N": true when handled (the domain, or
// none, becomes the selected one and a reader's only domain).
bool tessik_select_domain(struct tessik_io_buffer *head, const char *data);
// The domain of the waiting question with that serial, or none.
struct tessik_domain_info *tessik_query_domain(unsigned int serial);
struct tessik_io_buffer *tessik_open_buffer(int type, bool reader, bool writer);
// The file operations of the control files.
int tessik_open_control(int type, struct file *file);
ssize_t tessik_read_control(struct tessik_io_buffer *head, user_ptr<char> buf, size_t count);
ssize_t tessik_write_control(struct tessik_io_buffer *head, user_ptr<const char> buf, size_t count);
unsigned int tessik_poll_control(struct file *file, struct poll_table_struct *wait);
void tessik_close_control(struct tessik_io_buffer *head);
// Applies the built-in policy texts to the kernel namespace.
void tessik_load_builtin_policy(void);
// Appends bytes to the pending line and handles each complete line: the
// count, or -ENOMEM for a line past TESSIK_MAX_LINE_LEN (dropped up to its
// newline), -EPERM when the caller may not change the policy.
ssize_t tessik_write_bytes(struct tessik_io_buffer *head, const char *buf, size_t len);
// Builds the file's text on its first read.
int tessik_fill_read(struct tessik_io_buffer *head);
bool tessik_manager(void);
// An ACL's permission bits; one for the kinds without operations.
u16 tessik_acl_perm(const struct tessik_acl_info *acl);
// The audit and query files: the next record or question is queued in the
// reader's text when nothing of the last one is pending.
void tessik_read_log(struct tessik_io_buffer *head);
bool tessik_poll_log(void);
void tessik_read_query(struct tessik_io_buffer *head);
bool tessik_poll_query(void);
extern wait_queue_head_t tessik_log_wait;
extern wait_queue_head_t tessik_query_wait;
// ".process_status": a written "<pid>" or "global-pid <pid>" queues that
// process's "<pid> <profile> <domain>" for the next read, or nothing.
void tessik_write_pid(struct tessik_io_buffer *head, char *line);
// A supervisor's answer line "A<serial>=<answer>": 0 or -EINVAL.
int tessik_write_answer(char *line);
// The query file's observers: open adds one, the last close fails the
// waiting questions.
void tessik_query_observer(bool open);
// Whether a member of the number group overlaps [min, max].
bool tessik_number_matches_group(unsigned long min, unsigned long max, const struct tessik_group *group);
bool tessik_compare_number_union(unsigned long value, const struct tessik_number_union *ptr);
// The socket hooks.
int tessik_socket_bind(struct socket *sock, struct sockaddr *addr, int addr_len);
int tessik_socket_listen(struct socket *sock, int backlog);
int tessik_socket_connect(struct socket *sock, struct sockaddr *addr, int addr_len);
int tessik_socket_sendmsg(struct socket *sock, struct msghdr *msg, int size);
// A number union as a condition prints it: bounds or "@" and the group.
void tessik_print_number(struct tessik_text *t, const struct tessik_number_union *u);
// The conditions after an ACL's operands: the shared record (one more
// user) or none when the text is invalid.
struct tessik_condition *tessik_get_condition(struct tessik_acl_param *param);
void tessik_put_condition(struct tessik_condition *cond);
void tessik_del_condition(struct tessik_condition *cond);
extern const char *const tessik_condition_keyword[];
// An exec's arguments and environment as a record shows them (free it).
char *tessik_print_bprm(struct tovra_binprm *bprm);
bool tessik_condition(struct tessik_request_info *r, const struct tessik_condition *cond);
// " " and each element, as the line gives them back.
void tessik_print_condition(struct tessik_text *t, const struct tessik_condition *cond);
// The transition preference of the condition, or none.
const struct tessik_path_info *tessik_condition_transit(const struct tessik_condition *cond);
// The condition's grant_log choice: TESSIK_GRANTLOG_AUTO, _NO or _YES.
u8 tessik_condition_grant_log(const struct tessik_condition *cond);
// Frees the conditions no ACL uses (the policy mutex held; it may be
// dropped and taken again while readers are waited out).
void tessik_collect_conditions(void);
// Adds the rejected request of a record's operation line to the domain.
void tessik_add_entry(struct tessik_domain_info *domain, char *header);
// The shared-name table for the collector.
unsigned int tessik_name_buckets(void);
struct list_head *tessik_name_bucket(unsigned int i);
// Drops the names and groups an ACL record holds.
void tessik_del_acl(struct tessik_acl_info *acl);
// Removes one element the collector found unused (the policy mutex held;
// dropped while readers are waited out): freed, or put back when something
// still holds it.
void tessik_try_to_gc(enum tessik_policy_id type, struct list_head *element);
// Unlinks and frees deleted records, unused domains, groups and names.
void tessik_collect_entry(void);
// Registers an opened control file, or closes one (a writer's close starts
// the collector).
void tessik_notify_gc(struct tessik_io_buffer *head, bool is_register);
// Sets the credential's domain; the domain's users count its credentials.
void tessik_set_cred_domain(struct cred *cred, struct tessik_domain_info *domain);
// The open hook: the opening credentials' domain reads, writes or appends.
int tessik_file_open(struct file *file, const struct cred *cred);
// Read, write or append permission of the domain for open flags.
int tessik_check_open_permission(struct tessik_domain_info *domain, const struct path *path, int flags);
// The checks behind the file hooks: 0 or an error (outside enforcing
// mode always 0, the mount check aside).
int tessik_path_perm(u8 operation, const struct path *path, const char *symlink_target = nullptr);
int tessik_path_number_perm(u8 type, const struct path *path, unsigned long number);
int tessik_mkdev_perm(u8 operation, const struct path *path, unsigned int mode, unsigned int dev);
int tessik_path2_perm(u8 operation, const struct path *path1, const struct path *path2);
int tessik_mount_permission(const char *dev_name, const struct path *path, const char *type, unsigned long flags,
                            void *data);
// One environment variable's name against the request's domain.
int tessik_env_perm(struct tessik_request_info *r, const char *name);
// The file hooks.
int tessik_path_unlink(struct path *dir, struct dentry *dentry);
int tessik_path_mkdir(struct path *dir, struct dentry *dentry, umode_t mode);
int tessik_path_rmdir(struct path *dir, struct dentry *dentry);
int tessik_path_mknod(struct path *dir, struct dentry *dentry, umode_t mode, unsigned int dev);
int tessik_path_truncate(struct path *path);
int tessik_path_symlink(struct path *dir, struct dentry *dentry, const char *old_name);
int tessik_path_link(struct dentry *old_dentry, struct path *new_dir, struct dentry *new_dentry);
int tessik_path_rename(struct path *old_dir, struct dentry *old_dentry, struct path *new_dir,
                       struct dentry *new_dentry);
int tessik_path_chmod(struct path *path, umode_t mode);
int tessik_path_chown(struct path *path, kuid_t uid, kgid_t gid);
int tessik_path_chroot(struct path *path);
int tessik_inode_getattr(struct vfsmount *mnt, struct dentry *dentry);
int tessik_file_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
int tessik_file_fcntl(struct file *file, unsigned int cmd, unsigned long arg);
int tessik_sb_mount(const char *dev_name, struct path *path, const char *type, unsigned long flags, void *data);
int tessik_sb_umount(struct vfsmount *mnt, int flags);
int tessik_sb_pivotroot(struct path *old_path, struct path *new_path);

} // extern "C"

namespace tessik_gc {
// Whether an open control file selects the element (its domain for
// writing, or the one domain it reads).
bool selected_by_a_file(const void *element);
}
// Tests only: called by the collector's walk over the open control files
// once it let go of a buffer (freed when its file closed meanwhile) and
// released the list lock, before it moves on.
extern void (*tessik_gc_buffer_dropped_hook)(const void *buffer);
// Tests only: called by a control file's write after each piece it copied
// from the caller, io_sem held.
extern void (*tessik_write_piece_hook)(struct tessik_io_buffer *head);
// Held while a learning domain's entries are counted and one is added.
extern struct mutex tessik_learning_lock;
// Tests only: the task named calls fn once while it learns, between finding
// room under the quota and adding the entry, tessik_learning_lock held.
extern pause_point_of<> tessik_learn_pause;
// Tests only: a true answer fails the encoding of that text as an
// allocation failure would.
extern bool (*tessik_encode_fails_hook)(const char *str, int len);
// Tests only: called by the printer of an ACL line once it read the
// record's permission bits, before it prints them.
extern void (*tessik_print_entry_hook)(const struct tessik_acl_info *acl);

// A read-side section over the policy lists.
class tessik_read_guard {
public:
    tessik_read_guard() : idx_(srcu_read_lock(&tessik_ss)) {}
    ~tessik_read_guard() { srcu_read_unlock(&tessik_ss, idx_); }
    tessik_read_guard(const tessik_read_guard &) = delete;
    tessik_read_guard &operator=(const tessik_read_guard &) = delete;

private:
    int idx_;
};

// Sets a domain's warn-once flag; true only for the one caller that found
// it clear, however many execs or requests meet it at once.
static inline bool tessik_set_flag_once(bool *flag)
{
    return !READ_ONCE(*flag) && !__atomic_exchange_n(flag, true, __ATOMIC_RELAXED);
}
