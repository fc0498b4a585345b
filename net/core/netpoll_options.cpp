// netpoll's endpoint option string and its report (portable: host-tested).
#include <tovra/netpoll.h>
#include <tovra/inet.h>
#include <tovra/kstrtox.h>
#include <tovra/string.h>
#include <tovra/string_helpers.h>
#include <tovra/printk.h>

#define np_info(np, fmt, ...) pr_info("netpoll: %s: " fmt, (np)->name, ##__VA_ARGS__)

extern "C" {

// 0 for IPv4, 1 for IPv6, -1 when str is not one whole address.
static int netpoll_parse_ip_addr(const char *str, union inet_addr *addr)
{
    const char *end;
    if (!strchr(str, ':') && in4_pton(str, -1, addr->bytes, -1, &end) > 0 && !*end)
        return 0;
    if (in6_pton(str, -1, addr->bytes, -1, &end) > 0 && !*end)
        return 1;
    return -1;
}

void netpoll_print_options(struct netpoll *np)
{
    np_info(np, "local port %d\n", np->local_port);
    if (np->ipv6)
        np_info(np, "local IPv6 address %pI6c\n", &np->local_ip.ip6);
    else
        np_info(np, "local IPv4 address %pI4\n", &np->local_ip.ip);
    np_info(np, "interface '%s'\n", np->dev_name);
    np_info(np, "remote port %d\n", np->remote_port);
    if (np->ipv6)
        np_info(np, "remote IPv6 address %pI6c\n", &np->remote_ip.ip6);
    else
        np_info(np, "remote IPv4 address %pI4\n", &np->remote_ip.ip);
    np_info(np, "remote ethernet address %pM\n", np->remote_mac);
}

int netpoll_parse_options(struct netpoll *np, char *opt)
{
    char *cur = opt, *delim;
    int ipv6;
    bool ipversion_set = false;

    if (*cur != '@') {
        if (!(delim = strchr(cur, '@')))
            goto parse_failed;
        *delim = 0;
        if (kstrtou16(cur, 10, &np->local_port))
            goto parse_failed;
        cur = delim;
    }
    cur++;

    if (*cur != '/') {
        ipversion_set = true;
        if (!(delim = strchr(cur, '/')))
            goto parse_failed;
        *delim = 0;
        ipv6 = netpoll_parse_ip_addr(cur, &np->local_ip);
        if (ipv6 < 0)
            goto parse_failed;
        np->ipv6 = ipv6;
        cur = delim;
    }
    cur++;

    if (*cur != ',') {
        if (!(delim = strchr(cur, ',')))
            goto parse_failed;
        *delim = 0;
        strlcpy(np->dev_name, cur, sizeof(np->dev_name));
        cur = delim;
    }
    cur++;

    if (*cur != '@') {
        if (!(delim = strchr(cur, '@')))
            goto parse_failed;
        *delim = 0;
        if (*cur == ' ' || *cur == '\t')
            np_info(np, "warning: whitespace is not allowed\n");
        if (kstrtou16(cur, 10, &np->remote_port))
            goto parse_failed;
        cur = delim;
    }
    cur++;

    if (!(delim = strchr(cur, '/')))
        goto parse_failed;
    *delim = 0;
    ipv6 = netpoll_parse_ip_addr(cur, &np->remote_ip);
    if (ipv6 < 0 || (ipversion_set && np->ipv6 != (bool)ipv6))
        goto parse_failed;
    np->ipv6 = ipv6;
    cur = delim + 1;

    if (*cur != 0 && !mac_pton(cur, np->remote_mac))
        goto parse_failed;

    netpoll_print_options(np);
    return 0;

parse_failed:
    np_info(np, "couldn't parse config at '%s'!\n", cur);
    return -1;
}

} // extern "C"
