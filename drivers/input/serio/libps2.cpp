// PS/2 commands: a command byte and its parameters sent one by one, each
// waiting for the device's acknowledgement, then the reply bytes collected
// from the port's interrupt path, with fixed timeouts. Commands to devices
// behind the keyboard controller hold its chip lock so they do not
// interleave.
#include <tovra/libps2.h>
#include <tovra/i8042.h>
#include <tovra/bug.h>
#include <tovra/export.h>
#include <tovra/jiffies.h>

extern "C" {

int ps2_sendbyte(struct ps2dev *ps2dev, unsigned char byte, unsigned int timeout_ms)
{
    serio_pause_rx(ps2dev->serio);
    ps2dev->nak = 1;
    ps2dev->flags |= PS2_FLAG_ACK;
    serio_continue_rx(ps2dev->serio);
    if (serio_write(ps2dev->serio, byte) == 0)
        wait_event_timeout(ps2dev->wait, !(ps2dev->flags & PS2_FLAG_ACK),
                           msecs_to_jiffies(timeout_ms));
    serio_pause_rx(ps2dev->serio);
    ps2dev->flags &= ~PS2_FLAG_ACK;
    serio_continue_rx(ps2dev->serio);
    return -ps2dev->nak;
}
EXPORT_SYMBOL(ps2_sendbyte);

void ps2_begin_command(struct ps2dev *ps2dev)
{
    mutex_lock(&ps2dev->cmd_mutex);
    if (i8042_check_port_owner(ps2dev->serio))
        i8042_lock_chip();
}
EXPORT_SYMBOL(ps2_begin_command);

void ps2_end_command(struct ps2dev *ps2dev)
{
    if (i8042_check_port_owner(ps2dev->serio))
        i8042_unlock_chip();
    mutex_unlock(&ps2dev->cmd_mutex);
}
EXPORT_SYMBOL(ps2_end_command);

void ps2_drain(struct ps2dev *ps2dev, unsigned int maxbytes, unsigned int timeout_ms)
{
    if (maxbytes > sizeof(ps2dev->cmdbuf)) {
        WARN_ON(1);
        maxbytes = sizeof(ps2dev->cmdbuf);
    }
    ps2_begin_command(ps2dev);
    serio_pause_rx(ps2dev->serio);
    ps2dev->flags = PS2_FLAG_CMD;
    ps2dev->cmdcnt = (unsigned char)maxbytes;
    serio_continue_rx(ps2dev->serio);
    wait_event_timeout(ps2dev->wait, !(ps2dev->flags & PS2_FLAG_CMD), msecs_to_jiffies(timeout_ms));
    // The drain ends with its time: what comes later is the device's own.
    serio_pause_rx(ps2dev->serio);
    ps2dev->flags = 0;
    ps2dev->cmdcnt = 0;
    serio_continue_rx(ps2dev->serio);
    ps2_end_command(ps2dev);
}
EXPORT_SYMBOL(ps2_drain);

bool ps2_is_keyboard_id(unsigned char id_byte)
{
    static const unsigned char keyboard_ids[] = { 0xab, 0xac, 0x2b, 0x5d, 0x60, 0x47 };
    for (unsigned char id : keyboard_ids)
        if (id == id_byte)
            return true;
    return false;
}
EXPORT_SYMBOL(ps2_is_keyboard_id);

// The time left for the remaining replies once the first one came.
static long ps2_adjust_timeout(struct ps2dev *ps2dev, unsigned int command, long timeout)
{
    switch (command) {
    case PS2_CMD_RESET_BAT:
        // The identity byte follows the self-test result at once, if at all.
        if (timeout > (long)msecs_to_jiffies(100))
            timeout = (long)msecs_to_jiffies(100);
        break;
    case PS2_CMD_GETID:
        // Only keyboards send a second identity byte.
        if (!ps2_is_keyboard_id(ps2dev->cmdbuf[1])) {
            serio_pause_rx(ps2dev->serio);
            ps2dev->flags = 0;
            ps2dev->cmdcnt = 0;
            serio_continue_rx(ps2dev->serio);
            timeout = 0;
        }
        break;
    }
    return timeout;
}

int __ps2_command(struct ps2dev *ps2dev, unsigned char *param, unsigned int command)
{
    unsigned int send = (command >> 12) & 0xf;
    unsigned int receive = (command >> 8) & 0xf;
    if (receive > sizeof(ps2dev->cmdbuf) || (send && !param)) {
        WARN_ON(1);
        return -1;
    }
    int rc = -1;
    serio_pause_rx(ps2dev->serio);
    ps2dev->flags = command == PS2_CMD_GETID ? PS2_FLAG_WAITID : 0;
    ps2dev->cmdcnt = (unsigned char)receive;
    // A reply that never comes leaves the caller's byte.
    if (receive && param)
        for (unsigned int i = 0; i < receive; i++)
            ps2dev->cmdbuf[(receive - 1) - i] = param[i];
    serio_continue_rx(ps2dev->serio);

    // Some devices run their self-test before they acknowledge the reset.
    if (ps2_sendbyte(ps2dev, command & 0xff, command == PS2_CMD_RESET_BAT ? 1000 : 200))
        goto out_reset_flags;
    for (unsigned int i = 0; i < send; i++)
        if (ps2_sendbyte(ps2dev, param[i], 200))
            goto out_reset_flags;

    {
        long timeout = (long)msecs_to_jiffies(command == PS2_CMD_RESET_BAT ? 4000 : 500);
        timeout = wait_event_timeout(ps2dev->wait, !(ps2dev->flags & PS2_FLAG_CMD1), timeout);
        if (ps2dev->cmdcnt && !(ps2dev->flags & PS2_FLAG_CMD1)) {
            timeout = ps2_adjust_timeout(ps2dev, command, timeout);
            wait_event_timeout(ps2dev->wait, !(ps2dev->flags & PS2_FLAG_CMD), timeout);
        }
    }

    serio_pause_rx(ps2dev->serio);
    if (param)
        for (unsigned int i = 0; i < receive; i++)
            param[i] = ps2dev->cmdbuf[(receive - 1) - i];
    // A reset's identity byte is optional.
    rc = ps2dev->cmdcnt && (command != PS2_CMD_RESET_BAT || ps2dev->cmdcnt != 1) ? -1 : 0;
    ps2dev->flags = 0;
    serio_continue_rx(ps2dev->serio);
    return rc;

out_reset_flags:
    serio_pause_rx(ps2dev->serio);
    ps2dev->flags = 0;
    serio_continue_rx(ps2dev->serio);
    return rc;
}
EXPORT_SYMBOL(__ps2_command);

int ps2_command(struct ps2dev *ps2dev, unsigned char *param, unsigned int command)
{
    ps2_begin_command(ps2dev);
    int rc = __ps2_command(ps2dev, param, command);
    ps2_end_command(ps2dev);
    return rc;
}
EXPORT_SYMBOL(ps2_command);

void ps2_init(struct ps2dev *ps2dev, struct serio *serio)
{
    mutex_init(&ps2dev->cmd_mutex);
    init_waitqueue_head(&ps2dev->wait);
    ps2dev->serio = serio;
}
EXPORT_SYMBOL(ps2_init);

// The port's lock held (the driver's interrupt routine).
int ps2_handle_ack(struct ps2dev *ps2dev, unsigned char data)
{
    switch (data) {
    case PS2_RET_ACK:
        ps2dev->nak = 0;
        break;
    case PS2_RET_NAK:
        ps2dev->flags |= PS2_FLAG_NAK;
        ps2dev->nak = PS2_RET_NAK;
        break;
    case PS2_RET_ERR:
        if (ps2dev->flags & PS2_FLAG_NAK) {
            ps2dev->flags &= ~PS2_FLAG_NAK;
            ps2dev->nak = PS2_RET_ERR;
            break;
        }
        [[fallthrough]];
    // Mice answer the get-ID command without acknowledging it.
    case 0x00:
    case 0x03:
    case 0x04:
        if (ps2dev->flags & PS2_FLAG_WAITID) {
            ps2dev->nak = 0;
            break;
        }
        [[fallthrough]];
    default:
        return 0;
    }
    if (!ps2dev->nak) {
        ps2dev->flags &= ~PS2_FLAG_NAK;
        if (ps2dev->cmdcnt)
            ps2dev->flags |= PS2_FLAG_CMD | PS2_FLAG_CMD1;
    }
    ps2dev->flags &= ~PS2_FLAG_ACK;
    wake_up(&ps2dev->wait);
    if (data != PS2_RET_ACK)
        ps2_handle_response(ps2dev, data);
    return 1;
}
EXPORT_SYMBOL(ps2_handle_ack);

int ps2_handle_response(struct ps2dev *ps2dev, unsigned char data)
{
    if (ps2dev->cmdcnt)
        ps2dev->cmdbuf[--ps2dev->cmdcnt] = data;
    if (ps2dev->flags & PS2_FLAG_CMD1) {
        ps2dev->flags &= ~PS2_FLAG_CMD1;
        if (ps2dev->cmdcnt)
            wake_up(&ps2dev->wait);
    }
    if (!ps2dev->cmdcnt) {
        ps2dev->flags &= ~PS2_FLAG_CMD;
        wake_up(&ps2dev->wait);
    }
    return 1;
}
EXPORT_SYMBOL(ps2_handle_response);

void ps2_cmd_aborted(struct ps2dev *ps2dev)
{
    if (ps2dev->flags & PS2_FLAG_ACK)
        ps2dev->nak = 1;
    if (ps2dev->flags & (PS2_FLAG_ACK | PS2_FLAG_CMD))
        wake_up(&ps2dev->wait);
    // Only the refused-once bit outlives the command.
    ps2dev->flags &= PS2_FLAG_NAK;
}
EXPORT_SYMBOL(ps2_cmd_aborted);

}
