#pragma once
// ICMP for IPv4: the errors the stack reports about packets (icmp_send),
// the receive handler of protocol 1 with its echo and timestamp replies,
// and the delivery of received errors to the protocols that sent the
// offending packets.
#include <tovra/types.h>
#include <tovra/skbuff.h>
#include <tovra/inet_sock.h>
#include <uapi/tovra/icmp.h>

struct net;

// A destination-unreachable code as a socket error; fatal ones are hard
// errors for connected sockets.
struct icmp_err {
    int errno;
    unsigned int fatal : 1;
};

// One outgoing ICMP message: what it answers and what it quotes or echoes.
struct icmp_bxm {
    struct sk_buff *skb;                // the packet answered
    int offset;                         // where the quoted data starts in it
    int data_len;                       // bytes of it sent
    struct {
        struct icmphdr icmph;
        __be32 times[3];                // timestamp replies only
    } data;
    int head_len;                       // 8, or 20 for a timestamp reply
    struct ip_options_data replyopts;
};

extern "C" {
extern const struct icmp_err icmp_err_convert[];

// Reports an ICMP message about skb_in to its sender; never fails visibly.
// info: the second header word (gateway, MTU in the low 16 bits in
// network order, or the parameter-problem pointer). Any context.
void icmp_send(struct sk_buff *skb_in, int type, int code, __be32 info);
// Receive and error handlers of protocol 1; icmp_rcv consumes skb.
int icmp_rcv(struct sk_buff *skb);
void icmp_err(struct sk_buff *skb, u32 info);
void icmp_out_count(struct net *net, unsigned char type);
int icmp_init(void);
}

static inline struct icmphdr *icmp_hdr(const struct sk_buff *skb)
{
    return (struct icmphdr *)skb_transport_header(skb);
}
