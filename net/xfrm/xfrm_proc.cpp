// /proc/net/xfrm_stat: the namespace's transform error counters, one
// "name value" line each.
#include <tovra/net/xfrm.h>
#include <tovra/proc_fs.h>
#include <tovra/seq_file.h>
#include <tovra/seq_file_net.h>
#include <tovra/snmp.h>
#include <tovra/module.h>
#include <tovra/fs.h>
#include "xfrm_internal.h"

struct xfrm_stat_name {
    const char *name;
    int entry;
};

#define XFRM_STAT(n, e) { n, e }
static constexpr struct xfrm_stat_name xfrm_mib_list[] = {
    XFRM_STAT("XfrmInError", XFRM_MIB_INERROR),
    XFRM_STAT("XfrmInBufferError", XFRM_MIB_INBUFFERERROR),
    XFRM_STAT("XfrmInHdrError", XFRM_MIB_INHDRERROR),
    XFRM_STAT("XfrmInNoStates", XFRM_MIB_INNOSTATES),
    XFRM_STAT("XfrmInStateProtoError", XFRM_MIB_INSTATEPROTOERROR),
    XFRM_STAT("XfrmInStateModeError", XFRM_MIB_INSTATEMODEERROR),
    XFRM_STAT("XfrmInStateSeqError", XFRM_MIB_INSTATESEQERROR),
    XFRM_STAT("XfrmInStateExpired", XFRM_MIB_INSTATEEXPIRED),
    XFRM_STAT("XfrmInStateMismatch", XFRM_MIB_INSTATEMISMATCH),
    XFRM_STAT("XfrmInStateInvalid", XFRM_MIB_INSTATEINVALID),
    XFRM_STAT("XfrmInTmplMismatch", XFRM_MIB_INTMPLMISMATCH),
    XFRM_STAT("XfrmInNoPols", XFRM_MIB_INNOPOLS),
    XFRM_STAT("XfrmInPolBlock", XFRM_MIB_INPOLBLOCK),
    XFRM_STAT("XfrmInPolError", XFRM_MIB_INPOLERROR),
    XFRM_STAT("XfrmOutError", XFRM_MIB_OUTERROR),
    XFRM_STAT("XfrmOutBundleGenError", XFRM_MIB_OUTBUNDLEGENERROR),
    XFRM_STAT("XfrmOutBundleCheckError", XFRM_MIB_OUTBUNDLECHECKERROR),
    XFRM_STAT("XfrmOutNoStates", XFRM_MIB_OUTNOSTATES),
    XFRM_STAT("XfrmOutStateProtoError", XFRM_MIB_OUTSTATEPROTOERROR),
    XFRM_STAT("XfrmOutStateModeError", XFRM_MIB_OUTSTATEMODEERROR),
    XFRM_STAT("XfrmOutStateSeqError", XFRM_MIB_OUTSTATESEQERROR),
    XFRM_STAT("XfrmOutStateExpired", XFRM_MIB_OUTSTATEEXPIRED),
    XFRM_STAT("XfrmOutPolBlock", XFRM_MIB_OUTPOLBLOCK),
    XFRM_STAT("XfrmOutPolDead", XFRM_MIB_OUTPOLDEAD),
    XFRM_STAT("XfrmOutPolError", XFRM_MIB_OUTPOLERROR),
    XFRM_STAT("XfrmFwdHdrError", XFRM_MIB_FWDHDRERROR),
    XFRM_STAT("XfrmOutStateInvalid", XFRM_MIB_OUTSTATEINVALID),
    XFRM_STAT("XfrmAcquireError", XFRM_MIB_ACQUIREERROR),
};
// Every counter but the unused index 0 is printed.
static_assert(sizeof(xfrm_mib_list) / sizeof(xfrm_mib_list[0]) == __XFRM_MIB_MAX - 1);

static int xfrm_statistics_seq_show(struct seq_file *seq, void *v)
{
    struct net *net = seq_file_single_net(seq);
    for (const auto &s : xfrm_mib_list)
        seq_printf(seq, "%-24s\t%lu\n", s.name,
                   snmp_fold_field(net->xfrm.xfrm_statistics,
                                   s.entry * (int)sizeof(unsigned long)));
    return 0;
}

static int xfrm_statistics_seq_open(struct inode *inode, struct file *file)
{
    return single_open_net(inode, file, xfrm_statistics_seq_show);
}

static const struct file_operations xfrm_statistics_seq_fops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = xfrm_statistics_seq_open,
    .release = single_release_net,
};

extern "C" int xfrm_proc_init(struct net *net)
{
    if (!proc_create("xfrm_stat", 0444, net->proc_net, &xfrm_statistics_seq_fops))
        return -ENOMEM;
    return 0;
}

extern "C" void xfrm_proc_fini(struct net *net)
{
    remove_proc_entry("xfrm_stat", net->proc_net);
}
