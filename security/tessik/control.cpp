// Tessik's control files under /sys/kernel/security/tessik: the line
// protocol of writes and the text of reads.
#include "tessik_internal.h"
#include <tovra/errno.h>
#include <tovra/fs.h>
#include <tovra/fs_file.h>
#include <tovra/init.h>
#include <tovra/cred.h>
#include <tovra/libfs.h>
#include <tovra/pid_namespace.h>
#include <tovra/poll.h>
#include <tovra/printk.h>
#include <tovra/rculist.h>
#include <tovra/sched.h>
#include <tovra/security.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>

namespace {

constexpr size_t WRITE_BUF_START = 8192;

bool has_write_handler(int type)
{
    return type == TESSIK_DOMAINPOLICY || type == TESSIK_EXCEPTIONPOLICY || type == TESSIK_PROFILE ||
           type == TESSIK_STAT || type == TESSIK_MANAGER || type == TESSIK_QUERY || type == TESSIK_PROCESS_STATUS;
}

// Grows the line buffer; false past the bound or without memory.
bool grow_write_buf(struct tessik_io_buffer *head)
{
    const size_t size = head->writebuf_size * 2;
    if (size > TESSIK_MAX_LINE_LEN)
        return false;
    char *buf = static_cast<char *>(kzalloc(size, GFP_NOFS));
    if (!buf)
        return false;
    memcpy(buf, head->write_buf, head->avail);
    kfree(head->write_buf);
    head->write_buf = buf;
    head->writebuf_size = size;
    return true;
}

int handle_line(struct tessik_io_buffer *head)
{
    char *line = head->write_buf;
    line[head->avail] = '\0';
    head->avail = 0;
    tessik_normalize_line(reinterpret_cast<unsigned char *>(line));
    if (!strcmp(line, "reset")) {
        head->selected = nullptr;
        head->read_ready = false;
        head->read_pos = 0;
        head->read_domain = nullptr;
        head->read_one_domain = false;
        head->read_transition_only = false;
        return 0;
    }
    if (head->type == TESSIK_DOMAINPOLICY && tessik_select_domain(head, line))
        return 0;
    if ((head->type == TESSIK_DOMAINPOLICY || head->type == TESSIK_EXCEPTIONPOLICY) &&
        !strcmp(line, "select transition_only")) {
        head->read_transition_only = true;
        head->read_ready = false;
        head->read_pos = 0;
        return 0;
    }
    // Asking after a process changes nothing: no manager needed.
    if (head->type == TESSIK_PROCESS_STATUS)
        return tessik_write_pid(head, line), 0;
    if (!tessik_manager())
        return -EPERM;
    if (head->type == TESSIK_QUERY)
        // A malformed answer refuses only its line, like a policy line.
        return tessik_write_answer(line), 0;
    tessik_read_guard guard;
    int error = tessik_parse_policy(head, line);
    if (error == -EPERM)
        return error;
    if (!error)
        tessik_update_stat(TESSIK_STAT_POLICY_UPDATES);
    // Other errors refuse only their line.
    return 0;
}

int tessik_open(struct inode *inode, struct file *file)
{
    return tessik_open_control(static_cast<int>(reinterpret_cast<uintptr_t>(inode->i_private)), file);
}

int tessik_release(struct inode *, struct file *file)
{
    tessik_close_control(static_cast<struct tessik_io_buffer *>(file->private_data));
    return 0;
}

ssize_t tessik_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *)
{
    return tessik_read_control(static_cast<struct tessik_io_buffer *>(file->private_data), buf, count);
}

ssize_t tessik_write(struct file *file, user_ptr<const char> buf, size_t count, loff_t *)
{
    return tessik_write_control(static_cast<struct tessik_io_buffer *>(file->private_data), buf, count);
}

} // namespace

extern "C" unsigned int tessik_poll_control(struct file *file, struct poll_table_struct *wait)
{
    auto *head = static_cast<struct tessik_io_buffer *>(file->private_data);
    if (head->type == TESSIK_AUDIT) {
        poll_wait(file, &tessik_log_wait, wait);
        return POLLOUT | POLLWRNORM | (tessik_poll_log() ? POLLIN | POLLRDNORM : 0);
    }
    if (head->type == TESSIK_QUERY) {
        poll_wait(file, &tessik_query_wait, wait);
        return POLLOUT | POLLWRNORM | (tessik_poll_query() ? POLLIN | POLLRDNORM : 0);
    }
    return POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM;
}

namespace {

bool check_task_acl(struct tessik_request_info *r, const struct tessik_acl_info *ptr)
{
    return !strcmp(container_of(ptr, struct tessik_task_acl, head)->domainname->name, r->path.filename->name);
}

ssize_t tessik_read_self(struct file *, user_ptr<char> buf, size_t count, loff_t *ppos)
{
    const char *domain = tessik_current_domain()->domainname->name;
    return simple_read_from_buffer(buf, count, ppos, domain, strlen(domain));
}

ssize_t tessik_write_self(struct file *, user_ptr<const char> buf, size_t count, loff_t *)
{
    if (!count || count > TESSIK_MAX_NAME_LEN)
        return -ENOMEM;
    char *data = static_cast<char *>(kzalloc(count + 1, GFP_NOFS));
    if (!data)
        return -ENOMEM;
    int error = copy_from_user(data, buf, count) ? -EFAULT : 0;
    if (!error) {
        tessik_normalize_line(reinterpret_cast<unsigned char *>(data));
        error = tessik_self_domain_transition(data);
    }
    kfree(data);
    return error ? error : static_cast<ssize_t>(count);
}

const struct file_operations tessik_self_operations = {
    .read = tessik_read_self,
    .write = tessik_write_self,
};

} // namespace

extern "C" {

extern const struct file_operations tessik_operations = {
    .read = tessik_read,
    .write = tessik_write,
    .poll = tessik_poll_control,
    .open = tessik_open,
    .release = tessik_release,
};

void tessik_write_pid(struct tessik_io_buffer *head, char *line)
{
    kfree(head->read.buf);
    head->read = {};
    head->read_pos = 0;
    const bool global = tessik_str_starts(&line, "global-pid ");
    unsigned long pid;
    if (tessik_parse_ulong(&pid, &line) != TESSIK_VALUE_TYPE_DECIMAL || *line || pid > 0x7fffffffUL)
        return;
    tessik_read_guard guard;
    rcu_read_lock();
    struct task_struct *task = global ? find_task_by_pid_ns(pid, &init_pid_ns) : find_task_by_vpid(pid);
    if (task) {
        const auto *domain = static_cast<const struct tessik_domain_info *>(__task_cred(task)->security);
        if (!domain)
            domain = &tessik_kernel_domain;
        // The text is built under RCU: no sleeping allocation.
        char *buf = static_cast<char *>(kmalloc(strlen(domain->domainname->name) + 32, GFP_ATOMIC));
        if (buf) {
            const int n = sprintf(buf, "%lu %u %s", pid, domain->profile, domain->domainname->name);
            head->read.buf = buf;
            head->read.len = n;
            head->read.size = n + 1;
        }
    }
    rcu_read_unlock();
}

bool tessik_manager(void)
{
    if (!smp_load_acquire(&tessik_policy_loaded))
        return true;
    if (!tessik_manage_by_non_root && (!uid_eq(current_uid(), GLOBAL_ROOT_UID) ||
                                       !uid_eq(current_euid(), GLOBAL_ROOT_UID)))
        return false;
    const char *domain = tessik_current_domain()->domainname->name;
    // Without an executable (a kernel thread) the domain alone is compared:
    // a listed domain is trusted whatever runs in it.
    char *exe = tessik_get_exe();
    bool found = false;
    {
        tessik_read_guard guard;
        struct tessik_acl_head *ptr;
        list_for_each_entry_rcu(ptr, &tessik_kernel_namespace.policy_list[TESSIK_ID_MANAGER], list) {
            const char *name = container_of(ptr, struct tessik_manager, head)->manager->name;
            if (!ptr->is_deleted && (!strcmp(name, domain) || (exe && !strcmp(name, exe)))) {
                found = true;
                break;
            }
        }
    }
    if (!found) {
        static pid_t last_pid;
        const pid_t pid = current->pid;
        if (last_pid != pid) {
            pr_warn("%s ( %s ) is not permitted to update policies.\n", domain, exe ? exe : "");
            last_pid = pid;
        }
    }
    kfree(exe);
    return found;
}

int tessik_self_domain_transition(char *name)
{
    if (!tessik_correct_domain(reinterpret_cast<const unsigned char *>(name)))
        return -EINVAL;
    tessik_read_guard guard;
    struct tessik_path_info info;
    info.name = name;
    tessik_fill_path_info(&info);
    struct tessik_request_info r{};
    r.domain = tessik_current_domain();
    r.param_type = TESSIK_TYPE_MANUAL_TASK_ACL;
    r.path.filename = &info;
    // Whatever the modes say: only a listed transition is taken.
    tessik_check_acl(&r, check_task_acl);
    if (!r.granted)
        return -EPERM;
    struct tessik_domain_info *domain = tessik_assign_domain(name, true);
    if (!domain)
        return -ENOENT;
    struct cred *cred = prepare_creds();
    if (!cred)
        return -ENOMEM;
    tessik_set_cred_domain(cred, domain);
    commit_creds(cred);
    return 0;
}

struct tessik_io_buffer *tessik_open_buffer(int type, bool reader, bool writer)
{
    auto *head = static_cast<struct tessik_io_buffer *>(kzalloc(sizeof(struct tessik_io_buffer), GFP_NOFS));
    if (!head)
        return nullptr;
    mutex_init(&head->io_sem);
    head->type = type;
    if (writer && has_write_handler(type)) {
        head->write_buf = static_cast<char *>(kzalloc(WRITE_BUF_START, GFP_NOFS));
        if (!head->write_buf) {
            kfree(head);
            return nullptr;
        }
        head->writebuf_size = WRITE_BUF_START;
        head->writer = true;
    }
    head->reader = reader;
    if (type == TESSIK_QUERY)
        tessik_query_observer(true);
    tessik_notify_gc(head, true);
    return head;
}

int tessik_open_control(int type, struct file *file)
{
    struct tessik_io_buffer *head =
        tessik_open_buffer(type, file->f_mode & FMODE_READ, file->f_mode & FMODE_WRITE);
    if (!head)
        return -ENOMEM;
    file->private_data = head;
    return 0;
}

void tessik_close_control(struct tessik_io_buffer *head)
{
    if (head->type == TESSIK_QUERY)
        tessik_query_observer(false);
    tessik_notify_gc(head, false);
}

} // extern "C"

namespace {

// The bytes of one write, io_sem held.
ssize_t write_bytes_locked(struct tessik_io_buffer *head, const char *buf, size_t len)
{
    ssize_t ret = len;
    for (size_t i = 0; i < len; i++) {
        const char c = buf[i];
        if (head->discarding) {
            head->discarding = c != '\n';
            continue;
        }
        if (c == '\n') {
            int error = handle_line(head);
            if (error) {
                ret = error;
                break;
            }
            continue;
        }
        if (head->avail >= head->writebuf_size - 1 && !grow_write_buf(head)) {
            // The line is dropped whole: no tail of it may pass as a line.
            head->avail = 0;
            head->discarding = c != '\n';
            ret = -ENOMEM;
            break;
        }
        head->write_buf[head->avail++] = c;
    }
    return ret;
}

} // namespace

void (*tessik_write_piece_hook)(struct tessik_io_buffer *head);

extern "C" {

ssize_t tessik_write_bytes(struct tessik_io_buffer *head, const char *buf, size_t len)
{
    if (mutex_lock_interruptible(&head->io_sem))
        return -EINTR;
    const ssize_t ret = write_bytes_locked(head, buf, len);
    mutex_unlock(&head->io_sem);
    return ret;
}

ssize_t tessik_read_control(struct tessik_io_buffer *head, user_ptr<char> buf, size_t count)
{
    if (mutex_lock_interruptible(&head->io_sem))
        return -EINTR;
    ssize_t ret = 0;
    // Each record or question goes out once, with its terminator; a
    // process's status once per written line; a policy text once, until
    // "reset" or a select builds it again.
    if (head->type == TESSIK_AUDIT)
        tessik_read_log(head);
    else if (head->type == TESSIK_QUERY)
        tessik_read_query(head);
    else if (head->type != TESSIK_PROCESS_STATUS)
        ret = tessik_fill_read(head);
    if (!ret) {
        const size_t n = min_t(size_t, count, head->read.len - head->read_pos);
        ret = n && copy_to_user(buf, head->read.buf + head->read_pos, n) ? -EFAULT : static_cast<ssize_t>(n);
        if (ret > 0)
            head->read_pos += n;
    }
    mutex_unlock(&head->io_sem);
    return ret;
}

ssize_t tessik_write_control(struct tessik_io_buffer *head, user_ptr<const char> buf, size_t count)
{
    if (!head->writer)
        return -ENOSYS;
    // The whole write under io_sem: another thread's write to this open
    // file must not land inside one of this write's lines.
    if (mutex_lock_interruptible(&head->io_sem))
        return -EINTR;
    char chunk[256];
    size_t done = 0;
    ssize_t ret = count;
    while (done < count) {
        const size_t n = min_t(size_t, sizeof(chunk), count - done);
        // The lines before a fault are in: their bytes count.
        if (copy_from_user(chunk, buf + done, n)) {
            ret = done ? static_cast<ssize_t>(done) : -EFAULT;
            break;
        }
        const ssize_t r = write_bytes_locked(head, chunk, n);
        if (r < 0) {
            ret = r;
            break;
        }
        done += n;
        if (auto hook = READ_ONCE(tessik_write_piece_hook))
            hook(head);
    }
    mutex_unlock(&head->io_sem);
    return ret;
}

bool tessik_select_domain(struct tessik_io_buffer *head, const char *data)
{
    if (strncmp(data, "select ", 7))
        return false;
    const char *arg = data + 7;
    struct tessik_domain_info *domain = nullptr;
    unsigned int n;
    char tail;
    tessik_read_guard guard;
    if (sscanf(arg, "pid=%u%c", &n, &tail) == 1 || sscanf(arg, "global-pid=%u%c", &n, &tail) == 1) {
        rcu_read_lock();
        struct task_struct *task = *arg == 'g' ? find_task_by_pid_ns(n, &init_pid_ns) : find_task_by_vpid(n);
        if (task) {
            domain = static_cast<struct tessik_domain_info *>(__task_cred(task)->security);
            if (!domain)
                domain = &tessik_kernel_domain;
        }
        rcu_read_unlock();
    } else if (!strncmp(arg, "domain=", 7)) {
        if (tessik_domain_def(reinterpret_cast<const unsigned char *>(arg + 7)))
            domain = tessik_find_domain(arg + 7);
    } else if (sscanf(arg, "Q=%u%c", &n, &tail) == 1) {
        domain = tessik_query_domain(n);
    } else {
        return false;
    }
    head->selected = domain;
    if (head->reader) {
        char *header = kasprintf(GFP_NOFS, "# select %s\n", arg);
        kfree(head->read_header);
        head->read_header = header;
        head->read_domain = domain;
        head->read_one_domain = true;
        head->read_transition_only = false;
        head->read_ready = false;
        head->read_pos = 0;
    }
    return true;
}

int tessik_fill_read(struct tessik_io_buffer *head)
{
    if (head->read_ready)
        return 0;
    tessik_read_guard guard;
    struct tessik_text &t = head->read;
    t.len = 0;
    t.failed = false;
    t.transition_only = head->read_transition_only;
    head->read_pos = 0;
    switch (head->type) {
    case TESSIK_DOMAINPOLICY:
        if (!head->read_one_domain) {
            tessik_print_domain_policy(&t);
            break;
        }
        if (head->read_header)
            t.puts(head->read_header);
        if (head->read_domain && head->read_domain->is_deleted)
            t.puts("# This is a deleted domain.\n");
        if (head->read_domain)
            tessik_print_domain(&t, head->read_domain);
        break;
    case TESSIK_PROFILE: {
        struct tessik_policy_namespace *ns;
        list_for_each_entry_rcu(ns, &tessik_namespace_list, namespace_list)
            tessik_print_profile(&t, ns);
        break;
    }
    case TESSIK_EXCEPTIONPOLICY: {
        struct tessik_policy_namespace *ns;
        list_for_each_entry_rcu(ns, &tessik_namespace_list, namespace_list)
            tessik_print_exception(&t, ns);
        break;
    }
    case TESSIK_MANAGER:
        tessik_print_manager(&t);
        break;
    case TESSIK_STAT:
        tessik_print_stat(&t);
        break;
    case TESSIK_VERSION:
        t.puts("2.5.0");
        break;
    default:
        return -ENOSYS;
    }
    if (t.failed)
        return -ENOMEM;
    head->read_ready = true;
    return 0;
}

} // extern "C"

extern "C" void tessik_load_builtin_policy(void)
{
    // Helpers the kernel starts get fresh domains under the root.
    static const struct {
        int type;
        const char *text;
    } builtin[] = {
        {TESSIK_PROFILE, ""},
        {TESSIK_EXCEPTIONPOLICY, "initialize_domain /sbin/modprobe from any\n"
                                 "initialize_domain /sbin/hotplug from any\n"},
        {TESSIK_DOMAINPOLICY, ""},
        {TESSIK_MANAGER, ""},
        {TESSIK_STAT, ""},
    };
    tessik_read_guard guard;
    for (const auto &b : builtin) {
        struct tessik_io_buffer head{};
        head.type = b.type;
        // A last line without its newline is not applied.
        for (const char *start = b.text, *end; (end = strchr(start, '\n')); start = end + 1) {
            char line[128];
            const size_t len = end - start;
            if (len >= sizeof(line))
                continue;
            memcpy(line, start, len);
            line[len] = '\0';
            tessik_normalize_line(reinterpret_cast<unsigned char *>(line));
            tessik_parse_policy(&head, line);
        }
    }
}

extern "C" int __init tessik_initerface_init(void)
{
    static const struct {
        const char *name;
        umode_t mode;
        int type;
    } files[] = {
        {"domain_policy", 0600, TESSIK_DOMAINPOLICY},
        {"exception_policy", 0600, TESSIK_EXCEPTIONPOLICY},
        {"manager", 0600, TESSIK_MANAGER},
        {"stat", 0644, TESSIK_STAT},
        {"profile", 0600, TESSIK_PROFILE},
        {"version", 0400, TESSIK_VERSION},
        {"audit", 0400, TESSIK_AUDIT},
        {"query", 0600, TESSIK_QUERY},
        {".process_status", 0600, TESSIK_PROCESS_STATUS},
    };
    if (current_cred()->security != &tessik_kernel_domain)
        return 0;
    struct dentry *dir = securityfs_create_dir("tessik", nullptr);
    if (IS_ERR(dir))
        return PTR_ERR(dir);
    for (const auto &f : files)
        securityfs_create_file(f.name, f.mode, dir, reinterpret_cast<void *>(static_cast<uintptr_t>(f.type)),
                               &tessik_operations);
    securityfs_create_file("self_domain", 0666, dir, nullptr, &tessik_self_operations);
    tessik_load_builtin_policy();
    return 0;
}
fs_initcall(tessik_initerface_init);
