// The IPC sysctl files: every entry names a field of init_ipc_ns, and the
// handlers move it to the same field of the caller's namespace before the
// standard integer handlers run.
#include <tovra/ipc_namespace.h>
#include <tovra/ipc.h>
#include <tovra/shm.h>
#include <tovra/sysctl.h>
#include <tovra/nsproxy.h>
#include <tovra/sched.h>
#include <tovra/init.h>
#include <tovra/errno.h>
#include <tovra/kernel.h>
#include <tovra/mutex.h>

namespace {

// Lets a process read and set the IPC limits of its own namespace through one set of sysctl
// entries shared by all namespaces. An access enters at an entry's handler, which gives the
// standard integer parser a stack copy of the entry with its data pointer redirected. Three
// handlers do more once the parser is done: one destroys orphaned segments, and two join or leave
// the notifier chain that resizes msgmni, both under auto_msgmni_mutex. The tables take effect
// when the two registration functions at the end are called.
void *get_ipc(struct ctl_table *table)
{
    char *which = (char *)table->data;
    ipc_namespace *ipc_ns = current->nsproxy->ipc_ns;
    // The field's offset within init_ipc_ns is added to the caller's namespace: an entry naming
    // init_ipc_ns.msg_ctlmax yields &ipc_ns->msg_ctlmax. This holds only for data inside
    // init_ipc_ns; a pointer to some other variable would come out as a stray address.
    return which - (char *)&init_ipc_ns + (char *)ipc_ns;
}

// The entry is copied because all callers share the table: storing the moved pointer in it would
// send a concurrent caller to the wrong namespace. The extra1 and extra2 pointers are copied
// unmoved, so the bounds are common to all namespaces.
ctl_table ns_copy(ctl_table *table)
{
    ctl_table t = *table;
    t.data = get_ipc(table);
    return t;
}

// The standard handler on the caller's namespace's copy of the field.
template <proc_handler *handler>
int proc_ipc(ctl_table *table, int write, user_ptr<void> buffer, size_t *lenp, loff_t *ppos)
{
    ctl_table t = ns_copy(table);
    return handler(&t, write, buffer, lenp, ppos);
}

constexpr auto proc_ipc_dointvec = proc_ipc<proc_dointvec>;
constexpr auto proc_ipc_dointvec_minmax = proc_ipc<proc_dointvec_minmax>;
constexpr auto proc_ipc_doulongvec_minmax = proc_ipc<proc_doulongvec_minmax>;

int proc_ipc_dointvec_minmax_orphans(ctl_table *table, int write, user_ptr<void> buffer,
                                     size_t *lenp, loff_t *ppos)
{
    ipc_namespace *ns = current->nsproxy->ipc_ns;
    int err = proc_ipc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (err < 0)
        return err;
    // The flag is tested as it stands after the handler, so writing 1 also cleans up segments that
    // were orphaned before the write.
    if (ns->shm_rmid_forced)
        shm_destroy_orphaned(ns);
    return err;
}

// Writers of msgmni and auto_msgmni compare auto_msgmni before and after
// and register or unregister accordingly: one at a time, so that the flag
// says whether the namespace is on the chain.
DEFINE_MUTEX(auto_msgmni_mutex);

} // namespace

// Runs with auto_msgmni_mutex held, after the new value is parsed and before it is stored. It must
// not write msgmni or auto_msgmni through these handlers, which would wait for the same mutex.
void (*ipc_msgmni_write_hook)(void);

namespace {

// A complete write of msgmni turns the automatic sizing off. The chain may
// recompute the value at any moment until then: the written value is
// parsed aside and stored only once the namespace is off the chain, or a
// namespace made meanwhile elsewhere would replace it.
int proc_ipc_callback_dointvec_minmax(ctl_table *table, int write, user_ptr<void> buffer,
                                      size_t *lenp, loff_t *ppos)
{
    ipc_namespace *ns = current->nsproxy->ipc_ns;
    mutex_guard g(&auto_msgmni_mutex);
    // Seeding val with the current value makes a read report it, since the parser below sees val
    // and not the field.
    int val = (int)READ_ONCE(ns->msg_ctlmni);
    ctl_table t = *table;
    t.data = &val;
    size_t lenp_bef = *lenp;
    int rc = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
    if (!write || rc)
        return rc;
    if (unlikely(ipc_msgmni_write_hook))
        ipc_msgmni_write_hook();
    // The parser lowers *lenp to what it consumed, so an unchanged length means that the whole
    // write was taken.
    if (lenp_bef == *lenp)
        unregister_ipcns_notifier(ns);
    WRITE_ONCE(ns->msg_ctlmni, (unsigned)val);
    return rc;
}

int proc_ipcauto_dointvec_minmax(ctl_table *table, int write, user_ptr<void> buffer,
                                 size_t *lenp, loff_t *ppos)
{
    ipc_namespace *ns = current->nsproxy->ipc_ns;
    mutex_guard g(&auto_msgmni_mutex);
    size_t lenp_bef = *lenp;
    int oldval = ns->auto_msgmni;
    int rc = proc_ipc_dointvec_minmax(table, write, buffer, lenp, ppos);
    // The old and new flags are compared so that writing 1 over 1 does not register the namespace
    // twice, and writing 0 over 0 does not remove it twice.
    if (write && !rc && lenp_bef == *lenp && oldval != ns->auto_msgmni) {
        if (ns->auto_msgmni) {
            // Registration comes before the recomputation: a change after it arrives through the
            // chain, and one before it is covered by the value computed here.
            if (!cond_register_ipcns_notifier(ns))
                recompute_msgmni(ns);
        } else {
            unregister_ipcns_notifier(ns);
        }
    }
    return rc;
}

// The parsers read these bounds through extra1 and extra2 as int, so they must stay int and must
// outlive the tables.
int zero = 0;
int one = 1;
int int_max = INT_MAX;
int msg_max_limit_min = 1;
// The two upper limits equal HARD_MSGMAX and HARD_MSGSIZEMAX in ipc/mqueue.cpp (16777216 is 16 *
// 1024 * 1024), so a namespace limit cannot be set above what a privileged creator may ask for.
int msg_max_limit_max = 65536;
int msg_maxsize_limit_min = 128;
int msg_maxsize_limit_max = 16777216;

// maxlen decides how many values an entry holds: "sem" covers four ints, the others one value
// each. The empty last entry ends the table. A new entry must point into init_ipc_ns and pair its
// field's type with the matching int or unsigned long handler.
ctl_table ipc_kern_table[] = {
    { .procname = "shmmax", .data = &init_ipc_ns.shm_ctlmax, .maxlen = sizeof(init_ipc_ns.shm_ctlmax),
      .mode = 0644, .proc_handler = proc_ipc_doulongvec_minmax },
    { .procname = "shmall", .data = &init_ipc_ns.shm_ctlall, .maxlen = sizeof(init_ipc_ns.shm_ctlall),
      .mode = 0644, .proc_handler = proc_ipc_doulongvec_minmax },
    { .procname = "shmmni", .data = &init_ipc_ns.shm_ctlmni, .maxlen = sizeof(init_ipc_ns.shm_ctlmni),
      .mode = 0644, .proc_handler = proc_ipc_dointvec },
    { .procname = "shm_rmid_forced", .data = &init_ipc_ns.shm_rmid_forced,
      .maxlen = sizeof(init_ipc_ns.shm_rmid_forced), .mode = 0644,
      .proc_handler = proc_ipc_dointvec_minmax_orphans, .extra1 = &zero, .extra2 = &one },
    { .procname = "msgmax", .data = &init_ipc_ns.msg_ctlmax, .maxlen = sizeof(init_ipc_ns.msg_ctlmax),
      .mode = 0644, .proc_handler = proc_ipc_dointvec_minmax, .extra1 = &zero, .extra2 = &int_max },
    { .procname = "msgmni", .data = &init_ipc_ns.msg_ctlmni, .maxlen = sizeof(init_ipc_ns.msg_ctlmni),
      .mode = 0644, .proc_handler = proc_ipc_callback_dointvec_minmax, .extra1 = &zero,
      .extra2 = &int_max },
    { .procname = "msgmnb", .data = &init_ipc_ns.msg_ctlmnb, .maxlen = sizeof(init_ipc_ns.msg_ctlmnb),
      .mode = 0644, .proc_handler = proc_ipc_dointvec_minmax, .extra1 = &zero, .extra2 = &int_max },
    { .procname = "sem", .data = &init_ipc_ns.sem_ctls, .maxlen = 4 * sizeof(int), .mode = 0644,
      .proc_handler = proc_ipc_dointvec },
    { .procname = "auto_msgmni", .data = &init_ipc_ns.auto_msgmni,
      .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_ipcauto_dointvec_minmax,
      .extra1 = &zero, .extra2 = &one },
    { .procname = "sem_next_id", .data = &init_ipc_ns.ids[IPC_SEM_IDS].next_id, .maxlen = sizeof(int),
      .mode = 0644, .proc_handler = proc_ipc_dointvec_minmax, .extra1 = &zero, .extra2 = &int_max },
    { .procname = "msg_next_id", .data = &init_ipc_ns.ids[IPC_MSG_IDS].next_id, .maxlen = sizeof(int),
      .mode = 0644, .proc_handler = proc_ipc_dointvec_minmax, .extra1 = &zero, .extra2 = &int_max },
    { .procname = "shm_next_id", .data = &init_ipc_ns.ids[IPC_SHM_IDS].next_id, .maxlen = sizeof(int),
      .mode = 0644, .proc_handler = proc_ipc_dointvec_minmax, .extra1 = &zero, .extra2 = &int_max },
    {},
};

ctl_table mq_sysctls[] = {
    { .procname = "queues_max", .data = &init_ipc_ns.mq_queues_max, .maxlen = sizeof(int),
      .mode = 0644, .proc_handler = proc_ipc_dointvec },
    { .procname = "msg_max", .data = &init_ipc_ns.mq_msg_max, .maxlen = sizeof(int), .mode = 0644,
      .proc_handler = proc_ipc_dointvec_minmax, .extra1 = &msg_max_limit_min,
      .extra2 = &msg_max_limit_max },
    { .procname = "msgsize_max", .data = &init_ipc_ns.mq_msgsize_max, .maxlen = sizeof(int),
      .mode = 0644, .proc_handler = proc_ipc_dointvec_minmax, .extra1 = &msg_maxsize_limit_min,
      .extra2 = &msg_maxsize_limit_max },
    { .procname = "msg_default", .data = &init_ipc_ns.mq_msg_default, .maxlen = sizeof(int),
      .mode = 0644, .proc_handler = proc_ipc_dointvec_minmax, .extra1 = &msg_max_limit_min,
      .extra2 = &msg_max_limit_max },
    { .procname = "msgsize_default", .data = &init_ipc_ns.mq_msgsize_default, .maxlen = sizeof(int),
      .mode = 0644, .proc_handler = proc_ipc_dointvec_minmax, .extra1 = &msg_maxsize_limit_min,
      .extra2 = &msg_maxsize_limit_max },
    {},
};

} // namespace

extern "C" {

// The entries appear under /proc/sys/kernel, for example as /proc/sys/kernel/shmmax.
int ipc_sysctl_init(void)
{
    register_sysctl("kernel", ipc_kern_table);
    return 0;
}

// The queue file system's limits, registered with it.
struct ctl_table_header *mq_register_sysctl_table(void)
{
    // The header goes back to the caller, which needs it to unregister the table if its own set-up
    // fails later.
    return register_sysctl("fs/mqueue", mq_sysctls);
}

} // extern "C"
