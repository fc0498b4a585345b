#pragma once
// The registry's own state and calls, shared by the files of crypto/.
#include <tovra/crypto/algapi.h>
#include <tovra/completion.h>
#include <tovra/notifier.h>
#include <tovra/pause_point.h>
#include <tovra/rwsem.h>

// A placeholder on the algorithm list: a request larval (made by a lookup
// miss, empty driver name) or a test larval (made by registration, adult
// set to the algorithm under test).
struct crypto_larval {
    struct crypto_alg alg;      // first: a larval is a descriptor with the larval bit
    struct crypto_alg *adult;   // holds a reference once set
    struct completion completion;
    u32 mask;
};

enum {
    CRYPTO_MSG_ALG_REQUEST,
    CRYPTO_MSG_ALG_REGISTER,
    CRYPTO_MSG_ALG_UNREGISTER,
    CRYPTO_MSG_TMPL_REGISTER,
    CRYPTO_MSG_TMPL_UNREGISTER,
};

extern "C" {
// Every descriptor and larval, newest first. crypto_alg_sem guards it, every
// descriptor's flags and cra_users, and crypto_template_list.
extern struct list_head crypto_alg_list;
extern struct rw_semaphore crypto_alg_sem;
extern struct srcu_notifier_head crypto_chain;
extern struct list_head crypto_template_list;

struct crypto_alg *__crypto_alg_lookup(const char *name, u32 type, u32 mask);
struct crypto_alg *crypto_alg_lookup(const char *name, u32 type, u32 mask);
struct crypto_alg *crypto_larval_lookup(const char *name, u32 type, u32 mask);
struct crypto_alg *crypto_alg_mod_lookup(const char *name, u32 type, u32 mask);
struct crypto_larval *crypto_larval_alloc(const char *name, u32 type, u32 mask);
void crypto_larval_kill(struct crypto_alg *alg);
struct crypto_alg *crypto_larval_wait(struct crypto_alg *alg);
void crypto_shoot_alg(struct crypto_alg *alg);
int crypto_probing_notify(unsigned long val, void *v);
void crypto_alg_tested(const char *name, int err);
int crypto_register_notifier(struct notifier_block *nb);
int crypto_unregister_notifier(struct notifier_block *nb);

// Registration steps shared with instances (crypto/algapi.cpp).
int crypto_check_alg(struct crypto_alg *alg);
struct crypto_larval *__crypto_register_alg(struct crypto_alg *alg);
void crypto_wait_for_test(struct crypto_larval *larval);
int crypto_remove_alg(struct crypto_alg *alg, struct list_head *list);
void crypto_remove_spawns(struct crypto_alg *alg, struct list_head *list, struct crypto_alg *nalg);
void crypto_remove_final(struct list_head *list);

unsigned int crypto_ctxsize(struct crypto_alg *alg, u32 type, u32 mask);

int crypto_init_proc(void);
void crypto_exit_proc(void);
}

struct crypto_ablkcipher;

namespace crypto_detail {
// Tests only: reached by a task whose spawn's algorithm refused a reference
// (its module is going), after the read lock went and before it is marked
// dying.
extern pause_point_of<struct crypto_alg *> spawn_refused_pause;
// Tests only: reached by a task about to finish the dependants a removal
// collected, the registry's lock released.
extern pause_point_of<struct list_head *> remove_final_pause;
// Tests only: reached by the task whose first eseqiv call has just
// switched the transform to the regular operation, its lock held.
extern pause_point_of<struct crypto_ablkcipher *> eseqiv_switched_pause;
}

static inline int crypto_is_larval(struct crypto_alg *alg) { return alg->cra_flags & CRYPTO_ALG_LARVAL; }
static inline int crypto_is_dead(struct crypto_alg *alg) { return alg->cra_flags & CRYPTO_ALG_DEAD; }
static inline int crypto_is_moribund(struct crypto_alg *alg)
{
    return alg->cra_flags & (CRYPTO_ALG_DEAD | CRYPTO_ALG_DYING);
}
static inline int crypto_is_test_larval(struct crypto_larval *larval)
{
    return larval->alg.cra_driver_name[0];
}
static inline struct crypto_alg *crypto_alg_get(struct crypto_alg *alg)
{
    atomic_inc(&alg->cra_refcnt);
    return alg;
}
static inline void crypto_alg_put(struct crypto_alg *alg)
{
    if (atomic_dec_and_test(&alg->cra_refcnt) && alg->cra_destroy)
        alg->cra_destroy(alg);
}
static inline void crypto_notify(unsigned long val, void *v)
{
    srcu_notifier_call_chain(&crypto_chain, val, v);
}

// The registry lock as guards, for early returns under it.
class crypto_read_guard {
public:
    crypto_read_guard() { down_read(&crypto_alg_sem); }
    ~crypto_read_guard() { up_read(&crypto_alg_sem); }
    crypto_read_guard(const crypto_read_guard &) = delete;
    crypto_read_guard &operator=(const crypto_read_guard &) = delete;
};
class crypto_write_guard {
public:
    crypto_write_guard() { down_write(&crypto_alg_sem); }
    ~crypto_write_guard() { up_write(&crypto_alg_sem); }
    crypto_write_guard(const crypto_write_guard &) = delete;
    crypto_write_guard &operator=(const crypto_write_guard &) = delete;
};
