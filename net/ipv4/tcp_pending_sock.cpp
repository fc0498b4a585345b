// Stand-ins for the TCP socket's lifecycle, options and mini sockets until
// their code lands; each gives the sound "not available" answer. The
// stream type is refused meanwhile, so none of them sees a live connection.
#include <tovra/tcp.h>
#include <tovra/sock.h>
#include <tovra/errno.h>

extern "C" {

// FIXME(#45): TCP's own socket options and the connection report.
int tcp_setsockopt(struct sock *, int, int, user_ptr<char>, unsigned int)
{
    return -ENOPROTOOPT;
}

int tcp_getsockopt(struct sock *, int, int, user_ptr<char>, user_ptr<int>)
{
    return -ENOPROTOOPT;
}

void tcp_get_info(const struct sock *, struct tcp_info *)
{
}

u8 secs_to_retrans(int, int, int)
{
    return 0;
}

int retrans_to_secs(u8, int, int)
{
    return 0;
}

}
