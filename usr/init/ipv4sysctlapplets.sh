# The net.ipv4 tunables from the shell: every entry is there with its
# mode; values in range are stored and read back converted, values out of
# range are refused and change nothing (a vector not even in part); the
# port and ping-group ranges, the Fast Open key text, and a new network
# namespace's own port range. Run by the normal image's init:
#   run=/bin/busybox,sh,/tests/ipv4sysctlapplets.sh
d=/proc/sys/net/ipv4
fail() {
    echo "ipv4sysctl: FAIL $*"
    exit 1
}
value() {       # the entry's text, tabs as spaces
    tr '\t' ' ' < $d/$1
}
check() {       # check NAME WANT
    got=$(value $1)
    [ "$got" = "$2" ] || fail "$1 reads '$got', want '$2'"
}
accept() {      # accept NAME TEXT [READ-BACK]
    echo "$2" > $d/$1 || fail "$1 refused '$2'"
    check $1 "${3:-$2}"
}
refuse() {      # refuse NAME TEXT
    before=$(value $1)
    if echo "$2" > $d/$1; then
        fail "$1 took '$2'"
    fi
    check $1 "$before"
}

for e in tcp_timestamps tcp_window_scaling tcp_sack tcp_retrans_collapse ip_default_ttl \
        ip_nonlocal_bind tcp_syn_retries tcp_synack_retries tcp_max_orphans tcp_max_tw_buckets \
        ip_early_demux ip_dynaddr tcp_keepalive_time tcp_keepalive_probes tcp_keepalive_intvl \
        tcp_retries1 tcp_retries2 tcp_fin_timeout tcp_syncookies tcp_fastopen tcp_tw_recycle \
        tcp_abort_on_overflow tcp_stdurg tcp_rfc1337 tcp_max_syn_backlog ip_local_reserved_ports \
        igmp_max_memberships igmp_max_msf inet_peer_threshold inet_peer_minttl inet_peer_maxttl \
        tcp_orphan_retries tcp_fack tcp_reordering tcp_dsack tcp_mem tcp_wmem tcp_notsent_lowat \
        tcp_rmem tcp_app_win tcp_adv_win_scale tcp_tw_reuse tcp_frto tcp_low_latency \
        tcp_no_metrics_save tcp_moderate_rcvbuf tcp_tso_win_divisor tcp_congestion_control \
        tcp_mtu_probing tcp_base_mss tcp_workaround_signed_windows tcp_limit_output_bytes \
        tcp_challenge_ack_limit tcp_slow_start_after_idle tcp_allowed_congestion_control \
        tcp_thin_linear_timeouts tcp_thin_dupack tcp_early_retrans tcp_min_tso_segs \
        tcp_autocorking udp_mem udp_rmem_min udp_wmem_min icmp_echo_ignore_all \
        icmp_echo_ignore_broadcasts icmp_echo_sysrq icmp_ignore_bogus_error_responses \
        icmp_errors_use_inbound_ifaddr icmp_ratelimit icmp_ratemask ping_group_range tcp_ecn \
        ip_local_port_range ip_no_pmtu_disc ip_forward_use_pmtu; do
    mode=$(ls -l $d/$e | cut -c1-10)
    [ "$mode" = "-rw-r--r--" ] || fail "$e: '$mode'"
done
mode=$(ls -l $d/tcp_fastopen_key | cut -c1-10)
[ "$mode" = "-rw-------" ] || fail "tcp_fastopen_key: '$mode'"
mode=$(ls -l $d/tcp_available_congestion_control | cut -c1-10)
[ "$mode" = "-r--r--r--" ] || fail "tcp_available_congestion_control: '$mode'"
echo "ipv4sysctl: ok every entry with its mode"

check igmp_max_memberships 20
check igmp_max_msf 10
check ip_default_ttl 64
check tcp_keepalive_time 7200
check tcp_fin_timeout 60
check inet_peer_minttl 120
check inet_peer_maxttl 600
check ping_group_range "1 0"
check ip_local_port_range "32768 61000"
echo "ipv4sysctl: ok defaults"

# name, refused texts, accepted text; the default written back last.
bounded() {     # bounded NAME DEFAULT GOOD BAD...
    name=$1 def=$2 good=$3
    shift 3
    for bad in "$@"; do
        refuse $name "$bad"
    done
    accept $name "$good"
    accept $name "$def"
}
bounded ip_default_ttl 64 255 0 256 -1
bounded ip_default_ttl 64 1 x
bounded tcp_syn_retries 6 127 0 128
bounded tcp_retries1 3 255 256
bounded tcp_adv_win_scale 1 -31 -32 32
bounded tcp_early_retrans 3 4 5 -1
bounded tcp_early_retrans 3 0
bounded tcp_autocorking 1 0 2 -1
bounded tcp_min_tso_segs 2 65535 65536 -1
bounded udp_rmem_min "$(value udp_rmem_min)" 1 0 -5
bounded udp_wmem_min "$(value udp_wmem_min)" 1 0
wmem=$(value tcp_wmem)
refuse tcp_wmem "8192 0 8192"
refuse tcp_rmem "8192 16384 0"
accept tcp_wmem "4096 16384 65536"
accept tcp_wmem "$wmem"
echo "ipv4sysctl: ok bounded entries refuse out-of-range values unchanged"

accept tcp_keepalive_time 60
accept tcp_keepalive_time 7200
accept icmp_ratelimit 500
accept tcp_reordering 5
accept tcp_reordering 3
accept ip_local_reserved_ports "1000-1002,2000"
accept ip_local_reserved_ports ""
echo "ipv4sysctl: ok conversions"

refuse ip_local_port_range "61000 32768"
refuse ip_local_port_range "0 100"
refuse ip_local_port_range "1 65536"
accept ip_local_port_range "1024 65535"
inner=$(unshare -n cat $d/ip_local_port_range | tr '\t' ' ')
[ "$inner" = "32768 61000" ] || fail "a new namespace's port range: '$inner'"
accept ip_local_port_range "32768 61000"
accept ping_group_range "100 10" "1 0"
accept ping_group_range "0 2147483647"
refuse ping_group_range "0 2147483648"
accept ping_group_range "1 0"
echo "ipv4sysctl: ok port and ping-group ranges"

refuse tcp_fastopen_key "1-2-3"
refuse tcp_fastopen_key "1-2-3-x"
refuse tcp_fastopen_key "123456789-2-3-4"
accept tcp_fastopen_key "00000001-00000002-0000abcd-ffffffff"
accept tcp_fastopen_key "1-2-3-4" "00000001-00000002-00000003-00000004"
refuse tcp_congestion_control "no-such-algorithm"
echo "ipv4sysctl: ok key text and algorithm names"

# Congestion control: CUBIC is the default, Reno is built in, both may be
# chosen by anyone; a module's algorithm loads when named as the default,
# and goes with its module.
check tcp_congestion_control cubic
check tcp_available_congestion_control "cubic reno"
check tcp_allowed_congestion_control "cubic reno"
accept tcp_congestion_control reno
check tcp_available_congestion_control "reno cubic"
refuse tcp_allowed_congestion_control "reno no-such-algorithm"
accept tcp_allowed_congestion_control "reno"
accept tcp_allowed_congestion_control "reno cubic"
accept tcp_congestion_control ktestcc
grep -q "^tcp_ktestcc " /proc/modules || fail "tcp_ktestcc not loaded: $(cat /proc/modules)"
check tcp_available_congestion_control "ktestcc reno cubic"
check tcp_allowed_congestion_control "ktestcc reno cubic"
accept tcp_congestion_control cubic
rmmod tcp_ktestcc || fail "rmmod tcp_ktestcc"
check tcp_available_congestion_control "cubic reno"
refuse tcp_congestion_control ""
# CUBIC's settings are the parameters of a built-in module; the curve's
# scale is read-only.
p=/sys/module/tcp_cubic/parameters
for e in fast_convergence:1 beta:717 initial_ssthresh:0 bic_scale:41 tcp_friendliness:1 \
        hystart:1 hystart_detect:3 hystart_low_window:16 hystart_ack_delta:2; do
    got=$(cat $p/${e%%:*}) || fail "no parameter ${e%%:*}"
    [ "$got" = "${e#*:}" ] || fail "tcp_cubic.${e%%:*} reads '$got', want '${e#*:}'"
done
mode=$(ls -l $p/bic_scale | cut -c1-10)
[ "$mode" = "-r--r--r--" ] || fail "tcp_cubic.bic_scale: '$mode'"
mode=$(ls -l $p/beta | cut -c1-10)
[ "$mode" = "-rw-r--r--" ] || fail "tcp_cubic.beta: '$mode'"
echo "ipv4sysctl: ok congestion-control algorithms"
echo "ipv4sysctl: all passed"
