#pragma once
// The store's wire format: the shared page with its two byte rings and the
// message header every request, reply and watch event starts with. The
// other end writes the response ring and its indexes: nothing read from
// this page is trusted before it has been bounded.
#include <tovra/types.h>


#ifndef __ASSEMBLER__
extern "C" {

enum xsd_sockmsg_type {
    XS_DEBUG = 0,
    XS_DIRECTORY = 1,
    XS_READ = 2,
    XS_GET_PERMS = 3,
    XS_WATCH = 4,
    XS_UNWATCH = 5,
    XS_TRANSACTION_START = 6,
    XS_TRANSACTION_END = 7,
    XS_INTRODUCE = 8,
    XS_RELEASE = 9,
    XS_GET_DOMAIN_PATH = 10,
    XS_WRITE = 11,
    XS_MKDIR = 12,
    XS_RM = 13,
    XS_SET_PERMS = 14,
    XS_WATCH_EVENT = 15,
    XS_ERROR = 16,
    XS_IS_DOMAIN_INTRODUCED = 17,
    XS_RESUME = 18,
    XS_SET_TARGET = 19,
    XS_RESTRICT = 20,
    XS_RESET_WATCHES = 21,
};

#define XS_WRITE_NONE "NONE"
#define XS_WRITE_CREATE "CREATE"
#define XS_WRITE_CREATE_EXCL "CREATE|EXCL"

struct xsd_errors {
    int errnum;
    const char *errstring;
};

// Searched in this order; an unknown name is -EINVAL.
extern const struct xsd_errors xsd_errors[];
extern const unsigned int xsd_errors_count;

struct xsd_sockmsg {
    u32 type;
    u32 req_id;
    u32 tx_id;
    u32 len;
};

enum xs_watch_type {
    XS_WATCH_PATH = 0,
    XS_WATCH_TOKEN = 1,
};

#define XENSTORE_RING_SIZE 1024
#define XENSTORE_PAYLOAD_MAX 4096
#define XENSTORE_ABS_PATH_MAX 3072
#define XENSTORE_REL_PATH_MAX 2048

typedef u32 XENSTORE_RING_IDX;
#define MASK_XENSTORE_IDX(idx) ((idx) & (XENSTORE_RING_SIZE - 1))

struct xenstore_domain_interface {
    char req[XENSTORE_RING_SIZE];
    char rsp[XENSTORE_RING_SIZE];
    XENSTORE_RING_IDX req_cons, req_prod;
    XENSTORE_RING_IDX rsp_cons, rsp_prod;
};

} // extern "C"

static_assert(sizeof(struct xsd_sockmsg) == 16);
static_assert(offsetof(struct xsd_sockmsg, req_id) == 4);
static_assert(offsetof(struct xsd_sockmsg, tx_id) == 8);
static_assert(offsetof(struct xsd_sockmsg, len) == 12);
static_assert(sizeof(struct xenstore_domain_interface) == 2064);
static_assert(offsetof(struct xenstore_domain_interface, rsp) == 1024);
static_assert(offsetof(struct xenstore_domain_interface, req_cons) == 2048);
static_assert(offsetof(struct xenstore_domain_interface, req_prod) == 2052);
static_assert(offsetof(struct xenstore_domain_interface, rsp_cons) == 2056);
static_assert(offsetof(struct xenstore_domain_interface, rsp_prod) == 2060);
#endif
