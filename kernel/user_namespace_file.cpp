// The namespace file of /proc/<pid>/ns/user: the namespace of the task's
// objective credentials. Apart from user_namespace.cpp, which stays free
// of task code.
#include <tovra/user_namespace.h>
#include <tovra/proc_ns.h>
#include <tovra/cred.h>
#include <tovra/sched.h>
#include <tovra/rcupdate.h>
#include <tovra/errno.h>

extern "C" {

static void *userns_get(struct task_struct *task)
{
    rcu_read_lock();
    struct user_namespace *user_ns = get_user_ns(__task_cred(task)->user_ns);
    rcu_read_unlock();
    return user_ns;
}

static void userns_put(void *ns)
{
    put_user_ns((struct user_namespace *)ns);
}

// FIXME(#42): joining through setns.
static int userns_install(struct nsproxy *nsproxy, void *ns)
{
    (void)nsproxy;
    (void)ns;
    return -EINVAL;
}

static unsigned int userns_inum(void *ns)
{
    return ((struct user_namespace *)ns)->proc_inum;
}

const struct proc_ns_operations userns_operations = {
    .name = "user",
    .type = CLONE_NEWUSER,
    .get = userns_get,
    .put = userns_put,
    .install = userns_install,
    .inum = userns_inum,
};

} // extern "C"
