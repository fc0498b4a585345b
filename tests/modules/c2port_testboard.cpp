// A board for the C2 port core whose two lines reach the simulated target
// of c2port_sim.h: loading it registers one port, "testboard", with a
// known device ID and a 4 x 64-byte flash. Its parameters make the target
// misbehave and count the clock's rising edges, so that a script sees the
// core's failures and its quiet paths.
#include <tovra/module.h>
#include <tovra/moduleparam.h>
#include <tovra/c2port.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include "c2port_sim.h"

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("C2 port test board: a simulated target on two lines in memory");

namespace {

constinit c2sim::target sim;
struct c2port_device *port;

} // namespace

module_param_named(reply, sim.reply, byte, 0644);
MODULE_PARM_DESC(reply, "status byte the target answers commands with (13 accepts)");
module_param_named(never_ready, sim.never_ready, bool, 0644);
MODULE_PARM_DESC(never_ready, "the target never ends a data transfer's wait");
module_param_named(strobes, sim.strobes, uint, 0444);
MODULE_PARM_DESC(strobes, "rising clock edges the target has seen");

static int __init c2port_testboard_init(void)
{
    sim.reset_target();
    char name[] = "testboard";
    struct c2port_device *p = c2port_device_register(name, &c2sim::board_ops, &sim);
    if (IS_ERR(p))
        return (int)PTR_ERR(p);
    port = p;
    return 0;
}

static void __exit c2port_testboard_exit(void)
{
    c2port_device_unregister(port);
}

module_init(c2port_testboard_init);
module_exit(c2port_testboard_exit);
