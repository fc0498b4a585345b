#pragma once
// Helpers of the crypto suite's cases.
#include "internal.h"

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

} // namespace crypto_ktest
