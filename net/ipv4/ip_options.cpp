// IPv4 header options: the parser that checks received and user-supplied
// option blocks and records where each known option sits, and the rewriting
// done on receive, forwarding, fragmentation, replies and output.
//
// Every offset into an option comes from a byte of outside input: the
// parser proves each one against the option's own length before anything
// after it reads or writes there, so the later passes may trust the
// summary it leaves in struct ip_options.
#define pr_fmt(fmt) "IPv4: " fmt

#include <tovra/ip.h>
#include <tovra/route.h>
#include <uapi/tovra/icmp.h>
#include <tovra/ip_fib.h>
#include <tovra/inetdevice.h>
#include <tovra/capability.h>
#include <tovra/net_utils.h>
#include <tovra/timekeeping.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/byteorder.h>
#include <tovra/printk.h>
#include <tovra/export.h>

extern "C" __be32 inet_current_timestamp(void)
{
    ktime_t now = ktime_get_real();
    s64 ns = now.tv64;
    u64 secs = (u64)ns / NSEC_PER_SEC;
    u32 nsec = (u32)((u64)ns - secs * NSEC_PER_SEC);
    return htonl((u32)(secs % 86400) * MSEC_PER_SEC + nsec / NSEC_PER_MSEC);
}
EXPORT_SYMBOL(inet_current_timestamp);

namespace {

// This host's address as the packet's sender sees it: computed at most once
// per parse.
__be32 spec_dst_once(__be32 *spec_dst, struct sk_buff *skb)
{
    // INADDR_ANY marks an address not looked up yet, so the caller must start *spec_dst with it.
    // The lookup runs only when a slot really needs the address.
    if (*spec_dst == htonl(INADDR_ANY))
        *spec_dst = fib_compute_spec_dst(skb);
    return *spec_dst;
}

// Address and time slots can start at any byte offset in a header, so put_addr and get_addr copy
// bytes instead of going through a __be32 pointer, which could be misaligned.
void put_addr(unsigned char *slot, __be32 addr)
{
    memcpy(slot, &addr, 4);
}

__be32 get_addr(const unsigned char *slot)
{
    __be32 addr;
    memcpy(&addr, slot, 4);
    return addr;
}

// The security option's domain and tags: 0, or the offset (from the start
// of the option) of the byte in error. Reads nothing past len.
int cipso_check(const unsigned char *opt, int len)
{
    // Type, length, a four-byte domain and one tag's type and length make 8 bytes, the least that
    // can hold a tag. The 1 returned points at the option's length byte.
    if (len < 8)
        return 1;
    if (get_addr(opt + 2) == 0)
        return 2;
    for (int off = 6; off < len;) {
        // A tag type as the option's last byte has its length byte outside.
        if (off + 1 >= len)
            return off + 1;
        int tag_len = opt[off + 1];
        // A tag's length counts from its own type byte. Zero would leave off unchanged and the
        // loop would never end; more than len - off would step outside the option. With len 8 and
        // off 6 at most 2 is left, so a tag length of 3 returns 7.
        if (tag_len == 0 || tag_len > len - off)
            return off + 1;
        off += tag_len;
    }
    return 0;
}

} // namespace

// With skb the options are the packet's (its header is writable: slots are
// filled and pointers advanced); without, the user's bytes in opt->__data.
extern "C" int ip_options_compile(struct net *net, struct ip_options *opt, struct sk_buff *skb)
{
    __be32 spec_dst = htonl(INADDR_ANY);
    unsigned char *pp_ptr = nullptr;
    struct rtable *rt = nullptr;
    unsigned char *optptr;
    unsigned char *iph;
    int optlen, l;

    if (skb) {
        // A packet may come without a route. Its address slots are then left unwritten, although
        // the pointers still advance and the "need" flags are still set.
        rt = skb_rtable(skb);
        optptr = (unsigned char *)&ip_hdr(skb)[1];
    } else {
        optptr = opt->__data;
    }
    // This is the base for offsets. For a user's block it lies 20 bytes before the data and is not
    // read through. The first option thus gets offset 20 in both cases, which leaves 0 free to
    // mean "option absent" in the summary.
    iph = optptr - sizeof(struct iphdr);

    // l counts the bytes left from optptr on, so the two must move together.
    for (l = opt->optlen; l > 0;) {
        switch (*optptr) {
        case IPOPT_END:
            // Whatever follows the end marker is overwritten with end markers. is_changed records
            // that the header checksum no longer matches, which ip_forward_options acts on.
            for (optptr++, l--; l > 0; optptr++, l--) {
                if (*optptr != IPOPT_END) {
                    *optptr = IPOPT_END;
                    opt->is_changed = 1;
                }
            }
            goto eol;
        case IPOPT_NOOP:
            l--;
            optptr++;
            continue;
        }
        // Every option but the two one-byte ones has a length byte. With a single byte left,
        // reading it would go past the block.
        if (unlikely(l < 2)) {
            pp_ptr = optptr;
            goto error;
        }
        optlen = optptr[1];
        // The length includes the type and length bytes themselves, so less than 2 is impossible,
        // and a 0 would keep the loop on the same option for ever.
        if (optlen < 2 || optlen > l) {
            pp_ptr = optptr;
            goto error;
        }
        switch (*optptr) {
        case IPOPT_SSRR:
        case IPOPT_LSRR:
            if (optlen < 3) {
                pp_ptr = optptr + 1;
                goto error;
            }
            // The pointer counts from 1 at the type byte. Type, length and pointer take 1 to 3, so
            // the first slot is at 4, and a slot's index in optptr is the pointer minus 1.
            if (optptr[2] < 4) {
                pp_ptr = optptr + 2;
                goto error;
            }
            // One source route per header.
            if (opt->srr) {
                pp_ptr = optptr;
                goto error;
            }
            // A user's route must be whole and unused: pointer 4 and a length of 3 + 4n, such as
            // 7, 11 or 15. For a received route the slot is checked against the length later, in
            // ip_options_rcv_srr.
            if (!skb) {
                if (optptr[2] != 4 || optlen < 7 || ((optlen - 3) & 3)) {
                    pp_ptr = optptr + 1;
                    goto error;
                }
                // The first hop leaves the option: the header is sent to it.
                opt->faddr = get_addr(&optptr[3]);
                // The other hops move down one slot. Hops A, B, C in a 15-byte option leave A in
                // faddr and B, C, C in the slots; ip_options_build overwrites the last one with
                // the final destination.
                if (optlen > 7)
                    memmove(&optptr[3], &optptr[7], optlen - 7);
            }
            opt->is_strictroute = (optptr[0] == IPOPT_SSRR);
            opt->srr = (unsigned char)(optptr - iph);
            break;
        case IPOPT_RR:
            if (opt->rr) {
                pp_ptr = optptr;
                goto error;
            }
            if (optlen < 3) {
                pp_ptr = optptr + 1;
                goto error;
            }
            if (optptr[2] < 4) {
                pp_ptr = optptr + 2;
                goto error;
            }
            // A pointer beyond the length means that all slots are used. That is no error: the
            // option is recorded and left as it is.
            if (optptr[2] <= optlen) {
                // The slot covers pointer to pointer + 3. In a 7-byte option pointer 4 ends at 7
                // and fits, while pointer 5 would end at 8.
                if (optptr[2] + 3 > optlen) {
                    pp_ptr = optptr + 2;
                    goto error;
                }
                if (rt) {
                    put_addr(&optptr[optptr[2] - 1], spec_dst_once(&spec_dst, skb));
                    opt->is_changed = 1;
                }
                // The pointer advances even when nothing was written, as for a user's block.
                // rr_needaddr tells the later passes that a slot is reserved just behind it, at
                // index pointer - 5.
                optptr[2] += 4;
                opt->rr_needaddr = 1;
            }
            opt->rr = (unsigned char)(optptr - iph);
            break;
        case IPOPT_TIMESTAMP:
            if (opt->ts) {
                pp_ptr = optptr;
                goto error;
            }
            if (optlen < 4) {
                pp_ptr = optptr + 1;
                goto error;
            }
            // A timestamp has a fourth head byte for overflow count and flag, so its first slot is
            // at 5.
            if (optptr[2] < 5) {
                pp_ptr = optptr + 2;
                goto error;
            }
            if (optptr[2] <= optlen) {
                unsigned char *timeptr = nullptr;
                if (optptr[2] + 3 > optlen) {
                    pp_ptr = optptr + 2;
                    goto error;
                }
                // The low four bits select the slot layout; the high four count the hosts that
                // found no room.
                switch (optptr[3] & 0xF) {
                case IPOPT_TS_TSONLY:
                    if (skb)
                        timeptr = &optptr[optptr[2] - 1];
                    opt->ts_needtime = 1;
                    optptr[2] += 4;
                    break;
                case IPOPT_TS_TSANDADDR:
                    // The check above covered four bytes only. This layout needs eight, address
                    // then time: from pointer 5 the address takes indexes 4 to 7, the time 8 to
                    // 11, and the pointer becomes 13.
                    if (optptr[2] + 7 > optlen) {
                        pp_ptr = optptr + 2;
                        goto error;
                    }
                    if (rt) {
                        put_addr(&optptr[optptr[2] - 1], spec_dst_once(&spec_dst, skb));
                        timeptr = &optptr[optptr[2] + 3];
                    }
                    opt->ts_needaddr = 1;
                    opt->ts_needtime = 1;
                    optptr[2] += 8;
                    break;
                case IPOPT_TS_PRESPEC:
                    if (optptr[2] + 7 > optlen) {
                        pp_ptr = optptr + 2;
                        goto error;
                    }
                    // Another host's turn: leave the slot to it.
                    if (inet_addr_type(net, get_addr(&optptr[optptr[2] - 1])) == RTN_UNICAST)
                        break;
                    // The address in the slot was given by the sender, so only the time after it
                    // is written. For a user's block the slot is just reserved, and
                    // ip_options_build stamps it.
                    if (skb)
                        timeptr = &optptr[optptr[2] + 3];
                    opt->ts_needtime = 1;
                    optptr[2] += 8;
                    break;
                default:
                    // An unknown flag is let through without taking a slot, but a local user needs
                    // CAP_NET_RAW to send one.
                    if (!skb && !ns_capable(net->user_ns, CAP_NET_RAW)) {
                        pp_ptr = optptr + 3;
                        goto error;
                    }
                    break;
                }
                if (timeptr) {
                    put_addr(timeptr, inet_current_timestamp());
                    opt->is_changed = 1;
                }
            } else if ((optptr[3] & 0xF) != IPOPT_TS_PRESPEC) {
                // The count has four bits, so a 16th overflow would wrap to 0 and is refused
                // instead. Otherwise a received 0x30 becomes 0x40; a user's count is checked but
                // not raised.
                unsigned int overflow = optptr[3] >> 4;
                if (overflow == 15) {
                    pp_ptr = optptr + 3;
                    goto error;
                }
                if (skb) {
                    optptr[3] = (unsigned char)((optptr[3] & 0xF) | ((overflow + 1) << 4));
                    opt->is_changed = 1;
                }
            }
            opt->ts = (unsigned char)(optptr - iph);
            break;
        case IPOPT_RA:
            if (optlen < 4) {
                pp_ptr = optptr + 1;
                goto error;
            }
            // Only the value zero is recorded as a router alert. Any other value is accepted and
            // ignored.
            if (optptr[2] == 0 && optptr[3] == 0)
                opt->router_alert = (unsigned char)(optptr - iph);
            break;
        case IPOPT_CIPSO:
            if ((!skb && !ns_capable(net->user_ns, CAP_NET_RAW)) || opt->cipso) {
                pp_ptr = optptr;
                goto error;
            }
            opt->cipso = (unsigned char)(optptr - iph);
            // cipso_check counts from the option's start. For an option at header offset 20 whose
            // first tag has length 0 it returns 7, and the error names byte 27.
            if (int bad = cipso_check(optptr, optlen); bad) {
                pp_ptr = optptr + bad;
                goto error;
            }
            break;
        case IPOPT_SEC:
        case IPOPT_SID:
        default:
            // Unrecognised options in a received packet are stepped over unchanged; a local user
            // may send them only with CAP_NET_RAW.
            if (!skb && !ns_capable(net->user_ns, CAP_NET_RAW)) {
                pp_ptr = optptr;
                goto error;
            }
            break;
        }
        l -= optlen;
        optptr += optlen;
    }

eol:
    if (!pp_ptr)
        return 0;

error:
    // The offset of the bad byte goes into the top byte of the ICMP word, hence the shift by 24.
    // It counts from the start of the IP header, so the first option byte is 20.
    if (skb)
        icmp_send(skb, ICMP_PARAMETERPROB, 0, htonl((u32)(pp_ptr - iph) << 24));
    return -EINVAL;
}
EXPORT_SYMBOL(ip_options_compile);

// A received source route whose current hop is this host: route towards
// the next hop, skipping hops that are this host too.
extern "C" int ip_options_rcv_srr(struct sk_buff *skb)
{
    struct ip_options *opt = &IPCB(skb)->opt;
    struct iphdr *iph = ip_hdr(skb);
    unsigned char *optptr = skb_network_header(skb) + opt->srr;
    struct rtable *rt = skb_rtable(skb);
    int srrspace, srrptr;
    __be32 nexthop = 0;

    if (!rt)
        return 0;
    // Frames that reached this host by link-level broadcast or multicast, or were meant for
    // another, are not source-routed.
    if (skb->pkt_type != PACKET_HOST)
        return -EINVAL;
    if (rt->rt_type == RTN_UNICAST) {
        // RTN_UNICAST means that the destination is another host. A loose route may cross hosts it
        // does not list and goes on unchanged; a strict one is refused with pointer 16, the offset
        // of the destination address in the header.
        if (!opt->is_strictroute)
            return 0;
        // A strict route may not pass through a host it does not name.
        icmp_send(skb, ICMP_PARAMETERPROB, 0, htonl(16 << 24));
        return -EINVAL;
    }
    if (rt->rt_type != RTN_LOCAL)
        return -EINVAL;

    for (srrptr = optptr[2], srrspace = optptr[1]; srrptr <= srrspace; srrptr += 4) {
        // ip_options_compile lets a cut slot pass in a received route, so the walk checks it
        // before reading. Length 9 with pointer 8 would need byte 11, and the error names the
        // pointer byte.
        if (srrptr + 3 > srrspace) {
            icmp_send(skb, ICMP_PARAMETERPROB, 0, htonl((u32)(opt->srr + 2) << 24));
            return -EINVAL;
        }
        nexthop = get_addr(&optptr[srrptr - 1]);

        // The old route is put aside, not released, so that the failure path below can hand it
        // back to the packet.
        unsigned long orefdst = skb->_skb_refdst;
        skb->_skb_refdst = 0UL;
        rcu_read_lock();
        int err = ip_route_input_noref(skb, nexthop, iph->saddr, iph->tos, skb->dev);
        // A route set without a reference is valid only inside the RCU read section, so the
        // reference has to be taken before the unlock.
        if (!err)
            skb_dst_force(skb);
        rcu_read_unlock();
        struct rtable *rt2 = skb_rtable(skb);
        // err comes first in the test, so that rt2 is not looked into after a failed lookup.
        if (err || (rt2->rt_type != RTN_UNICAST && rt2->rt_type != RTN_LOCAL)) {
            skb_dst_drop(skb);
            skb->_skb_refdst = orefdst;
            return -EINVAL;
        }
        refdst_drop(orefdst);
        if (rt2->rt_type != RTN_LOCAL)
            break;
        // The next hop is this host as well: consume it here.
        iph->daddr = nexthop;
        opt->is_changed = 1;
    }
    // Leaving by break keeps srrptr on a slot that names another host. If the slots ran out, every
    // hop was this host, and no hit is set. The option's own pointer is not moved here;
    // ip_forward_options does that.
    if (srrptr <= srrspace) {
        opt->srr_is_hit = 1;
        opt->nexthop = nexthop;
        opt->is_changed = 1;
    }
    return 0;
}
EXPORT_SYMBOL(ip_options_rcv_srr);

// Called once the output route of a forwarded packet is known.
extern "C" void ip_forward_options(struct sk_buff *skb)
{
    struct ip_options *opt = &IPCB(skb)->opt;
    struct rtable *rt = skb_rtable(skb);
    unsigned char *raw = skb_network_header(skb);
    unsigned char *optptr;

    if (opt->rr_needaddr) {
        optptr = raw + opt->rr;
        // The parser moved the pointer past the slot it reserved: 4 became 8, and 8 - 5 is index
        // 3. The address written on receive is replaced by the one for the outgoing route.
        ip_rt_get_source(&optptr[optptr[2] - 5], skb, rt);
        opt->is_changed = 1;
    }
    if (opt->srr_is_hit) {
        int srrptr, srrspace;
        optptr = raw + opt->srr;
        // The slot is searched for by address because ip_options_rcv_srr may have skipped hops
        // without storing how far it got.
        for (srrptr = optptr[2], srrspace = optptr[1]; srrptr <= srrspace; srrptr += 4) {
            if (srrptr + 3 > srrspace)
                break;
            if (get_addr(&optptr[srrptr - 1]) == opt->nexthop)
                break;
        }
        if (srrptr + 3 <= srrspace) {
            opt->is_changed = 1;
            ip_hdr(skb)->daddr = opt->nexthop;
            // The hop's slot receives this host's outgoing address, so that the option records the
            // path taken. The pointer then moves to the slot after it.
            ip_rt_get_source(&optptr[srrptr - 1], skb, rt);
            optptr[2] = (unsigned char)(srrptr + 4);
        } else {
            net_crit_ratelimited("%s(): Argh! Destination lost!\n", __func__);
        }
        if (opt->ts_needaddr) {
            optptr = raw + opt->ts;
            // An address-and-time slot moved the pointer by 8, so its address starts at pointer -
            // 9: 5 became 13, and 13 - 9 is index 4.
            ip_rt_get_source(&optptr[optptr[2] - 9], skb, rt);
            opt->is_changed = 1;
        }
    }
    if (opt->is_changed) {
        opt->is_changed = 0;
        ip_send_check(ip_hdr(skb));
    }
}
EXPORT_SYMBOL(ip_forward_options);

// The options a reply to skb carries, built in dopt->__data (40 bytes):
// the copies come from distinct options of one header, so they fit.
extern "C" int ip_options_echo(struct ip_options *dopt, struct sk_buff *skb)
{
    const struct ip_options *sopt = &IPCB(skb)->opt;
    unsigned char *sptr, *dptr;
    int soffset, doffset;
    int optlen;

    // This clears the summary but not the option bytes stored behind it, so each byte counted in
    // optlen must be written below.
    memset(dopt, 0, sizeof(struct ip_options));
    if (sopt->optlen == 0)
        return 0;
    sptr = skb_network_header(skb);
    dptr = dopt->__data;

    if (sopt->rr) {
        optlen = sptr[sopt->rr + 1];
        soffset = sptr[sopt->rr + 2];
        dopt->rr = (unsigned char)(dopt->optlen + sizeof(struct iphdr));
        memcpy(dptr, sptr + sopt->rr, optlen);
        // The pointer already stands behind the slot used on receive. One more is reserved for the
        // reply, and ip_options_build fills it: in an 11-byte option pointer 8 becomes 12. A full
        // option is copied without the flag.
        if (sopt->rr_needaddr && soffset <= optlen) {
            if (soffset + 3 > optlen)
                return -EINVAL;
            dptr[2] = (unsigned char)(soffset + 4);
            dopt->rr_needaddr = 1;
        }
        dptr += optlen;
        dopt->optlen = (unsigned char)(dopt->optlen + optlen);
    }
    if (sopt->ts) {
        optlen = sptr[sopt->ts + 1];
        soffset = sptr[sopt->ts + 2];
        dopt->ts = (unsigned char)(dopt->optlen + sizeof(struct iphdr));
        memcpy(dptr, sptr + sopt->ts, optlen);
        if (soffset <= optlen) {
            // The eight-byte slot is checked in two halves. With length 20 and pointer 13 the
            // address ends at 16 and the time at 20, leaving the pointer at 21.
            if (sopt->ts_needaddr) {
                if (soffset + 3 > optlen)
                    return -EINVAL;
                dopt->ts_needaddr = 1;
                soffset += 4;
            }
            if (sopt->ts_needtime) {
                if (soffset + 3 > optlen)
                    return -EINVAL;
                if ((dptr[3] & 0xF) != IPOPT_TS_PRESPEC) {
                    dopt->ts_needtime = 1;
                    soffset += 4;
                } else {
                    // The next prespecified slot is claimed only if its address passes the
                    // parser's own test for "not another host". Otherwise the pointer stays put.
                    dopt->ts_needtime = 0;
                    if (soffset + 7 <= optlen) {
                        struct dst_entry *dst = skb_dst(skb);
                        struct net *net = dev_net(dst ? dst->dev : skb->dev);
                        if (inet_addr_type(net, get_addr(dptr + soffset - 1)) != RTN_UNICAST) {
                            dopt->ts_needtime = 1;
                            soffset += 8;
                        }
                    }
                }
            }
            dptr[2] = (unsigned char)soffset;
        }
        dptr += optlen;
        dopt->optlen = (unsigned char)(dopt->optlen + optlen);
    }
    if (sopt->srr) {
        const unsigned char *start = sptr + sopt->srr;
        optlen = start[1];
        soffset = start[2];
        doffset = 0;
        // A pointer anywhere past the end is brought to one past the last byte, so that
        // subtracting 4 lands on the last slot, the latest hop visited.
        if (soffset > optlen)
            soffset = optlen + 1;
        soffset -= 4;
        if (soffset > 3) {
            dopt->faddr = get_addr(&start[soffset - 1]);
            // The latest visited hop is the reply's first destination and stays out of the option,
            // in faddr. Earlier ones are copied backwards: with A and B visited, B goes to faddr
            // and A to the first slot.
            for (soffset -= 4, doffset = 4; soffset > 3; soffset -= 4, doffset += 4)
                memcpy(&dptr[doffset - 1], &start[soffset - 1], 4);
            // A route whose first hop is the sender itself is not returned
            // through it.
            if (get_addr(&start[soffset + 3]) == ip_hdr(skb)->saddr)
                doffset -= 4;
        }
        // doffset is now the 1-based position of the last slot. At 8 this host's address goes to
        // index 7 and the length is 11; at 0 there is no hop to return through and no option is
        // written.
        if (doffset > 3) {
            // The reply's own hop goes into the reply's option, never into
            // the packet being answered.
            put_addr(&dptr[doffset - 1], fib_compute_spec_dst(skb));
            dptr[0] = start[0];
            dptr[1] = (unsigned char)(doffset + 3);
            dptr[2] = 4;
            dptr += doffset + 3;
            dopt->srr = (unsigned char)(dopt->optlen + sizeof(struct iphdr));
            dopt->optlen = (unsigned char)(dopt->optlen + doffset + 3);
            dopt->is_strictroute = sopt->is_strictroute;
        }
    }
    if (sopt->cipso) {
        optlen = sptr[sopt->cipso + 1];
        dopt->cipso = (unsigned char)(dopt->optlen + sizeof(struct iphdr));
        memcpy(dptr, sptr + sopt->cipso, optlen);
        dptr += optlen;
        dopt->optlen = (unsigned char)(dopt->optlen + optlen);
    }
    // The header length field counts four-byte words, so the block is padded to a multiple of 4.
    while (dopt->optlen & 3) {
        *dptr++ = IPOPT_END;
        dopt->optlen++;
    }
    return 0;
}
EXPORT_SYMBOL(ip_options_echo);

// The header at the network header has room for opt->optlen option bytes.
extern "C" void ip_options_build(struct sk_buff *skb, struct ip_options *opt, __be32 daddr,
                                 struct rtable *rt, int is_frag)
{
    unsigned char *iph = skb_network_header(skb);

    memcpy(&IPCB(skb)->opt, opt, sizeof(struct ip_options));
    memcpy(iph + sizeof(struct iphdr), opt->__data, opt->optlen);
    // From here opt is the packet's own copy, so the fields cleared below stay intact in the
    // caller's block.
    opt = &IPCB(skb)->opt;

    if (opt->srr)
        put_addr(iph + opt->srr + iph[opt->srr + 1] - 4, daddr);

    if (!is_frag) {
        // The slots reserved by the parser or by ip_options_echo lie just behind the pointers: the
        // recorded address at pointer - 5, the timestamp's address at - 9 and its time at - 5.
        if (opt->rr_needaddr)
            ip_rt_get_source(iph + opt->rr + iph[opt->rr + 2] - 5, skb, rt);
        if (opt->ts_needaddr)
            ip_rt_get_source(iph + opt->ts + iph[opt->ts + 2] - 9, skb, rt);
        if (opt->ts_needtime)
            put_addr(iph + opt->ts + iph[opt->ts + 2] - 5, inet_current_timestamp());
        return;
    }
    // No-ops of the same length replace both options, so the offsets of the others and the header
    // length stay valid.
    if (opt->rr) {
        memset(iph + opt->rr, IPOPT_NOP, iph[opt->rr + 1]);
        opt->rr = 0;
        opt->rr_needaddr = 0;
    }
    if (opt->ts) {
        memset(iph + opt->ts, IPOPT_NOP, iph[opt->ts + 1]);
        opt->ts = 0;
        opt->ts_needaddr = opt->ts_needtime = 0;
    }
}
EXPORT_SYMBOL(ip_options_build);

// Later fragments carry only the options marked to be copied.
extern "C" void ip_options_fragment(struct sk_buff *skb)
{
    unsigned char *optptr = skb_network_header(skb) + sizeof(struct iphdr);
    struct ip_options *opt = &IPCB(skb)->opt;
    int l = opt->optlen;

    while (l > 0) {
        switch (*optptr) {
        case IPOPT_END:
            return;
        case IPOPT_NOOP:
            l--;
            optptr++;
            continue;
        }
        // The walk checks each length itself and stops at a bad one, leaving the rest of the block
        // as it is.
        if (l < 2)
            return;
        int optlen = optptr[1];
        if (optlen < 2 || optlen > l)
            return;
        // The copy flag is the top bit of the type: 131 and 137 have it, 7 and 68 do not.
        if (!IPOPT_COPIED(*optptr))
            memset(optptr, IPOPT_NOOP, optlen);
        l -= optlen;
        optptr += optlen;
    }
    opt->ts = 0;
    opt->rr = 0;
    opt->rr_needaddr = 0;
    opt->ts_needaddr = 0;
    opt->ts_needtime = 0;
}
EXPORT_SYMBOL(ip_options_fragment);

// The block as the user gave it, from a compiled one (for reading back).
extern "C" void ip_options_undo(struct ip_options *opt)
{
    if (opt->srr) {
        unsigned char *optptr = opt->__data + opt->srr - sizeof(struct iphdr);
        // This undoes the parser's shift: the hops move up one slot, over the final one, and the
        // first hop returns from faddr. A 7-byte option has no other hop, so nothing moves.
        memmove(optptr + 7, optptr + 3, optptr[1] - 7);
        put_addr(optptr + 3, opt->faddr);
    }
    if (opt->rr_needaddr) {
        unsigned char *optptr = opt->__data + opt->rr - sizeof(struct iphdr);
        // The pointer steps back first, because the slot to clear is found from the restored
        // value.
        optptr[2] -= 4;
        memset(&optptr[optptr[2] - 1], 0, 4);
    }
    if (opt->ts) {
        unsigned char *optptr = opt->__data + opt->ts - sizeof(struct iphdr);
        // The time is the later half of a slot, so it is undone before the address: 13 goes to 9,
        // then to 5. In a prespecified slot the address came from the user, so only the pointer
        // steps over it.
        if (opt->ts_needtime) {
            optptr[2] -= 4;
            memset(&optptr[optptr[2] - 1], 0, 4);
            if ((optptr[3] & 0xF) == IPOPT_TS_PRESPEC)
                optptr[2] -= 4;
        }
        if (opt->ts_needaddr) {
            optptr[2] -= 4;
            memset(&optptr[optptr[2] - 1], 0, 4);
        }
    }
}
EXPORT_SYMBOL(ip_options_undo);

namespace {

// The size is rounded up to leave room for the padding that ip_options_get_finish adds: 5 bytes
// get 8.
struct ip_options_rcu *ip_options_get_alloc(int optlen)
{
    return (struct ip_options_rcu *)kzalloc(sizeof(struct ip_options_rcu) + ((optlen + 3) & ~3),
                                            GFP_KERNEL);
}

// Takes over opt: it is freed if the parser refuses it, otherwise it replaces *optp, whose old
// block is freed only then. A length of 0 skips the parser and installs an empty block.
int ip_options_get_finish(struct net *net, struct ip_options_rcu **optp,
                          struct ip_options_rcu *opt, int optlen)
{
    while (optlen & 3)
        opt->opt.__data[optlen++] = IPOPT_END;
    opt->opt.optlen = (unsigned char)optlen;
    if (optlen && ip_options_compile(net, &opt->opt, nullptr)) {
        kfree(opt);
        return -EINVAL;
    }
    kfree(*optp);
    *optp = opt;
    return 0;
}

} // namespace

// A header holds at most MAX_IPOPTLEN option bytes: a longer block could
// never be sent, and the summary's offsets are single bytes.
extern "C" int ip_options_get_from_user(struct net *net, struct ip_options_rcu **optp,
                                        user_ptr<unsigned char> data, int optlen)
{
    if (optlen < 0 || optlen > MAX_IPOPTLEN)
        return -EINVAL;
    struct ip_options_rcu *opt = ip_options_get_alloc(optlen);
    if (!opt)
        return -ENOMEM;
    if (optlen && copy_from_user(opt->opt.__data, data, optlen)) {
        kfree(opt);
        return -EFAULT;
    }
    return ip_options_get_finish(net, optp, opt, optlen);
}
EXPORT_SYMBOL(ip_options_get_from_user);

// Takes bytes already in kernel memory. As with the user variant, *optp is left as it was on every
// failure.
extern "C" int ip_options_get(struct net *net, struct ip_options_rcu **optp,
                              unsigned char *data, int optlen)
{
    if (optlen < 0 || optlen > MAX_IPOPTLEN)
        return -EINVAL;
    struct ip_options_rcu *opt = ip_options_get_alloc(optlen);
    if (!opt)
        return -ENOMEM;
    if (optlen)
        memcpy(opt->opt.__data, data, optlen);
    return ip_options_get_finish(net, optp, opt, optlen);
}
EXPORT_SYMBOL(ip_options_get);
