#pragma once
// Shared by the sysctl handlers, the base tables and their tests.
#include <tovra/sysctl.h>
#include <tovra/kmod.h>
#include <tovra/kobject.h>
#include <tovra/syslog.h>
#include <tovra/random.h>
#include <tovra/coredump.h>

extern "C" {
// Parsing and printing steps of the numeric handlers.
int proc_get_long(const char **buf, size_t *size, unsigned long *val, bool *neg,
                    const char *perm_tr, size_t perm_tr_len, char *tr);
int proc_put_long(user_ptr<char> *buf, size_t *size, u64 val, bool neg);
int proc_put_char(user_ptr<char> *buf, size_t *size, char c);

extern int cap_last_cap;
extern int unprivileged_userns_clone;
extern int ngroups_max;

extern int printk_delay_msec;
}
