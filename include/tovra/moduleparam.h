#pragma once
// Kernel and module parameters: named variables set from the command line.
#include <tovra/types.h>
#include <tovra/init.h>

struct kernel_param;

struct kernel_param_ops {
    unsigned int flags;     // KERNEL_PARAM_FL_NOARG: may be given without a value
    int (*set)(const char *val, const struct kernel_param *kp);
    int (*get)(char *buffer, const struct kernel_param *kp);
    void (*free)(void *arg);
};
#define KERNEL_PARAM_FL_NOARG 0x1

struct kparam_string {
    unsigned int maxlen;
    char *string;
};

struct kparam_array {
    unsigned int max;
    unsigned int elemsize;
    unsigned int *num;
    const struct kernel_param_ops *ops;
    void *elem;
};

struct kernel_param {
    const char *name;
    const struct kernel_param_ops *ops;
    u16 perm;
    s16 level;              // start-up level at which it applies; -1: any time
    union {
        void *arg;
        const struct kparam_string *str;
        const struct kparam_array *arr;
    };
};
static_assert(sizeof(struct kernel_param) == 16);

extern "C" {
extern const struct kernel_param __start___param[], __stop___param[];
extern const struct kernel_param_ops param_ops_bool;
extern const struct kernel_param_ops param_ops_int;
extern const struct kernel_param_ops param_ops_uint;
int param_set_bool(const char *val, const struct kernel_param *kp);
int param_get_bool(char *buffer, const struct kernel_param *kp);
int param_set_int(const char *val, const struct kernel_param *kp);
int param_get_int(char *buffer, const struct kernel_param *kp);
int param_set_uint(const char *val, const struct kernel_param *kp);
int param_get_uint(char *buffer, const struct kernel_param *kp);
extern const struct kernel_param_ops param_ops_byte, param_ops_short, param_ops_ushort,
    param_ops_long, param_ops_ulong, param_ops_invbool, param_ops_bint, param_ops_string;
int param_set_byte(const char *val, const struct kernel_param *kp);
int param_get_byte(char *buffer, const struct kernel_param *kp);
int param_set_short(const char *val, const struct kernel_param *kp);
int param_get_short(char *buffer, const struct kernel_param *kp);
int param_set_ushort(const char *val, const struct kernel_param *kp);
int param_get_ushort(char *buffer, const struct kernel_param *kp);
int param_set_long(const char *val, const struct kernel_param *kp);
int param_get_long(char *buffer, const struct kernel_param *kp);
int param_set_ulong(const char *val, const struct kernel_param *kp);
int param_get_ulong(char *buffer, const struct kernel_param *kp);
int param_set_invbool(const char *val, const struct kernel_param *kp);
int param_get_invbool(char *buffer, const struct kernel_param *kp);
int param_set_bint(const char *val, const struct kernel_param *kp);
int param_set_copystring(const char *val, const struct kernel_param *kp);
int param_get_string(char *buffer, const struct kernel_param *kp);
// Strings: a value of up to 1024 characters, copied once the slab works;
// only copies made here are ever freed.
extern const struct kernel_param_ops param_ops_charp;
int param_set_charp(const char *val, const struct kernel_param *kp);
int param_get_charp(char *buffer, const struct kernel_param *kp);
void param_free_charp(void *arg);
void maybe_kfree_parameter(void *param);
// Comma-separated arrays of any element type. param_lock held.
extern const struct kernel_param_ops param_array_ops;
int param_array_set(const char *val, const struct kernel_param *kp);
int param_array_get(char *buffer, const struct kernel_param *kp);
void param_array_free(void *arg);
bool parameq(const char *a, const char *b);
bool parameqn(const char *a, const char *b, size_t n);
// Whether a starts with all of b (parameqn over b's length, found by the
// same walk); *len is then that length.
bool parameq_start(const char *a, const char *b, size_t *len);
char *next_arg(char *args, char **param, char **val);
int parse_args(const char *doing, char *args, const struct kernel_param *params,
               unsigned num, s16 min_level, s16 max_level,
               int (*unknown)(char *param, char *val, const char *doing));
}

#ifdef TOVRA_HOST
#define __param_section
#else
#define __param_section __section("__param")
#endif

#define __module_param_call(prefix, name, ops_, arg_, perm_, level_)             \
    static const char __param_str_##name[] = prefix #name;                      \
    static const struct kernel_param __param_##name __used __param_section      \
        __aligned(4) = { __param_str_##name, ops_, perm_, level_, { arg_ } }

#define core_param(name, var, type, perm) \
    __module_param_call("", name, &param_ops_##type, &var, perm, -1)
#define module_param_named(name, value, type, perm) \
    __module_param_call(MODULE_PARAM_PREFIX, name, &param_ops_##type, &value, perm, -1)
#define module_param(name, type, perm) module_param_named(name, name, type, perm)
// An array of at most ARRAY_SIZE(array) elements; *nump (may be null)
// receives the number given.
#define module_param_array_named(name, array, type, nump, perm)                  \
    static const struct kparam_array __param_arr_##name = {                     \
        ARRAY_SIZE(array), sizeof(array[0]), nump, &param_ops_##type, array };  \
    __module_param_call(MODULE_PARAM_PREFIX, name, &param_array_ops,            \
                        (void *)&__param_arr_##name, perm, -1)
#define module_param_array(name, type, nump, perm) \
    module_param_array_named(name, name, type, nump, perm)
#ifndef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX ""
#endif

// ---- /sys/module ------------------------------------------------------------
// The directory types live in <tovra/module_kobject.h>.
struct module;
struct kset;
extern "C" {
extern struct kset *module_kset;            // /sys/module
extern int module_sysfs_initialized;
// Take and release the lock that serialises every parameter set and get.
void __kernel_param_lock(void);
void __kernel_param_unlock(void);
// The "parameters" group of a loading module, and its removal on unload.
int module_param_sysfs_setup(struct module *mod, const struct kernel_param *kparam,
                             unsigned int num_params);
void module_param_sysfs_remove(struct module *mod);
// Releases what each parameter's type owns (on unload).
void destroy_params(const struct kernel_param *params, unsigned num);
}
