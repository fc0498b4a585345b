// A TCP connection over the loopback from start to end, each step reported
// on its own: a listener, connect and accept with the names each side
// sees, a few bytes both ways, 1 MiB each way at once (a child reads while
// the parent writes, so the windows must open and close), the half-close of
// each side in turn with the other still sending, and the close. The first
// step that fails ends the program with its name; a step that hangs is
// named by the watchdog.
#include <tovra_user_tcp.h>

namespace {

constexpr unsigned long BULK = 1UL << 20;

bool step(const char *name, long got, long want)
{
    if (got == want) {
        u_report(name, true, "");
        return true;
    }
    expect(name, got, want);
    return false;
}

bool ok(const char *name, bool cond)
{
    check(name, cond, "");
    return cond;
}

// The child's half of the bulk step: reads the parent's stream to its end
// while sending its own; exits 0 when both are whole.
struct bulk_args {
    long fd;
};
int bulk_child(void *p)
{
    long fd = ((bulk_args *)p)->fd;
    long err;
    long got = t_recv_pattern(fd, BULK, 0x5a, &err);
    if (got != (long)BULK || err) {
        expect("  bytes of the client's stream the child read intact", got, (long)BULK);
        expect("  the child's receive error (1: a wrong byte)", err, 0);
        return 1;
    }
    return 0;
}

int run()
{
    t_prog = "tcpbasic";
    t_begin("bringing lo up");
    if (!step("lo up", t_lo_up(), 0))
        return 1;

    t_begin("listener");
    struct sockaddr_in where;
    long lfd = t_listener(4, &where);
    if (!step("listener on 127.0.0.1 (socket, bind, listen)", lfd < 0 ? lfd : 0, 0))
        return 1;
    check("listener's port is set", where.sin_port != 0, "");

    t_begin("connect");
    long cfd = t_socket();
    if (!step("client socket", cfd < 0 ? cfd : 0, 0))
        return 1;
    if (!step("connect to the listener", t_connect(cfd, where), 0))
        return 1;
    struct sockaddr_in cname = t_name(cfd, 0), cpeer = t_name(cfd, 1);
    check("client's name is on the loopback", cname.sin_addr.s_addr == T_LOOPBACK && cname.sin_port != 0, "");
    check("client's peer is the listener",
          cpeer.sin_addr.s_addr == T_LOOPBACK && cpeer.sin_port == where.sin_port, "");

    t_begin("accept");
    struct sockaddr_in from = {};
    long sfd = t_accept(lfd, &from);
    if (!step("accept the connection", sfd < 0 ? sfd : 0, 0))
        return 1;
    check("accept names the client", from.sin_addr.s_addr == T_LOOPBACK && from.sin_port == cname.sin_port, "");
    struct sockaddr_in sname = t_name(sfd, 0), speer = t_name(sfd, 1);
    check("server side's name is the listener's", sname.sin_port == where.sin_port, "");
    check("server side's peer is the client", speer.sin_port == cname.sin_port, "");
    expect("SO_TYPE is stream", t_getint(sfd, SOL_SOCKET, SO_TYPE), SOCK_STREAM);
    expect("SO_ERROR is 0", t_getint(cfd, SOL_SOCKET, SO_ERROR), 0);

    t_begin("small transfer");
    char buf[16];
    if (!step("client sends 4 bytes", t_send(cfd, "ping", 4), 4))
        return 1;
    long n = t_recv_all(sfd, buf, 4);
    if (!step("server receives them", n, 4) || !ok("  as sent", u_memcmp(buf, "ping", 4) == 0))
        return 1;
    if (!step("server sends 4 bytes", t_send(sfd, "pong", 4), 4))
        return 1;
    n = t_recv_all(cfd, buf, 4);
    if (!step("client receives them", n, 4) || !ok("  as sent", u_memcmp(buf, "pong", 4) == 0))
        return 1;

    t_begin("1 MiB each way", 60);
    bulk_args ba = { sfd };
    long child = u_fork_child(bulk_child, &ba);
    if (!ok("child for the bulk step", child > 0))
        return 1;
    // The parent writes the client's stream while the child reads it on
    // the server side; then the server side's stream comes back.
    if (!step("client sends 1 MiB", t_send_pattern(cfd, BULK, 0x5a, 16384), (long)BULK))
        return 1;
    if (!step("server side receives 1 MiB intact (child)", u_reap(child), 0))
        return 1;
    child = u_fork_child([](void *p) -> int {
        long fd = ((bulk_args *)p)->fd;
        return t_send_pattern(fd, BULK, 0xa5, 16384) == (long)BULK ? 0 : 1;
    }, &ba);
    long err;
    long got = t_recv_pattern(cfd, BULK, 0xa5, &err);
    if (!step("client receives 1 MiB from the server side", got, (long)BULK) || !step("  intact", err, 0))
        return 1;
    if (!step("server side sent it all (child)", u_reap(child), 0))
        return 1;

    t_begin("half-close of the client");
    if (!step("client shuts down its sending", t_shutdown(cfd, SHUT_WR), 0))
        return 1;
    if (!step("server side reads the end of the stream", t_recv(sfd, buf, sizeof(buf)), 0))
        return 1;
    expect("client cannot send any more", t_send(cfd, "x", 1, MSG_NOSIGNAL), -EPIPE);
    if (!step("server side still sends", t_send(sfd, "late", 4), 4))
        return 1;
    n = t_recv_all(cfd, buf, 4);
    if (!step("client still receives", n, 4) || !ok("  as sent", u_memcmp(buf, "late", 4) == 0))
        return 1;

    t_begin("half-close of the server side");
    if (!step("server side shuts down its sending", t_shutdown(sfd, SHUT_WR), 0))
        return 1;
    if (!step("client reads the end of the stream", t_recv(cfd, buf, sizeof(buf)), 0))
        return 1;

    t_begin("close");
    expect("close the client", p_close((int)cfd), 0);
    expect("close the server side", p_close((int)sfd), 0);
    expect("close the listener", p_close((int)lfd), 0);

    t_begin("a second connection to a closed listener");
    long again = t_socket();
    expect("connect to the closed port is refused", t_connect(again, where), -ECONNREFUSED);
    p_close((int)again);
    t_end();
    return all_ok ? 0 : 1;
}

} // namespace

int main(int, char **, char **)
{
    int rc = run();
    t_restore();
    u_report("tcpbasic: every step", rc == 0, "see the first FAIL above");
    return rc;
}
