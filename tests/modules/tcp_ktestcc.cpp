// A congestion-control algorithm that exists only as a module: "ktestcc"
// (Reno's operations). Naming it as the default makes the kernel load this
// module as "tcp_ktestcc".
#include <tovra/module.h>
#include <tovra/tcp.h>

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("TCP test: a congestion-control algorithm loaded on demand");

namespace {

struct tcp_congestion_ops ktestcc = {
    .ssthresh = tcp_reno_ssthresh,
    .min_cwnd = tcp_reno_min_cwnd,
    .cong_avoid = tcp_reno_cong_avoid,
    .name = "ktestcc",
    .owner = THIS_MODULE,
};

} // namespace

static int __init tcp_ktestcc_init(void) { return tcp_register_congestion_control(&ktestcc); }

static void __exit tcp_ktestcc_exit(void) { tcp_unregister_congestion_control(&ktestcc); }

module_init(tcp_ktestcc_init);
module_exit(tcp_ktestcc_exit);
