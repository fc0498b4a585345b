#pragma once
// Small services shared by the whole network stack.
#include <tovra/types.h>
#include <tovra/jump_label.h>
#include <tovra/ratelimit.h>

struct sk_buff;

extern "C" {
// The shared limit of network warnings: "message_cost" and "message_burst".
extern struct ratelimit_state net_ratelimit_state;
// Switch of the stack's optional debugging warnings.
extern int net_msg_warn;

// Nonzero when a network message may be printed now.
int net_ratelimit(void);

// Fills buf with random bytes once per *done; true for the call that
// filled it. Then turns once_key off from a work item, so that later
// callers of net_get_random_once skip the locked check.
bool __net_get_random_once(void *buf, int nbytes, bool *done, struct static_key *once_key);

// Incremental update of a transport checksum after a 32-bit or 128-bit
// field changed from from to to; pseudohdr when the field is part of the
// pseudo-header.
void inet_proto_csum_replace4(__sum16 *sum, struct sk_buff *skb, __be32 from, __be32 to,
                              int pseudohdr);
void inet_proto_csum_replace16(__sum16 *sum, struct sk_buff *skb, const __be32 *from,
                               const __be32 *to, int pseudohdr);
}

#define net_get_random_once(buf, nbytes)                                              \
    ({                                                                                \
        bool ___ret = false;                                                          \
        static bool ___done = false;                                                  \
        static struct static_key ___once_key = STATIC_KEY_INIT_TRUE;                  \
        if (static_key_true(&___once_key))                                            \
            ___ret = __net_get_random_once(buf, nbytes, &___done, &___once_key);      \
        ___ret;                                                                       \
    })

// Messages of the stack under the shared limit.
#define net_ratelimited_function(function, ...)                                       \
    do {                                                                              \
        if (net_ratelimit())                                                          \
            function(__VA_ARGS__);                                                    \
    } while (0)
#define net_crit_ratelimited(fmt, ...) net_ratelimited_function(pr_crit, fmt, ##__VA_ARGS__)
#define net_warn_ratelimited(fmt, ...) net_ratelimited_function(pr_warn, fmt, ##__VA_ARGS__)
#define net_info_ratelimited(fmt, ...) net_ratelimited_function(pr_info, fmt, ##__VA_ARGS__)
#define net_dbg_ratelimited(fmt, ...) net_ratelimited_function(pr_debug, fmt, ##__VA_ARGS__)

struct net;

// A stable per-namespace value mixed into the socket tables' hashes.
static inline unsigned int net_hash_mix(const struct net *net)
{
    return (unsigned int)((unsigned long)net >> 6);
}
