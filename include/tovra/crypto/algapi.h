#pragma once
// The implementers' side of the cryptographic API: front-end type objects,
// templates, instances and spawns, template parameters, request queues and
// small buffer helpers (crypto/algapi.cpp).
#include <tovra/crypto.h>
#include <tovra/list.h>

struct seq_file;
struct sk_buff;
struct module;

// A front end. The older kind fills crt_u from `init` and sizes the context
// with `ctxsize`; the newer kind surrounds the transform (`tfmsize` bytes
// in) and sets it up with `init_tfm`.
struct crypto_type {
    unsigned int (*ctxsize)(struct crypto_alg *alg, u32 type, u32 mask);
    unsigned int (*extsize)(struct crypto_alg *alg);
    int (*init)(struct crypto_tfm *tfm, u32 type, u32 mask);
    int (*init_tfm)(struct crypto_tfm *tfm);
    void (*show)(struct seq_file *m, struct crypto_alg *alg);
    int (*report)(struct sk_buff *skb, struct crypto_alg *alg);
    struct crypto_alg *(*lookup)(const char *name, u32 type, u32 mask);
    unsigned int type;
    unsigned int maskclear;
    unsigned int maskset;
    unsigned int tfmsize;
};

// Template parameters: a table of attributes, slot 0 the type, then the
// arguments, ended by an empty slot.
struct rtattr {
    unsigned short rta_len;
    unsigned short rta_type;
};
static_assert(sizeof(struct rtattr) == 4);
#define RTA_ALIGNTO 4
#define RTA_ALIGN(len) (((len) + RTA_ALIGNTO - 1) & ~(RTA_ALIGNTO - 1))
#define RTA_LENGTH(len) (RTA_ALIGN(sizeof(struct rtattr)) + (len))
#define RTA_DATA(rta) ((void *)(((char *)(rta)) + RTA_LENGTH(0)))
#define RTA_PAYLOAD(rta) ((int)((rta)->rta_len) - RTA_LENGTH(0))

enum crypto_attr_type_t {
    CRYPTOA_UNSPEC = 0,
    CRYPTOA_ALG = 1,
    CRYPTOA_TYPE = 2,
    CRYPTOA_U32 = 3,
    __CRYPTOA_MAX,
};
#define CRYPTOA_MAX (__CRYPTOA_MAX - 1)
#define CRYPTO_MAX_ATTRS 32

struct crypto_attr_alg {
    char name[CRYPTO_MAX_ALG_NAME];
};
struct crypto_attr_type {
    u32 type;
    u32 mask;
};
struct crypto_attr_u32 {
    u32 num;
};
static_assert(sizeof(struct crypto_attr_alg) == 64 && sizeof(struct crypto_attr_type) == 8);

struct crypto_instance;

struct crypto_template {
    struct list_head list;
    struct hlist_head instances;
    struct module *module;
    struct crypto_instance *(*alloc)(struct rtattr **tb);
    void (*free)(struct crypto_instance *inst);
    int (*create)(struct crypto_template *tmpl, struct rtattr **tb);
    char name[CRYPTO_MAX_ALG_NAME];
};

struct crypto_instance {
    struct crypto_alg alg;
    struct crypto_template *tmpl;
    struct hlist_node list;
    void *__ctx[] CRYPTO_MINALIGN_ATTR;
};

struct crypto_spawn {
    struct list_head list;
    struct crypto_alg *alg;         // no reference; cleared while a removal runs
    struct crypto_instance *inst;
    const struct crypto_type *frontend;
    u32 mask;
};

struct crypto_async_request;
typedef void (*crypto_completion_t)(struct crypto_async_request *req, int err);

struct crypto_async_request {
    struct list_head list;
    crypto_completion_t complete;
    void *data;
    struct crypto_tfm *tfm;
    u32 flags;
};

// Callers serialise access.
struct crypto_queue {
    struct list_head list;
    struct list_head *backlog;
    unsigned int qlen;
    unsigned int max_qlen;
};

extern "C" {
int crypto_register_template(struct crypto_template *tmpl);
void crypto_unregister_template(struct crypto_template *tmpl);
struct crypto_template *crypto_lookup_template(const char *name);

int crypto_register_instance(struct crypto_template *tmpl, struct crypto_instance *inst);
int crypto_unregister_instance(struct crypto_alg *alg);
void *crypto_alloc_instance2(const char *name, struct crypto_alg *alg, unsigned int head);
struct crypto_instance *crypto_alloc_instance(const char *name, struct crypto_alg *alg);

int crypto_init_spawn(struct crypto_spawn *spawn, struct crypto_alg *alg,
                      struct crypto_instance *inst, u32 mask);
int crypto_init_spawn2(struct crypto_spawn *spawn, struct crypto_alg *alg,
                       struct crypto_instance *inst, const struct crypto_type *frontend);
void crypto_drop_spawn(struct crypto_spawn *spawn);
struct crypto_tfm *crypto_spawn_tfm(struct crypto_spawn *spawn, u32 type, u32 mask);
void *crypto_spawn_tfm2(struct crypto_spawn *spawn);

struct crypto_attr_type *crypto_get_attr_type(struct rtattr **tb);
int crypto_check_attr_type(struct rtattr **tb, u32 type);
const char *crypto_attr_alg_name(struct rtattr *rta);
struct crypto_alg *crypto_attr_alg2(struct rtattr *rta, const struct crypto_type *frontend,
                                    u32 type, u32 mask);
int crypto_attr_u32(struct rtattr *rta, u32 *num);
struct crypto_alg *crypto_find_alg(const char *alg_name, const struct crypto_type *frontend,
                                   u32 type, u32 mask);

void crypto_init_queue(struct crypto_queue *queue, unsigned int max_qlen);
int crypto_enqueue_request(struct crypto_queue *queue, struct crypto_async_request *request);
void *__crypto_dequeue_request(struct crypto_queue *queue, unsigned int offset);
struct crypto_async_request *crypto_dequeue_request(struct crypto_queue *queue);
int crypto_tfm_in_queue(struct crypto_queue *queue, struct crypto_tfm *tfm);

void crypto_xor(u8 *dst, const u8 *src, unsigned int size);
void crypto_inc(u8 *a, unsigned int size);

// The self-test entry the crypto manager runs (crypto/testmgr.cpp).
int alg_test(const char *driver, const char *alg, u32 type, u32 mask);
}

static inline struct crypto_alg *crypto_attr_alg(struct rtattr *rta, u32 type, u32 mask)
{
    return crypto_attr_alg2(rta, nullptr, type, mask);
}
static inline void *crypto_instance_ctx(struct crypto_instance *inst) { return inst->__ctx; }
static inline struct crypto_instance *crypto_tfm_alg_instance(struct crypto_tfm *tfm)
{
    return (struct crypto_instance *)tfm->__crt_alg;
}
static inline void *crypto_tfm_ctx_aligned(struct crypto_tfm *tfm)
{
    unsigned long addr = (unsigned long)crypto_tfm_ctx(tfm);
    unsigned long align = crypto_tfm_alg_alignmask(tfm);
    if (align <= crypto_tfm_ctx_alignment())
        align = 1;
    return (void *)((addr + align - 1) & ~(align - 1));
}
static inline struct crypto_async_request *crypto_get_backlog(struct crypto_queue *queue)
{
    return queue->backlog == &queue->list
               ? nullptr
               : container_of(queue->backlog, struct crypto_async_request, list);
}
