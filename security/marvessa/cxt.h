#pragma once
// Marvessa's per-credential task context and the profile one check uses;
// shared by the hook files.
#include <tovra/marvessa.h>
#include <tovra/cred.h>
#include <tovra/printk.h>

// Error-level messages: a task can provoke them, so they share the
// kernel's message rate limit.
#define MZ_ERROR(fmt, ...)                                                  \
    do {                                                                    \
        if (printk_ratelimit())                                             \
            pr_err("Marvessa: " fmt, ##__VA_ARGS__);                        \
    } while (0)

static inline struct mz_task_cxt *cred_cxt(const struct cred *cred)
{
    return static_cast<struct mz_task_cxt *>(cred->security);
}

// The newest version of the task's profile for one check; none when the
// task runs unconfined.
class confined_profile {
public:
    explicit confined_profile(const struct cred *cred)
    {
        struct mz_profile *p = mz_get_newest_profile(mz_cred_profile(cred));
        if (p && profile_unconfined(p)) {
            mz_put_profile(p);
            p = nullptr;
        }
        p_ = p;
    }
    confined_profile() : confined_profile(current_cred()) {}
    ~confined_profile() { mz_put_profile(p_); }
    confined_profile(const confined_profile &) = delete;
    confined_profile &operator=(const confined_profile &) = delete;
    struct mz_profile *get() const { return p_; }

private:
    struct mz_profile *p_;
};

static inline bool mz_complain_mode(const struct mz_profile *p)
{
    return mz_g_profile_mode == MARVESSA_COMPLAIN || p->mode == MARVESSA_COMPLAIN;
}

static inline bool mz_kill_mode(const struct mz_profile *p)
{
    return mz_g_profile_mode == MARVESSA_KILL || p->mode == MARVESSA_KILL;
}

namespace mz_detail {

// Test-only: called by a policy load between finding its namespace
// (referenced) and taking that namespace's lock.
extern void (*replace_ns_found_hook)(struct mz_namespace *ns);
// Test-only: called by change_hat once it has the profile whose hats it
// searches.
extern void (*change_hat_root_hook)(void);

} // namespace mz_detail
