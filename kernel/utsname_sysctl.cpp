// /proc/sys/kernel/{ostype,osrelease,version,hostname,domainname}: the
// names of the reader's UTS namespace; host and domain name can be polled.
#include <tovra/utsname.h>
#include <tovra/sysctl.h>
#include <tovra/kernel.h>
#include <tovra/init.h>
#include <tovra/nsproxy.h>
#include <tovra/rwsem.h>
#include <tovra/sched.h>
#include <tovra/string.h>

namespace {

// The same field in the caller's namespace as data points at in the initial one.
char *get_uts(struct ctl_table *table)
{
    char *which = static_cast<char *>(table->data);
    struct uts_namespace *uts_ns = current->nsproxy->uts_ns;
    // Keeps the field's offset and swaps the base: data 70 bytes into init_uts_ns gives the
    // address 70 bytes into the caller's namespace.
    return which - reinterpret_cast<char *>(&init_uts_ns) + reinterpret_cast<char *>(uts_ns);
}

} // namespace

extern "C" {

// The copy to or from user space runs on a private buffer, never with
// uts_sem held.
static int proc_do_uts_string(struct ctl_table *table, int write, user_ptr<void> buffer,
                              size_t *lenp, loff_t *ppos)
{
    char tmp[__NEW_UTS_LEN + 1];
    // The copies below move sizeof(tmp) bytes whichever field is chosen, so every field served
    // here must be as long as nodename.
    static_assert(sizeof(tmp) == sizeof(init_uts_ns.name.nodename));
    // A private copy of the entry, so that redirecting data to tmp leaves the shared table as it
    // is for concurrent callers.
    struct ctl_table uts_table = *table;
    uts_table.data = tmp;
    uts_table.maxlen = sizeof(tmp);
    char *field = get_uts(table);
    down_read(&uts_sem);
    // Needed for a write too: the whole buffer is stored back afterwards, so bytes the handler
    // leaves alone must hold the old name, not stack contents.
    memcpy(tmp, field, sizeof(tmp));
    up_read(&uts_sem);
    tmp[sizeof(tmp) - 1] = 0;
    int r = proc_dostring(&uts_table, write, buffer, lenp, ppos);
    // A read or a failed write leaves the namespace untouched.
    if (write && !r) {
        down_write(&uts_sem);
        memcpy(field, tmp, sizeof(tmp));
        up_write(&uts_sem);
        proc_sys_poll_notify(table->poll);
    }
    return r;
}

} // extern "C"

namespace {

// One poll object serves all namespaces, so a change in one signals it for the others too.
DEFINE_CTL_TABLE_POLL(hostname_poll);
DEFINE_CTL_TABLE_POLL(domainname_poll);

// uts_proc_notify indexes this table by enum uts_proc, so the order must match the enum.
struct ctl_table uts_kern_table[] = {
    { .procname = "ostype", .data = init_uts_ns.name.sysname,
      .maxlen = sizeof(init_uts_ns.name.sysname), .mode = 0444,
      .proc_handler = proc_do_uts_string },
    { .procname = "osrelease", .data = init_uts_ns.name.release,
      .maxlen = sizeof(init_uts_ns.name.release), .mode = 0444,
      .proc_handler = proc_do_uts_string },
    { .procname = "version", .data = init_uts_ns.name.version,
      .maxlen = sizeof(init_uts_ns.name.version), .mode = 0444,
      .proc_handler = proc_do_uts_string },
    { .procname = "hostname", .data = init_uts_ns.name.nodename,
      .maxlen = sizeof(init_uts_ns.name.nodename), .mode = 0644,
      .proc_handler = proc_do_uts_string, .poll = &hostname_poll },
    { .procname = "domainname", .data = init_uts_ns.name.domainname,
      .maxlen = sizeof(init_uts_ns.name.domainname), .mode = 0644,
      .proc_handler = proc_do_uts_string, .poll = &domainname_poll },
    {},
};
// Six entries, the empty terminator included, put UTS_PROC_DOMAINNAME at index 4; this checks the
// count, not the order.
static_assert(ARRAY_SIZE(uts_kern_table) == UTS_PROC_DOMAINNAME + 2);

} // namespace

extern "C" {

void uts_proc_notify(enum uts_proc proc)
{
    proc_sys_poll_notify(uts_kern_table[proc].poll);
}

static int __init utsname_sysctl_init(void)
{
    register_sysctl("kernel", uts_kern_table);
    return 0;
}
device_initcall(utsname_sysctl_init);

} // extern "C"
