#pragma once
// Helpers of the crypto suite's cases.
#include "internal.h"
#include <tovra/crypto/compress.h>
#include <tovra/crypto/hash.h>
#include <tovra/ktest.h>

namespace crypto_ktest {

// Entries on the algorithm list whose generic name is `name`.
inline int list_entries(const char *name)
{
    crypto_read_guard g;
    struct crypto_alg *q;
    int n = 0;
    list_for_each_entry(q, &crypto_alg_list, cra_list)
        n += !strcmp(q->cra_name, name);
    return n;
}

template <typename Fault>
struct fault_case {
    Fault fault;
    const char *msg;    // nullptr: the correct one, no "alg:" error at all
};

inline struct crypto_alg *base_of(struct crypto_alg *alg) { return alg; }
inline struct crypto_alg *base_of(struct shash_alg *alg) { return &alg->base; }
inline struct crypto_alg *base_of(struct pcomp_alg *alg) { return &alg->base; }

// Registers a copy of the algorithm with each fault, each in its own slot
// of `algs` (static storage of the caller's: a removed algorithm is never
// registered again): it must come out tested exactly when it has none, and
// the log must hold the case's message.
template <typename Fault, size_t N, typename Alg, typename Reg, typename Unreg>
void judge_faults(struct ktest *__kt, Fault &mode, const fault_case<Fault> (&cases)[N],
                  Alg (&algs)[N], const Alg &tmpl, Reg reg, Unreg unreg)
{
    for (size_t i = 0; i < N; i++) {
        const auto &c = cases[i];
        const char *what = c.msg ?: "no error for the correct one";
        algs[i] = tmpl;
        mode = c.fault;
        bool logged;
        {
            ktest_console_capture cap;
            KASSERT(reg(&algs[i]) == 0, "registration succeeds whatever the test says: %s", what);
            logged = c.msg ? cap.contains(c.msg) : !cap.contains("alg: ");
        }
        KEXPECT(logged, "%s", what);
        KEXPECT_EQ(!!(base_of(&algs[i])->cra_flags & CRYPTO_ALG_TESTED), c.fault == Fault::none,
                   "%s", what);
        KEXPECT_EQ(unreg(&algs[i]), 0, "%s", what);
    }
    mode = Fault::none;
}

} // namespace crypto_ktest
