// In-kernel tests of the hook layer: the default table and its answers,
// registration of a module, and the wrappers that do more than forward.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/pipe_fs_i.h>
#include <tovra/security.h>
#include <tovra/fs_iops.h>
#include <tovra/cred.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <uapi/tovra/prctl.h>
#include <uapi/tovra/mman.h>

KTEST(security, default_table_fills_every_slot)
{
    // Holds only while no module is active, so the tests have to run on a boot where none
    // registered.
    KEXPECT_EQ(security_ops, &default_security_ops);
    KEXPECT(!strcmp(default_security_ops.name, "default"));
// Expands to one check per entry of the hook list, so a hook added to the list is covered without
// touching this test. The slot's name goes into the message to show which one is empty.
#define SLOT_FILLED(kind, wrap, ret, slot, params, args, dflt) \
    KEXPECT(default_security_ops.slot != nullptr, "slot " #slot);
    SECURITY_HOOKS(SLOT_FILLED)
#undef SLOT_FILLED
    // The capability rules sit in their slots.
    KEXPECT(default_security_ops.capable == cap_capable);
    KEXPECT(default_security_ops.mmap_addr == cap_mmap_addr);
    KEXPECT(default_security_ops.task_prctl == cap_task_prctl);
    KEXPECT(default_security_ops.vm_enough_memory == cap_vm_enough_memory);
}

KTEST(security, default_answers)
{
    // Inode and dentry hooks are asked through the table: their wrappers
    // look at the (absent) inode first.
    struct answer {
        const char *hook;
        // The lambdas capture nothing, so they convert to plain function pointers. Output
        // variables inside them stay uninitialised, as only the return value is compared.
        int (*call)();
        int want;
    } answers[] = {
        { "inode_getsecurity", [] { void *b; return security_ops->inode_getsecurity(nullptr, "security.x", &b, false); }, -EOPNOTSUPP },
        { "inode_setsecurity", [] { return security_ops->inode_setsecurity(nullptr, "security.x", "v", 1, 0); }, -EOPNOTSUPP },
        { "inode_init_security", [] { return security_ops->inode_init_security(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); }, -EOPNOTSUPP },
        { "inode_getsecctx", [] { void *ctx; u32 len; return security_inode_getsecctx(nullptr, &ctx, &len); }, -EOPNOTSUPP },
        { "getprocattr", [] { char *v; return security_getprocattr(current, (char *)"current", &v); }, -EINVAL },
        { "setprocattr", [] { return security_setprocattr(current, (char *)"current", (void *)"x", 1); }, -EINVAL },
        { "socket_getpeersec_stream", [] { return security_socket_getpeersec_stream(nullptr, nullptr, nullptr, 0); }, -ENOPROTOOPT },
        { "socket_getpeersec_dgram", [] { u32 id; return security_socket_getpeersec_dgram(nullptr, nullptr, &id); }, -ENOPROTOOPT },
        { "secid_to_secctx", [] { char *d; u32 len; return security_secid_to_secctx(1, &d, &len); }, -EOPNOTSUPP },
        { "xfrm_state_pol_flow_match", [] { return security_xfrm_state_pol_flow_match(nullptr, nullptr, nullptr); }, 1 },
        { "task_prctl, not a capability option", [] { return security_task_prctl(1000, 0, 0, 0, 0); }, -ENOSYS },
        { "task_create", [] { return security_task_create(0); }, 0 },
        { "syslog", [] { return security_syslog(3); }, 0 },
        { "file_mprotect", [] { return security_file_mprotect(nullptr, 1, 1); }, 0 },
        { "mmap_file", [] { return security_mmap_file(nullptr, 3, 0); }, 0 },
        { "inode_permission slot", [] { return security_ops->inode_permission(nullptr, 4); }, 0 },
        { "socket_create", [] { return security_socket_create(2, 1, 0, 0); }, 0 },
        { "key_permission", [] { return security_key_permission(nullptr, current_cred(), 1); }, 0 },
    };
    // The hook's name is printed with a mismatch, since the loop's line is the same for every row.
    for (const auto &a : answers)
        KEXPECT_EQ(a.call(), a.want, "%s", a.hook);
}

KTEST(security, neutral_security_ids)
{
    // Starts from a value that is not zero, to prove that the hook writes the id and does not
    // leave the variable alone. It is set again before each call.
    u32 secid = 0xdead;
    security_task_getsecid(current, &secid);
    KEXPECT_EQ(secid, 0U, "task");
    secid = 0xdead;
    security_ops->inode_getsecid(nullptr, &secid);
    KEXPECT_EQ(secid, 0U, "inode");
    secid = 0xdead;
    security_ipc_getsecid(nullptr, &secid);
    KEXPECT_EQ(secid, 0U, "ipc");
    secid = 0xdead;
    KEXPECT_EQ(security_secctx_to_secid("label", 5, &secid), 0);
    KEXPECT_EQ(secid, 0U, "context");
    // The same idea for a pointer: the default must replace it with null, so that a caller does
    // not use or free a stale buffer.
    char *buffer = (char *)"stale";
    KEXPECT_EQ(security_key_getsecurity(nullptr, &buffer), 0);
    KEXPECT(buffer == nullptr);
}

KTEST(security, parsed_mount_options_need_a_module)
{
    // No parsed options is fine without a module, but a single one must be refused, as nobody
    // would enforce it.
    struct security_mnt_opts none = {};
    KEXPECT_EQ(security_sb_set_mnt_opts(nullptr, &none, 0, nullptr), 0);
    char text[] = "context=x";
    char *opts[] = { text };
    int flags[] = { 1 };
    struct security_mnt_opts one = { opts, flags, 1 };
    KEXPECT_EQ(security_sb_set_mnt_opts(nullptr, &one, 0, nullptr), -EOPNOTSUPP);
}

namespace {

// Lets the tests tell "callback not run" from "callback run and returned 0".
int initxattrs_calls;

// Stands in for a file system's callback. It returns the number behind fs_data, so a test picks
// the result; -EILSEQ, which no test asks for, reports a malformed array.
int count_initxattrs(struct inode *, const struct xattr *array, void *fs_data)
{
    initxattrs_calls++;
    // The module's entry, then one without a value that ends the array.
    if (!array[0].value || array[1].value || strcmp(array[0].name, "test"))
        return -EILSEQ;
    return *(int *)fs_data;
}

// A module of the tests: answers a few hooks, leaves the rest empty.
int test_getprocattr(struct task_struct *, char *, char **)
{
    // Differs from the default's -EINVAL, so the answer shows which table was asked.
    return 7;
}

// The protections the last mmap_file call handed to the module: as requested, and as effective.
unsigned long seen_reqprot, seen_prot;

int file_permission_calls;

// Always refuses, so a read or write that succeeds would show that the module was skipped.
int test_file_permission(struct file *, int)
{
    file_permission_calls++;
    return -EACCES;
}

int test_mmap_file(struct file *, unsigned long reqprot, unsigned long prot, unsigned long)
{
    seen_reqprot = reqprot;
    seen_prot = prot;
    return 0;
}

// Refuses when given null outputs, which is how the wrapper calls it without a callback. The value
// is a kstrdup copy because the wrapper frees it with kfree, while the name may be a constant; the
// length 6 is the five letters and the terminator.
int test_inode_init_security(struct inode *, struct inode *, const struct qstr *,
                             const char **name, void **value, size_t *len)
{
    if (!name)
        return -EOPNOTSUPP;
    *name = "test";
    *value = kstrdup("value", GFP_KERNEL);
    *len = 6;
    // If the copy fails, value is null, so the wrapper's freeing loop ends at once and -ENOMEM is
    // passed on.
    return *value ? 0 : -ENOMEM;
}

// Must equal PERSONALITY_READ_IMPLIES_EXEC in security.cpp, which sits in an unnamed namespace and
// cannot be used from here.
constexpr unsigned int READ_IMPLIES_EXEC_PERSONALITY = 0x0400000;

} // namespace

KTEST(security, init_security_without_module_attributes)
{
    initxattrs_calls = 0;
    // Any value but 0 would do: if the callback ran by mistake, this 5 or -EILSEQ would come back
    // in place of the expected 0.
    int result = 5;
    KEXPECT_EQ(security_inode_init_security(nullptr, nullptr, nullptr, count_initxattrs, &result), 0,
               "no attribute is success");
    KEXPECT_EQ(initxattrs_calls, 0);
    KEXPECT_EQ(security_inode_init_security(nullptr, nullptr, nullptr, nullptr, nullptr),
               -EOPNOTSUPP, "without a callback the slot's result stands");
}

// Registration changes the machine-wide table: the other CPUs are parked and
// the default table comes back at the end.
KTEST(security, one_module_registers_the_next_is_refused)
{
    KEXPECT_EQ(register_security(nullptr), -EINVAL);

    // Slots not set below start out null and are filled in place by registration, which the checks
    // at the end rely on.
    static struct security_operations first = { .name = "testmod" };
    first.getprocattr = test_getprocattr;
    first.mmap_file = test_mmap_file;
    first.inode_init_security = test_inode_init_security;
    first.file_permission = test_file_permission;
    static struct security_operations second = { .name = "second" };

    // A pipe for the reads and writes that must ask the module.
    struct file *pipe_files[2];
    // Made before the module is active, so only the test's own accesses are counted.
    KASSERT(create_pipe_files(pipe_files, 0) == 0);

    // Saved because the loop below changes the running task itself, which goes on to run other
    // code.
    unsigned int personality = current->personality;
    {
        // Lives until the closing brace, so the default table must be back in security_ops before
        // the block ends.
        ktest_other_cpus_parked parked;
        KEXPECT_EQ(register_security(&first), 0);
        KEXPECT_EQ(security_ops, &first);
        KEXPECT_EQ(register_security(&second), -EAGAIN);
        KEXPECT_EQ(security_ops, &first, "a refused module leaves the active one");

        char *v;
        KEXPECT_EQ(security_getprocattr(current, (char *)"current", &v), 7);
        // Reads and writes ask the module (the default answer is skipped
        // only while none is registered).
        file_permission_calls = 0;
        KEXPECT_EQ(security_file_permission(nullptr, MAY_WRITE), -EACCES);
        KEXPECT_EQ(file_permission_calls, 1);
        {
            // The buffer is a kernel variable passed as a user pointer; the guard lets the file
            // layer accept it.
            ktest_fs::kernel_ds ds;
            char c = 'x';
            loff_t pos = 0;
            file_permission_calls = 0;
            KEXPECT_EQ(vfs_write(pipe_files[1], as_user_ptr((const char *)&c), 1, &pos), -EACCES);
            // The refused write left the pipe empty, so the read also has to be turned back by the
            // check before it gets as far as waiting for data.
            KEXPECT_EQ(vfs_read(pipe_files[0], as_user_ptr(&c), 1, &pos), -EACCES);
            KEXPECT_EQ(file_permission_calls, 2, "a write and a read through the file layer");
        }

        // Rule of the effective protection: read implies exec on request.
        struct prot_case {
            bool implies;
            unsigned long prot, want;
        } prots[] = {
            { false, PROT_READ, PROT_READ },
            { true, PROT_READ, PROT_READ | PROT_EXEC },
            { true, PROT_READ | PROT_WRITE, PROT_READ | PROT_WRITE | PROT_EXEC },
            { true, PROT_READ | PROT_EXEC, PROT_READ | PROT_EXEC },
            { true, PROT_WRITE, PROT_WRITE },
            { true, PROT_NONE, PROT_NONE },
            { false, PROT_READ | PROT_WRITE, PROT_READ | PROT_WRITE },
        };
        // Each row sets or clears the one personality bit and keeps the others. No file is passed,
        // so the noexec mount rule is not exercised here.
        for (const auto &p : prots) {
            current->personality = p.implies ? personality | READ_IMPLIES_EXEC_PERSONALITY
                                             : personality & ~READ_IMPLIES_EXEC_PERSONALITY;
            // All bits set matches no expected value, so a call that never reached the module
            // cannot pass.
            seen_reqprot = seen_prot = ~0UL;
            KEXPECT_EQ(security_mmap_file(nullptr, p.prot, 0), 0);
            KEXPECT_EQ(seen_reqprot, p.prot, "implies=%d prot=%lu", p.implies, p.prot);
            KEXPECT_EQ(seen_prot, p.want, "implies=%d prot=%lu", p.implies, p.prot);
        }
        current->personality = personality;

        initxattrs_calls = 0;
        // An error from the callback must come through unchanged, even though the module's slot
        // succeeded and the value is freed in between.
        int result = -EIO;
        KEXPECT_EQ(security_inode_init_security(nullptr, nullptr, nullptr, count_initxattrs,
                                                &result), -EIO, "the callback's result");
        KEXPECT_EQ(initxattrs_calls, 1);
        result = 0;
        KEXPECT_EQ(security_inode_init_security(nullptr, nullptr, nullptr, count_initxattrs,
                                                &result), 0);

        // There is no unregister call, so the pointer is put back by hand. Leaving it out would
        // keep test_file_permission refusing reads and writes after the test.
        security_ops = &default_security_ops;
    }
    fput(pipe_files[0]);
    fput(pipe_files[1]);
    // Both tables were filled, the refused one too, with the defaults.
#define SAME_AS_DEFAULT(kind, wrap, ret, slot, params, args, dflt)                     \
    KEXPECT(second.slot == default_security_ops.slot, "second: slot " #slot);
    // Compares slot by slot: second set only its name, so each slot must hold the default,
    // although its registration was refused.
    SECURITY_HOOKS(SAME_AS_DEFAULT)
#undef SAME_AS_DEFAULT
    KEXPECT(first.ptrace_access_check == cap_ptrace_access_check);
    // Filling must touch empty slots only; the module's own function has to survive it.
    KEXPECT(first.getprocattr == test_getprocattr);
}

KTEST(security, boot_option_chooses_by_full_name)
{
    // Ten letters is the longest name that fits, and the nine-letter one is its prefix, there to
    // catch a comparison that stops early.
    static struct security_operations ten = { .name = "abcdefghij" };
    static struct security_operations nine = { .name = "abcdefghi" };
    if (ktest_booted_with("security=abcdefghijk")) {
        // Cut to ten characters: no module can carry the eleven.
        KEXPECT(!strcmp(chosen_tsm, "abcdefghij"), "chosen %s", chosen_tsm);
        KEXPECT_EQ(security_module_enable(&ten), 1);
    } else {
        // Without the option the array keeps its initial zeros, so no named table counts as
        // chosen, not even the default one.
        KEXPECT_EQ(chosen_tsm[0], 0);
        KEXPECT_EQ(security_module_enable(&ten), 0);
        KEXPECT_EQ(security_module_enable(&default_security_ops), 0);
    }
    // Checked on either boot: nine letters must not match a choice of ten, nor an absent one.
    KEXPECT_EQ(security_module_enable(&nine), 0);
}
