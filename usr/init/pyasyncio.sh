# The distribution's Python running its event loop's own tests: TLS servers
# and clients over loopback, whose loop waits in epoll_wait with a time-out
# while client threads come and go on every CPU. Run by the normal image's
# init with the pyasyncio archive:
#   run=/bin/busybox,sh,/tests/pyasyncio.sh
# On the kernel's command line "pyasyncio_rounds=N" repeats the set N times
# in one boot, and "pyasyncio_tests=A,B" runs the tests A and B of
# test.test_asyncio instead (for a long run by hand).
export PYTHONDONTWRITEBYTECODE=1 TMPDIR=/tmp HOME=/root
rounds=1
tests="test_ssl.TestSSL.test_create_server_ssl_1
       test_ssl.TestSSL.test_start_tls_server_1
       test_events.EPollEventLoopTests.test_create_server_ssl
       test_events.EPollEventLoopTests.test_call_later
       test_events.EPollEventLoopTests.test_run_in_executor"
for w in $(/bin/busybox cat /proc/cmdline); do
    case "$w" in
    pyasyncio_rounds=*) rounds=${w#pyasyncio_rounds=} ;;
    pyasyncio_tests=*) tests=$(echo "${w#pyasyncio_tests=}" | /bin/busybox tr , ' ') ;;
    esac
done
names=""
for n in $tests; do
    names="$names test.test_asyncio.$n"
done
fail=0
r=1
while [ "$r" -le "$rounds" ]; do
    # -X faulthandler: a fault shows every thread's stack too.
    # shellcheck disable=SC2086
    if /usr/bin/python3.11 -X faulthandler /tests/pyasyncio.py $names; then
        echo "pyasyncio: ok round $r"
    else
        echo "pyasyncio: FAIL round $r"
        fail=1
    fi
    r=$((r + 1))
done
[ "$fail" = 0 ] && echo "pyasyncio: all passed"
exit "$fail"
