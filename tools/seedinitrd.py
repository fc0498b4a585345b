#!/usr/bin/env python3
"""Gives a boot of the normal image a fresh random seed from the host, as a
distribution keeps a saved seed for its next start-up: writes the given
initial RAM disk archives one after another, each from a 4-byte boundary,
and after them a small archive with SEED_BYTES bytes of the host's
os.urandom at /var/lib/random-seed (mode 0600). The first program (usr/init)
credits the seed to the kernel's input pool with the RNDADDENTROPY ioctl
and removes the file, so that a seed serves one boot only.

  seedinitrd.py OUT ARCHIVE...

A compressed archive may end anywhere; the kernel takes what follows it
for the next archive only from a 4-byte boundary (padding is zeros).
scripts/run.sh, tools/ktest_runner.py and tools/serial_session.py seed
every boot they start.
"""
import os
import stat
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mkinitramfs  # noqa: E402

SEED_PATH = "var/lib/random-seed"
# The size of the kernel's input pool.
SEED_BYTES = 512


def seed_archive(seed=None):
    """The newc archive that holds the seed (fresh unless given)."""
    if seed is None:
        seed = os.urandom(SEED_BYTES)
    out = mkinitramfs.entry(1, stat.S_IFDIR | 0o755, "var")
    out += mkinitramfs.entry(2, stat.S_IFDIR | 0o755, "var/lib")
    out += mkinitramfs.entry(3, stat.S_IFREG | 0o600, SEED_PATH, seed)
    return out + mkinitramfs.entry(0, 0, "TRAILER!!!")


def write_seeded(out_path, archives):
    """Writes the archives and a fresh seed's archive after them to out_path."""
    # Only this user may read the seed.
    tmp = out_path + ".tmp"
    with os.fdopen(os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "wb") as out:
        for path in archives:
            with open(path, "rb") as f:
                while True:
                    chunk = f.read(1 << 20)
                    if not chunk:
                        break
                    out.write(chunk)
            out.write(bytes(-out.tell() % 4))
        out.write(seed_archive())
    os.replace(tmp, out_path)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    write_seeded(sys.argv[1], sys.argv[2:])


if __name__ == "__main__":
    main()
