#pragma once
// User-mode helpers: programs the kernel starts on its own behalf (the module
// loader helper, the hot-plug helper, ...), and module requests.
#include <tovra/types.h>
#include <tovra/compiler.h>
#include <tovra/gfp.h>
#include <tovra/workqueue.h>

struct cred;
struct completion;
struct ctl_table;

#define KMOD_PATH_LEN 256
#define MODULE_NAME_LEN 60          // module names, terminator included

// Wait modes of call_usermodehelper_exec.
#define UMH_NO_WAIT 0               // the helper side frees the request
#define UMH_WAIT_EXEC 1             // until the program has been started
#define UMH_WAIT_PROC 2             // until it has exited
#define UMH_KILLABLE 4              // flag: a fatal signal ends the caller's wait

enum umh_disable_depth {
    UMH_ENABLED = 0,
    UMH_FREEZING = 1,               // new helpers wait
    UMH_DISABLED = 2,               // new helpers are refused
};

struct subprocess_info {
    struct work_struct work;
    struct completion *complete;    // exchanged to NULL by whoever finishes or gives up
    const char *path;
    char **argv;
    char **envp;
    int wait;
    int retval;
    int (*init)(struct subprocess_info *info, struct cred *new_cred);
    void (*cleanup)(struct subprocess_info *info);
    void *data;
};

extern "C" {
extern char modprobe_path[KMOD_PATH_LEN];
// /proc/sys/kernel/usermodehelper: the helpers' capability limits.
extern struct ctl_table usermodehelper_table[];

// Asks user space to load the module named by the format; 0, a negative
// error or the helper's wait status. May sleep.
__printf(2, 3) int __request_module(bool wait, const char *fmt, ...);

struct subprocess_info *call_usermodehelper_setup(const char *path, char **argv, char **envp,
                                                  gfp_t gfp_mask,
                                                  int (*init)(struct subprocess_info *info,
                                                              struct cred *new_cred),
                                                  void (*cleanup)(struct subprocess_info *info),
                                                  void *data);
// Always consumes sub_info.
int call_usermodehelper_exec(struct subprocess_info *sub_info, int wait);
int call_usermodehelper(const char *path, char **argv, char **envp, int wait);

int usermodehelper_read_trylock(void);
long usermodehelper_read_lock_wait(long timeout);
void usermodehelper_read_unlock(void);
void __usermodehelper_set_disable_depth(enum umh_disable_depth depth);
int __usermodehelper_disable(enum umh_disable_depth depth);

void usermodehelper_init(void);
}

#define request_module(...) __request_module(true, __VA_ARGS__)
#define request_module_nowait(...) __request_module(false, __VA_ARGS__)

static inline int usermodehelper_disable(void)
{
    return __usermodehelper_disable(UMH_DISABLED);
}

static inline void usermodehelper_enable(void)
{
    __usermodehelper_set_disable_depth(UMH_ENABLED);
}
