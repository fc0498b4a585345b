# The distribution's keyctl on the kernel's key calls, and its strace
# refused by the ptrace scope. Run by the normal image's init:
#   run=/bin/bash,/tests/keys.sh
# The scope ends at 3, which no write can lower: this boot is its own.
set -u
set +m
fail=0
check() {   # check NAME EXPECTED ACTUAL
    if [ "$2" = "$3" ]; then
        echo "keys: ok $1"
    else
        echo "keys: FAIL $1: expected [$2], got [$3]"
        fail=1
    fi
}
has() {     # has NAME TEXT OUTPUT
    case "$3" in
    *"$2"*) echo "keys: ok $1" ;;
    *) echo "keys: FAIL $1: [$2] not in [$3]"; fail=1 ;;
    esac
}

busybox mount -t proc proc /proc 2>/dev/null
# In this shell, not a subshell: new_session gives its parent the keyring.
keyctl new_session >/dev/null
check new_session "keyring;0;0;3f030000;_ses" "$(keyctl rdescribe @s)"
k=$(keyctl add user greeting hello @s)
check print "hello" "$(keyctl print "$k")"
check rdescribe "user;0;0;3f010000;greeting" "$(keyctl rdescribe "$k")"
r=$(keyctl newring inner @s)
keyctl link "$k" "$r"
check search "$k" "$(keyctl search @s user greeting)"
check show "2" "$(keyctl show @s | grep -c greeting)"
keyctl unlink "$k" "$r" >/dev/null
check unlink "1" "$(keyctl show @s | grep -c greeting)"
has loop "Resource deadlock avoided" "$(keyctl link "$(keyctl search @s keyring inner)" "$r" 2>&1)"
# request2 runs the test archive's /sbin/request-key (usr/sbin), told by the
# callout what to do.
h=$(keyctl request2 user viahelper "instantiate:by the helper" @s)
check request2 "by the helper" "$(keyctl print "$h")"
has request2-fails "Required key not available" "$(keyctl request2 user missing fail @s 2>&1)"
has request2-negative "Required key not available" "$(keyctl request2 user missing fail @s 2>&1)"
check request-found "$k" "$(keyctl request user greeting)"
has proc-keys "user      greeting: 5" "$(cat /proc/keys)"
has key-users "    0: " "$(cat /proc/key-users)"
check session "keyring;0;0;3f130000;named" \
    "$(keyctl session named /bin/bash -c 'keyctl rdescribe @s')"
t=$(keyctl add user short x @s)
keyctl timeout "$t" 1
sleep 2
has timeout "Key has expired" "$(keyctl print "$t" 2>&1)"
keyctl revoke "$k"
has revoke "Key has been revoked" "$(keyctl print "$k" 2>&1)"

# An attach by a sibling, not an ancestor, under scopes 1 and 2 as nobody,
# then by root under 3.
attach_as_nobody() {
    busybox su -s /bin/bash nobody -c \
        'sleep 30 & strace -p $! -o /dev/null 2>&1; kill $! 2>/dev/null'
}
for s in 1 2; do
    echo "$s" > /proc/sys/kernel/orlet/ptrace_scope
    has "scope $s refuses" "Operation not permitted" "$(attach_as_nobody)"
done
echo 3 > /proc/sys/kernel/orlet/ptrace_scope
sleep 30 &
has "scope 3 refuses root" "Operation not permitted" "$(strace -p $! -o /dev/null 2>&1)"
kill $! 2>/dev/null
has "scope 3 stays" "Invalid argument" "$( (echo 1 > /proc/sys/kernel/orlet/ptrace_scope) 2>&1)"

[ "$fail" = 0 ] && echo "keys: all passed"
