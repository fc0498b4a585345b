#pragma once
// In-kernel tests of the module: the current task's domain for a scope.
#include <tovra/cred.h>
#include "objsec.h"

// The current task's credential record is put back at the end.
struct cred_guard {
    struct task_security_struct saved = *static_cast<struct task_security_struct *>(current_cred()->security);
    ~cred_guard()
    {
        struct cred *c = prepare_creds();
        if (c) {
            *static_cast<struct task_security_struct *>(c->security) = saved;
            commit_creds(c);
        }
    }
};

// The current task runs as the domain for the guard's lifetime, with one
// more field of its record set when asked.
struct as_domain : cred_guard {
    explicit as_domain(u32 sid, u32 task_security_struct::*field = nullptr, u32 value = 0)
    {
        struct cred *c = prepare_creds();
        if (c) {
            auto *tsec = static_cast<struct task_security_struct *>(c->security);
            tsec->sid = sid;
            if (field)
                tsec->*field = value;
            commit_creds(c);
        }
    }
};

