#pragma once
// Program execution: the per-exec record, the registry of executable
// formats and the common steps every format's loader calls.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/user_ptr.h>
#include <uapi/tovra/personality.h>

#define BINPRM_BUF_SIZE 128

// One string of argv or envp, its NUL included.
#define MAX_ARG_STRLEN  131072
#define MAX_ARG_STRINGS 0x7FFFFFFF
// The argument area may always grow this far, whatever the stack limit.
#define ARG_STACK_MIN   131072

// interp_flags
#define BINPRM_FLAGS_ENFORCE_NONDUMP_BIT 0
#define BINPRM_FLAGS_ENFORCE_NONDUMP     (1 << BINPRM_FLAGS_ENFORCE_NONDUMP_BIT)
#define BINPRM_FLAGS_EXECFD_BIT          1
#define BINPRM_FLAGS_EXECFD              (1 << BINPRM_FLAGS_EXECFD_BIT)

// Why a privilege change at exec is unsafe (bits of tovra_binprm::unsafe).
#define LSM_UNSAFE_SHARE         0x1
#define LSM_UNSAFE_PTRACE        0x2
#define LSM_UNSAFE_PTRACE_CAP    0x4
#define LSM_UNSAFE_NO_NEW_PRIVS  0x8

// The executable-stack request of a loader to setup_arg_pages.
#define EXSTACK_DEFAULT   0
#define EXSTACK_DISABLE_X 1
#define EXSTACK_ENABLE_X  2

// Personality bits dropped when a set-ID program starts.
#define PER_CLEAR_ON_SETID 0x740000

// A format may run this deep in scripts naming interpreters.
#define BINPRM_MAX_RECURSION 5

#ifndef __ASSEMBLER__
struct file;
struct filename;
struct cred;
struct mm_struct;
struct vm_area_struct;
struct module;
struct coredump_params;

extern "C" {

// One exec: allocated zero-filled and owned by do_execve, freed by
// free_bprm. p and the string area live in the new address space mm.
struct tovra_binprm {
    char buf[BINPRM_BUF_SIZE];      // the file's first bytes, zero-padded
    struct vm_area_struct *vma;     // the new stack region
    unsigned long vma_pages;        // its pages charged to the old mm so far
    struct mm_struct *mm;           // NULL once installed (point of no return)
    unsigned long p;                // where the next string ends; moves down
    unsigned int cred_prepared : 1;
    unsigned int cap_effective : 1;
    unsigned int recursion_depth;
    struct file *file;              // write access denied while held
    struct cred *cred;              // NULL once committed
    int unsafe;                     // LSM_UNSAFE_*
    unsigned int per_clear;
    int argc, envc;
    const char *filename;           // the path as given
    const char *interp;             // the path executed; == filename unless a script changed it
    unsigned interp_flags;
    unsigned interp_data;
    unsigned long loader, exec;     // user addresses; exec is the file name (AT_EXECFN)
    char tcomm[16];
};

// An executable format, static in its loader.
struct tovra_binfmt {
    struct list_head lh;
    struct module *module;
    int (*load_binary)(struct tovra_binprm *);
    int (*load_shlib)(struct file *);
    int (*core_dump)(struct coredump_params *cprm);
    unsigned long min_coredump;
};

// Registry: tail form, head form, and the common worker (fmt not NULL).
void __register_binfmt(struct tovra_binfmt *fmt, int insert);
void unregister_binfmt(struct tovra_binfmt *fmt);
static inline void register_binfmt(struct tovra_binfmt *fmt) { __register_binfmt(fmt, 0); }
static inline void insert_binfmt(struct tovra_binfmt *fmt) { __register_binfmt(fmt, 1); }

// Consumes filename in every case. argv and envp are user (or, from a
// kernel thread, kernel) arrays ending with a NULL pointer, or NULL.
int do_execve(struct filename *filename, user_ptr<const user_ptr<const char>> argv,
              user_ptr<const user_ptr<const char>> envp);

// For format loaders, in the order they call them.
int search_binary_handler(struct tovra_binprm *bprm);
int prepare_binprm(struct tovra_binprm *bprm);
int copy_strings_kernel(int argc, const char *const *argv, struct tovra_binprm *bprm);
int remove_arg_zero(struct tovra_binprm *bprm);
int bprm_change_interp(const char *interp, struct tovra_binprm *bprm);
struct file *open_exec(const char *name);
// Bytes read or a negative error; reads with the kernel address limit.
int kernel_read(struct file *file, loff_t offset, char *addr, unsigned long count);
// The file's read operation into user memory at addr.
ssize_t read_code(struct file *file, unsigned long addr, loff_t pos, size_t len);
int flush_old_exec(struct tovra_binprm *bprm);
void setup_new_exec(struct tovra_binprm *bprm);
int setup_arg_pages(struct tovra_binprm *bprm, unsigned long stack_top, int executable_stack);
void install_exec_creds(struct tovra_binprm *bprm);
void would_dump(struct tovra_binprm *bprm, struct file *file);
void set_binfmt(struct tovra_binfmt *fmt);
// The inode of a file being executed refuses writers: 0, or -ETXTBSY
// while it is open for writing. allow_write_access takes NULL.
int deny_write_access(struct file *file);
void allow_write_access(struct file *file);

// The dumpable mode taken by set-ID programs (sysctl fs.suid_dumpable).
extern int suid_dumpable;

// The ELF format: its loaders and its core writer (fs/binfmt_elf_core.cpp):
// 1 once the notes were collected (the dump counts as written), else 0.
int load_elf_binary(struct tovra_binprm *bprm);
int load_elf_library(struct file *file);
int elf_core_dump(struct coredump_params *cprm);
int load_script(struct tovra_binprm *bprm);

} // extern "C"
#endif
