// The four operations that move the data boundaries inside a buffer's linear
// area. Misuse is a programming error and stops the kernel with a report.
#include <tovra/skbuff.h>
#include <tovra/netdevice.h>
#include <tovra/printk.h>
#include <tovra/export.h>

extern "C" [[noreturn]] void skb_panic(struct sk_buff *skb, unsigned int sz, void *addr,
                                       const char msg[])
{
    printk(KERN_EMERG "skbuff: %s: text:%p len:%d put:%d head:%p data:%p tail:%#lx end:%#lx dev:%s\n",
           msg, addr, skb->len, sz, skb->head, skb->data, (unsigned long)skb->tail,
           (unsigned long)skb->end, skb->dev ? skb->dev->name : "<NULL>");
    BUG();
}

extern "C" unsigned char *skb_put(struct sk_buff *skb, unsigned int len)
{
    unsigned char *tmp = skb_tail_pointer(skb);
    BUG_ON(skb_is_nonlinear(skb));
    if (unlikely(len > (unsigned int)(skb->end - skb->tail)))
        skb_panic(skb, len, __builtin_return_address(0), "skb_over_panic");
    skb->tail += len;
    skb->len += len;
    return tmp;
}
EXPORT_SYMBOL(skb_put);

extern "C" unsigned char *skb_push(struct sk_buff *skb, unsigned int len)
{
    if (unlikely(len > (unsigned int)(skb->data - skb->head)))
        skb_panic(skb, len, __builtin_return_address(0), "skb_under_panic");
    skb->data -= len;
    skb->len += len;
    return skb->data;
}
EXPORT_SYMBOL(skb_push);

extern "C" unsigned char *skb_pull(struct sk_buff *skb, unsigned int len)
{
    return skb_pull_inline(skb, len);
}
EXPORT_SYMBOL(skb_pull);

// Paged buffers are cut by ___pskb_trim; here they only warn.
extern "C" void skb_trim(struct sk_buff *skb, unsigned int len)
{
    if (skb->len > len)
        __skb_trim(skb, len);
}
EXPORT_SYMBOL(skb_trim);

extern "C" unsigned char *pskb_put(struct sk_buff *skb, struct sk_buff *tail, int len)
{
    if (tail != skb) {
        skb->data_len += len;
        skb->len += len;
    }
    return skb_put(tail, len);
}
EXPORT_SYMBOL(pskb_put);
