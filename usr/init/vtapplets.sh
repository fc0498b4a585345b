# The virtual consoles through busybox's console applets: openvt starts a
# program on a new console, chvt switches, deallocvt frees; dumpkmap and
# loadkmap take the key map out and back in, loadfont loads a font,
# setkeycodes maps a scan code. Run by the normal image's init:
#   run=/bin/busybox,sh,/tests/vtapplets.sh
fail() {
    echo "vtapplets: FAIL $*"
    exit 1
}
ok() {
    echo "vtapplets: ok $*"
}
active() {
    cat /sys/class/tty/tty0/active
}

# openvt: the program runs on tty5 and writes there; the console exists.
rm -f /tmp/vt-done
openvt -c 5 -- sh -c 'tty > /tmp/vt-tty; echo done > /tmp/vt-done' || fail "openvt -c 5"
i=0
while [ ! -s /tmp/vt-done ] && [ $i -lt 2000 ]; do
    usleep 10000
    i=$((i + 1))
done
[ -s /tmp/vt-done ] || fail "the program on tty5 never ran"
[ "$(cat /tmp/vt-tty)" = /dev/tty5 ] || fail "openvt's program has terminal $(cat /tmp/vt-tty)"
[ -e /dev/vcs5 ] && [ -e /dev/vcsa5 ] || fail "no /dev/vcs5 or /dev/vcsa5 for the new console"
ok "openvt -c 5"

# chvt: the switch is seen by tty0's active file.
chvt 5 || fail "chvt 5"
i=0
while [ "$(active)" != tty5 ] && [ $i -lt 2000 ]; do usleep 10000; i=$((i + 1)); done
[ "$(active)" = tty5 ] || fail "after chvt 5 the active console is $(active)"
chvt 1 || fail "chvt 1"
i=0
while [ "$(active)" != tty1 ] && [ $i -lt 2000 ]; do usleep 10000; i=$((i + 1)); done
[ "$(active)" = tty1 ] || fail "after chvt 1 the active console is $(active)"
ok "chvt 5 and back"

# deallocvt: tty5 is closed, so it goes, and its screen devices with it.
i=0
while ! deallocvt 5 2>/dev/null && [ $i -lt 2000 ]; do usleep 10000; i=$((i + 1)); done
[ -e /dev/vcs5 ] && fail "/dev/vcs5 stays after deallocvt 5"
deallocvt 1 || fail "deallocvt 1 (kept, not an error)"
ok "deallocvt"

# dumpkmap and loadkmap: loading makes the maps the dump names (a map that
# did not exist comes back allocated); from then on a reload dumps the same.
dumpkmap > /tmp/km1 || fail "dumpkmap"
[ "$(head -c 7 /tmp/km1)" = "bkeymap" ] || fail "dumpkmap's header"
loadkmap < /tmp/km1 || fail "loadkmap of the dumped map"
dumpkmap > /tmp/km2 || fail "dumpkmap after loadkmap"
loadkmap < /tmp/km2 || fail "loadkmap again"
dumpkmap > /tmp/km3 || fail "dumpkmap again"
cmp -s /tmp/km2 /tmp/km3 || fail "the reloaded map dumps differently"
[ "$(wc -c < /tmp/km1)" = "$(wc -c < /tmp/km3)" ] || fail "the dumps differ in size"
ok "dumpkmap and loadkmap"

# loadfont: a PSF font of 256 glyphs 16 rows high, from stdin.
{ printf '\066\004\000\020'; dd if=/dev/zero bs=4096 count=1 2>/dev/null; } > /tmp/font.psf
loadfont < /tmp/font.psf || fail "loadfont of a 16-row font"
{ printf '\066\004\000\041'; dd if=/dev/zero bs=8448 count=1 2>/dev/null; } > /tmp/bad.psf
loadfont < /tmp/bad.psf 2>/dev/null && fail "loadfont took a 33-row font"
ok "loadfont"

# setkeycodes: scan code e0 01 gets key code 120.
setkeycodes e001 120 || fail "setkeycodes e001 120"
ok "setkeycodes"

echo "vtapplets: all passed"
