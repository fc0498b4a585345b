#pragma once
// The common audit record of a security decision: a module describes the
// object on its stack and common_tsm_audit writes one record of the subject
// and the object, framed by the module's own fields.
#include <tovra/types.h>
#include <tovra/path.h>
#include <uapi/tovra/in6.h>

struct sk_buff;
struct sock;
struct task_struct;
struct inode;
struct dentry;
struct audit_buffer;

#define TSM_AUDIT_DATA_PATH     1
#define TSM_AUDIT_DATA_NET      2
#define TSM_AUDIT_DATA_CAP      3
#define TSM_AUDIT_DATA_IPC      4
#define TSM_AUDIT_DATA_TASK     5
#define TSM_AUDIT_DATA_KEY      6
#define TSM_AUDIT_DATA_NONE     7
#define TSM_AUDIT_DATA_KMOD     8
#define TSM_AUDIT_DATA_INODE    9
#define TSM_AUDIT_DATA_DENTRY   10

#define AUREC_TSM_AUDIT         1400

extern "C" {

struct tsm_network_audit {
    int netif;                  // interface index, <= 0 for none
    struct sock *sk;
    u16 family;
    __be16 dport;
    __be16 sport;
    union {
        struct {
            __be32 daddr;
            __be32 saddr;
        } v4;
        struct {
            struct in6_addr daddr;
            struct in6_addr saddr;
        } v6;
    } fam;
};

struct common_audit_data {
    unsigned char type;         // TSM_AUDIT_DATA_*
    union {
        struct path path;
        struct dentry *dentry;
        struct inode *inode;
        struct tsm_network_audit *net;
        int cap;
        int ipc_id;
        struct task_struct *tsk;
        struct {
            u32 key;            // serial
            const char *key_desc;
        } key_struct;
        const char *kmod_name;
    } u;
    union {
        void *module_data;      // the calling module's, opaque here
    };
};

void common_tsm_audit(struct common_audit_data *a,
                      void (*pre_audit)(struct audit_buffer *, struct common_audit_data *),
                      void (*post_audit)(struct audit_buffer *, struct common_audit_data *));
int ipv4_skb_to_auditdata(struct sk_buff *skb, struct common_audit_data *ad, u8 *proto);
int ipv6_skb_to_auditdata(struct sk_buff *skb, struct common_audit_data *ad, u8 *proto);

} // extern "C"
