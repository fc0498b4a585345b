// TCP options on the wire: reading them from received headers and writing
// the chosen set into outgoing ones. Received option blocks are outside
// input: no read goes past the header's data offset, nor past the bytes
// the buffer holds.
#define pr_fmt(fmt) "TCP: " fmt
#include <tovra/tcp.h>
#include <tovra/skbuff.h>
#include <tovra/string.h>
#include <tovra/unaligned.h>
#include <tovra/byteorder.h>
#include <tovra/net_utils.h>
#include <tovra/printk.h>
#include <tovra/export.h>

namespace {

// The option bytes of th that lie inside the buffer: the data offset's
// length, cut at the buffer's tail. Below 5 words there are none.
int option_length(const struct sk_buff *skb, const struct tcphdr *th)
{
    // doff has 4 bits, so this runs from -20 to 40. The parse loop runs while length > 0, so a
    // negative result means no options.
    int length = (int)th->doff * 4 - (int)sizeof(struct tcphdr);
    if (skb) {
        long held = (long)(skb_tail_pointer(skb) - (const unsigned char *)th) -
                    (long)sizeof(struct tcphdr);
        if (held < length)
            length = (int)held;
    }
    return length;
}

} // namespace

extern "C" {

// Walks the kind/length list once. Accepted values go to opt_rx, the place of a SACK option to
// skb's control block, and a Fast Open cookie to foc, which may be null. A malformed length ends
// the walk but keeps what earlier options gave. Apart from saw_tstamp, a field whose option is
// missing keeps its old value, so the caller must preset it.
void tcp_parse_options(const struct sk_buff *skb, struct tcp_options_received *opt_rx, int estab,
                       struct tcp_fastopen_cookie *foc)
{
    const struct tcphdr *th = tcp_hdr(skb);
    const unsigned char *ptr = (const unsigned char *)(th + 1);
    int length = option_length(skb, th);

    // Cleared before the walk, so that neither an early return nor an empty option area leaves an
    // earlier segment's flag standing.
    opt_rx->saw_tstamp = 0;
    while (length > 0) {
        int opcode = *ptr++;
        if (opcode == TCPOPT_EOL)
            return;
        if (opcode == TCPOPT_NOP) {
            length--;
            continue;
        }
        // A kind in the last byte has no room for its length byte.
        if (length < 2)
            return;
        int opsize = *ptr++;
        // opsize counts the kind and length bytes too. With 0, the step at the loop's end would
        // move ptr back to the same kind and leave length unchanged, and the walk would never
        // finish.
        if (opsize < 2 || opsize > length)
            return;                     // partial options are not parsed
        switch (opcode) {
        case TCPOPT_MSS:
            if (opsize == TCPOLEN_MSS && th->syn && !estab) {
                u16 in_mss = get_unaligned_be16(ptr);
                if (in_mss) {
                    // A user_mss of 0 sets no cap. With 1000, a peer's 1460 is clamped to 1000 and
                    // a peer's 256 stays 256.
                    if (opt_rx->user_mss && opt_rx->user_mss < in_mss)
                        in_mss = opt_rx->user_mss;
                    opt_rx->mss_clamp = in_mss;
                }
            }
            break;
        case TCPOPT_WINDOW:
            if (opsize == TCPOLEN_WINDOW && th->syn && !estab && sysctl_tcp_window_scaling) {
                u8 snd_wscale = *ptr;
                opt_rx->wscale_ok = 1;
                if (snd_wscale > 14) {
                    net_info_ratelimited("%s: Illegal window scaling value %d >14 received\n",
                                         "tcp_parse_options", snd_wscale);
                    snd_wscale = 14;
                }
                opt_rx->snd_wscale = snd_wscale;
            }
            break;
        case TCPOPT_TIMESTAMP:
            // Once established, what was negotiated (tstamp_ok) decides; before that, the sysctl
            // does.
            if (opsize == TCPOLEN_TIMESTAMP &&
                ((estab && opt_rx->tstamp_ok) || (!estab && sysctl_tcp_timestamps))) {
                opt_rx->saw_tstamp = 1;
                opt_rx->rcv_tsval = get_unaligned_be32(ptr);
                opt_rx->rcv_tsecr = get_unaligned_be32(ptr + 4);
            }
            break;
        case TCPOPT_SACK_PERM:
            if (opsize == TCPOLEN_SACK_PERM && th->syn && !estab && sysctl_tcp_sack) {
                opt_rx->sack_ok = TCP_SACK_SEEN;
                opt_rx->dsack = 0;
                opt_rx->num_sacks = 0;
            }
            break;
        case TCPOPT_SACK:
            // The length must be 2 plus a nonzero whole number of 8-byte blocks: 10 and 34 pass, 2
            // and 9 do not.
            if (opsize >= TCPOLEN_SACK_BASE + TCPOLEN_SACK_PERBLOCK &&
                !((opsize - TCPOLEN_SACK_BASE) % TCPOLEN_SACK_PERBLOCK) && opt_rx->sack_ok) {
                // Keeps the option's offset from the start of the TCP header, not the blocks. ptr
                // already stands behind kind and length, hence the - 2: after two NOPs the offset
                // is 20 + 2 = 22.
                TCP_SKB_CB(skb)->sacked = (u8)((ptr - 2) - (const unsigned char *)th);
            }
            break;
        case TCPOPT_MD5SIG:
            break;                      // checked with the signature
        case TCPOPT_EXP:
            // A Fast Open cookie behind its magic; only an even size fits
            // the cookie lengths written.
            if (opsize < TCPOLEN_EXP_FASTOPEN_BASE || get_unaligned_be16(ptr) != TCPOPT_FASTOPEN_MAGIC ||
                !foc || !th->syn || (opsize & 1))
                break;
            // A bare 4-byte option gives 0, a cookie request. A 6-byte one gives 2, which is below
            // the minimum and becomes -1.
            foc->len = (s8)(opsize - TCPOLEN_EXP_FASTOPEN_BASE);
            if (foc->len >= TCP_FASTOPEN_COOKIE_MIN && foc->len <= TCP_FASTOPEN_COOKIE_MAX)
                memcpy(foc->val, ptr + 2, (size_t)foc->len);
            else if (foc->len != 0)
                foc->len = -1;
            break;
        default:
            break;
        }
        ptr += opsize - 2;
        length -= opsize;
    }
}
EXPORT_SYMBOL(tcp_parse_options);

// Shortcut for the usual layout: the first option word is compared as a whole with NOP, NOP,
// timestamp, 10. On false tp is untouched. Reads are bounded by doff alone, so the whole header
// must already be in memory.
bool tcp_parse_aligned_timestamp(struct tcp_sock *tp, const struct tcphdr *th)
{
    // The pattern needs its 12 bytes inside the header.
    if (th->doff * 4 < sizeof(struct tcphdr) + TCPOLEN_TSTAMP_ALIGNED)
        return false;
    const __be32 *ptr = (const __be32 *)(th + 1);
    if (*ptr != htonl((TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_TIMESTAMP << 8) |
                      TCPOLEN_TIMESTAMP))
        return false;
    tp->rx_opt.saw_tstamp = 1;
    ++ptr;
    tp->rx_opt.rcv_tsval = ntohl(*ptr);
    ++ptr;
    // The echo includes tsoffset, which is taken off here: 9 with an offset of 5 gives 4. An echo
    // of 0 stays 0 instead of wrapping to a large value.
    tp->rx_opt.rcv_tsecr = *ptr ? ntohl(*ptr) - tp->tsoffset : 0;
    return true;
}

// Returns a pointer to the 16 digest bytes within the header itself, so it lives no longer than
// the header. The first MD5 option decides: if its length is wrong the search ends with null. As
// above, doff * 4 bytes must be readable.
const u8 *tcp_parse_md5sig_option(const struct tcphdr *th)
{
    int length = (int)th->doff * 4 - (int)sizeof(struct tcphdr);
    const u8 *ptr = (const u8 *)(th + 1);

    if (length < TCPOLEN_MD5SIG)
        return nullptr;
    while (length > 0) {
        int opcode = *ptr++;
        if (opcode == TCPOPT_EOL)
            return nullptr;
        if (opcode == TCPOPT_NOP) {
            length--;
            continue;
        }
        if (length < 2)
            return nullptr;
        int opsize = *ptr++;
        if (opsize < 2 || opsize > length)
            return nullptr;
        if (opcode == TCPOPT_MD5SIG)
            return opsize == TCPOLEN_MD5SIG ? ptr : nullptr;
        ptr += opsize - 2;
        length -= opsize;
    }
    return nullptr;
}
EXPORT_SYMBOL(tcp_parse_md5sig_option);

// Writes opts from ptr on, in the fixed order; the MD5 digest's place is
// left for the signer and remembered in hash_location.
void tcp_options_write(__be32 *ptr, struct tcp_sock *tp, struct tcp_out_options *opts)
{
    // Works on a copy, so clearing a bit below leaves opts->options as the caller set it.
    u16 options = opts->options;

    if (options & OPTION_MD5) {
        *ptr++ = htonl((TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_MD5SIG << 8) |
                       TCPOLEN_MD5SIG);
        opts->hash_location = (__u8 *)ptr;
        ptr += 4;
    }
    if (opts->mss)
        *ptr++ = htonl((TCPOPT_MSS << 24) | (TCPOLEN_MSS << 16) | opts->mss);
    if (options & OPTION_TS) {
        // SACK-permitted takes the two bytes that would otherwise be NOPs before the timestamp,
        // which saves a word.
        if (options & OPTION_SACK_ADVERTISE) {
            *ptr++ = htonl((TCPOPT_SACK_PERM << 24) | (TCPOLEN_SACK_PERM << 16) |
                           (TCPOPT_TIMESTAMP << 8) | TCPOLEN_TIMESTAMP);
            // Without this the separate SACK-permitted word below would be written as well.
            options &= (u16)~OPTION_SACK_ADVERTISE;
        } else {
            *ptr++ = htonl((TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_TIMESTAMP << 8) |
                           TCPOLEN_TIMESTAMP);
        }
        *ptr++ = htonl(opts->tsval);
        *ptr++ = htonl(opts->tsecr);
    }
    if (options & OPTION_SACK_ADVERTISE)
        *ptr++ = htonl((TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_SACK_PERM << 8) |
                       TCPOLEN_SACK_PERM);
    if (options & OPTION_WSCALE)
        *ptr++ = htonl((TCPOPT_NOP << 24) | (TCPOPT_WINDOW << 16) | (TCPOLEN_WINDOW << 8) |
                       opts->ws);
    if (opts->num_sack_blocks) {
        int dsack = tp->rx_opt.dsack;
        int n = opts->num_sack_blocks;
        if (n > TCP_NUM_SACKS)
            n = TCP_NUM_SACKS;
        *ptr++ = htonl((TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_SACK << 8) |
                       (u32)(TCPOLEN_SACK_BASE + n * TCPOLEN_SACK_PERBLOCK));
        // A pending D-SACK block leads the others.
        for (int i = 0; i < n; ++i) {
            // n counts the D-SACK block too: with dsack set and n = 3, the blocks are
            // duplicate_sack[0], selective_acks[0] and selective_acks[1].
            const struct tcp_sack_block *sp =
                dsack ? (i ? &tp->selective_acks[i - 1] : &tp->duplicate_sack[0])
                      : &tp->selective_acks[i];
            *ptr++ = htonl(sp->start_seq);
            *ptr++ = htonl(sp->end_seq);
        }
        // The D-SACK block is reported once; left set, it would lead the next SACK option again.
        tp->rx_opt.dsack = 0;
    }
    if ((options & OPTION_FAST_OPEN_COOKIE) && opts->fastopen_cookie) {
        struct tcp_fastopen_cookie *foc = opts->fastopen_cookie;
        // The length covers kind, length byte and magic as well: 12 for an 8-byte cookie, 4 for an
        // empty one. foc->len must be even and not negative here.
        u32 len = TCPOLEN_EXP_FASTOPEN_BASE + (u32)foc->len;
        *ptr++ = htonl((TCPOPT_EXP << 24) | (len << 16) | TCPOPT_FASTOPEN_MAGIC);
        u8 *p = (u8 *)ptr;
        memcpy(p, foc->val, (size_t)foc->len);
        // A 6-byte cookie ends two bytes short of a word. The NOPs fill it, and they are not
        // counted in the option's length.
        if ((foc->len & 3) == 2) {
            p[foc->len] = TCPOPT_NOP;
            p[foc->len + 1] = TCPOPT_NOP;
        }
        ptr += (foc->len + 3) >> 2;
    }
}

} // extern "C"
