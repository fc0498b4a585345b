#pragma once
// For in-kernel tests: the current task runs with a private, counted copy
// of its credentials, edited before it is installed, for the lifetime of
// the object; commit_creds may replace it meanwhile. The task's own records
// come back at the end.
#include <tovra/cred.h>
#include <tovra/sched.h>
#include <tovra/rcupdate.h>

class cred_sandbox {
public:
    template <typename Edit>
    explicit cred_sandbox(Edit edit)
        : saved_real_(current->real_cred), saved_(current->cred)
    {
        struct cred *c = prepare_creds();
        ok_ = c != nullptr;
        if (!ok_)
            return;
        edit(c);
        // One reference for each of the two pointers, as commit_creds keeps.
        get_cred(c);
        rcu_assign_pointer(current->real_cred, c);
        rcu_assign_pointer(current->cred, c);
    }
    cred_sandbox() : cred_sandbox([](struct cred *) {}) {}
    ~cred_sandbox()
    {
        if (!ok_)
            return;
        const struct cred *c = current->real_cred;
        rcu_assign_pointer(current->real_cred, saved_real_);
        rcu_assign_pointer(current->cred, saved_);
        put_cred(c);
        put_cred(c);
    }
    cred_sandbox(const cred_sandbox &) = delete;
    cred_sandbox &operator=(const cred_sandbox &) = delete;
    bool ok() const { return ok_; }

private:
    const struct cred *saved_real_;
    const struct cred *saved_;
    bool ok_;
};

template <typename... Caps>
inline kernel_cap_t caps_of(Caps... caps)
{
    kernel_cap_t set = CAP_EMPTY_SET;
    (cap_raise(set, caps), ...);
    return set;
}

inline bool cap_eq(kernel_cap_t a, kernel_cap_t b)
{
    return a.cap[0] == b.cap[0] && a.cap[1] == b.cap[1];
}
