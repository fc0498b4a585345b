// Message buffers: a header and up to 4072 bytes of text in the first
// block, the rest in segments of up to 4092, each block no larger than a
// page so that big messages never need contiguous memory.
#include <tovra/msg.h>
#include <tovra/security.h>
#include <tovra/slab.h>
#include <tovra/uaccess.h>
#include <tovra/errno.h>
#include <tovra/kernel.h>

namespace {

// Builds, fills, copies and frees message buffers whose text is spread over a chain of separately
// allocated blocks. load_msg gets an empty chain from alloc_msg and fills it from user memory,
// store_msg walks such a chain to copy text out, and copy_msg goes from one chain to another. Each
// of these walks splits the length as alloc_msg did, full blocks first and the remainder last, so
// text and blocks stay in step.
struct msg_msg *alloc_msg(size_t len)
{
    size_t alen = min(len, DATALEN_MSG);
    auto *msg = (msg_msg *)kmalloc(sizeof(msg_msg) + alen, GFP_KERNEL);
    if (!msg)
        return nullptr;
    // Cleared before the loop, because free_msg follows next if a later segment can't be
    // allocated.
    msg->next = nullptr;
    msg->security = nullptr;
    len -= alen;
    msg_msgseg **pseg = &msg->next;
    // A length of 5000 puts 4072 bytes in the first block and 928 in one segment; a length of 4072
    // or less adds no segment.
    while (len > 0) {
        alen = min(len, DATALEN_SEG);
        auto *seg = (msg_msgseg *)kmalloc(sizeof(msg_msgseg) + alen, GFP_KERNEL);
        if (!seg) {
            free_msg(msg);
            return nullptr;
        }
        seg->next = nullptr;
        *pseg = seg;
        pseg = &seg->next;
        len -= alen;
    }
    return msg;
}

char *msg_text(msg_msg *m) { return (char *)(m + 1); }
char *seg_text(msg_msgseg *s) { return (char *)(s + 1); }

} // namespace

extern "C" {

struct msg_msg *load_msg(user_ptr<const void> src, size_t len)
{
    msg_msg *msg = alloc_msg(len);
    if (!msg)
        return (msg_msg *)ERR_PTR(-ENOMEM);
    size_t alen = min(len, DATALEN_MSG);
    int err = -EFAULT;
    if (copy_from_user(msg_text(msg), src, alen))
        goto out_err;
    // alen still holds the size of the block just filled, so it moves src and shrinks len before
    // it is set for this segment.
    for (msg_msgseg *seg = msg->next; seg; seg = seg->next) {
        len -= alen;
        src = user_ptr<const void>(src.addr() + alen);
        alen = min(len, DATALEN_SEG);
        if (copy_from_user(seg_text(seg), src, alen))
            goto out_err;
    }
    err = security_msg_msg_alloc(msg);
    if (err)
        goto out_err;
    return msg;
out_err:
    free_msg(msg);
    return (msg_msg *)ERR_PTR(err);
}

struct msg_msg *copy_msg(struct msg_msg *src, struct msg_msg *dst)
{
    size_t len = src->m_ts;
    // The loop below follows src's segments and takes dst's for granted, so dst must be at least
    // as long.
    if (src->m_ts > dst->m_ts)
        return (msg_msg *)ERR_PTR(-EINVAL);
    size_t alen = min(len, DATALEN_MSG);
    memcpy(msg_text(dst), msg_text(src), alen);
    msg_msgseg *dst_pseg = dst->next;
    for (msg_msgseg *src_pseg = src->next; src_pseg; src_pseg = src_pseg->next) {
        len -= alen;
        alen = min(len, DATALEN_SEG);
        memcpy(seg_text(dst_pseg), seg_text(src_pseg), alen);
        dst_pseg = dst_pseg->next;
    }
    dst->m_type = src->m_type;
    dst->m_ts = src->m_ts;
    return dst;
}

int store_msg(user_ptr<void> dest, struct msg_msg *msg, size_t len)
{
    size_t alen = min(len, DATALEN_MSG);
    if (copy_to_user(dest, msg_text(msg), alen))
        return -1;
    for (msg_msgseg *seg = msg->next; seg; seg = seg->next) {
        len -= alen;
        dest = user_ptr<void>(dest.addr() + alen);
        alen = min(len, DATALEN_SEG);
        if (copy_to_user(dest, seg_text(seg), alen))
            return -1;
    }
    return 0;
}

void free_msg(struct msg_msg *msg)
{
    security_msg_msg_free(msg);
    // The link lives in the block about to be freed, so it is read first.
    msg_msgseg *seg = msg->next;
    kfree(msg);
    while (seg) {
        msg_msgseg *tmp = seg->next;
        kfree(seg);
        seg = tmp;
    }
}

} // extern "C"
