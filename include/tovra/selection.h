#pragma once
// The console selection, its paste, and the screen devices /dev/vcs*.
#include <tovra/types.h>
#include <tovra/user_ptr.h>
#include <uapi/tovra/kd.h>

struct tty_struct;
struct vc_data;

extern "C" {
// Console lock held: the foreground console's selection from a request in
// user memory (-EFAULT), or from a kernel record.
int set_selection(user_ptr<const struct tiocl_selection> sel, struct tty_struct *tty);
int set_selection_kernel(const struct tiocl_selection *v, struct tty_struct *tty);
// May sleep; takes the console lock itself. Returns 0 or a negative errno.
int paste_selection(struct tty_struct *tty);
// Console lock held; called wherever the selected cells may change.
void clear_selection(void);
// Console lock held: whether vc holds the selection.
bool vc_is_sel(struct vc_data *vc);
// The word-character table from 32 bytes of user memory.
int sel_loadlut(user_ptr<const void> p);
int mouse_reporting(void);

// Called by vty_init; panics when the major cannot be had.
int vcs_init(void);
// Console lock held: the device nodes of console index (vcsN+1, vcsaN+1).
int vcs_make_sysfs(int index);
void vcs_remove_sysfs(int index);
}
