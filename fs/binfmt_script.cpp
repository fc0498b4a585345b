// The "#!" loader: the interpreter named on a script's first line runs
// with the script's path as its argument. Nesting is bounded by the format
// search's depth limit.
#include <tovra/fs.h>
#include <tovra/binfmts.h>
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/init.h>
#include <tovra/module.h>
#include <tovra/export.h>
#include "binfmt_script_line.h"

extern "C" {

int load_script(struct tovra_binprm *bprm)
{
    const char *i_name, *i_arg;
    if (bprm->buf[0] != '#' || bprm->buf[1] != '!')
        return -ENOEXEC;

    // The script itself is not executed: give it up. With file NULL, an
    // error from here on ends the search.
    allow_write_access(bprm->file);
    fput(bprm->file);
    bprm->file = nullptr;

    int retval = script_line::parse(bprm->buf, BINPRM_BUF_SIZE, &i_name, &i_arg);
    if (retval)
        return retval;
    char interp[BINPRM_BUF_SIZE];
    strlcpy(interp, i_name, sizeof(interp));

    // The stack grows down: pushed in reverse order of the new argv.
    retval = remove_arg_zero(bprm);
    if (retval)
        return retval;
    retval = copy_strings_kernel(1, &bprm->interp, bprm);
    if (retval < 0)
        return retval;
    bprm->argc++;
    if (i_arg) {
        retval = copy_strings_kernel(1, &i_arg, bprm);
        if (retval < 0)
            return retval;
        bprm->argc++;
    }
    const char *name = interp;
    retval = copy_strings_kernel(1, &name, bprm);
    if (retval)
        return retval;
    bprm->argc++;
    retval = bprm_change_interp(interp, bprm);
    if (retval < 0)
        return retval;

    struct file *file = open_exec(interp);
    if (IS_ERR(file))
        return (int)PTR_ERR(file);
    bprm->file = file;
    // Set-ID bits come from the interpreter, not from the script.
    retval = prepare_binprm(bprm);
    if (retval < 0)
        return retval;
    return search_binary_handler(bprm);
}

struct tovra_binfmt script_format = {
    .lh = LIST_HEAD_INIT(script_format.lh),
    .module = THIS_MODULE,
    .load_binary = load_script,
    .load_shlib = nullptr,
    .core_dump = nullptr,
    .min_coredump = 0,
};

// First in the search whatever the link order of the two formats' start-up
// calls: the ELF loader registers at the tail.
static int __init init_script_binfmt(void)
{
    insert_binfmt(&script_format);
    return 0;
}

// Built in, this is never called and not kept.
static void __exit exit_script_binfmt(void)
{
    unregister_binfmt(&script_format);
}

} // extern "C"
core_initcall(init_script_binfmt);
module_exit(exit_script_binfmt);
