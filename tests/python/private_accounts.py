"""Private copies of the system's accounts for the tests that make some (the
SSH tunnel's test user): the calling process moves into a mount namespace
of its own in which /etc and /home are overlays whose writable layer is a
memory file system. useradd, chpasswd, usermod and writes into home folders
then change only that layer; the machine's files never change, and the
kernel drops the layer when the last process of the namespace (this
interpreter and the servers it started) ends. The same scheme as the C++
suites' tests/private_accounts.h.

The namespace belongs to the calling thread and to what it starts
afterwards (threads, child processes); pytest's fixtures run on the main
thread, which starts the servers."""

import ctypes
import os
import tempfile

_CLONE_NEWNS = 0x00020000
_MS_BIND = 0x1000
_MS_REC = 0x4000
_MS_PRIVATE = 0x40000
_MNT_DETACH = 2

_libc = ctypes.CDLL(None, use_errno=True)
_entered = None


def _check(rc, what):
    if rc != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"{what}: {os.strerror(err)}")


def _mount(source, target, fstype, flags, options):
    enc = lambda s: None if s is None else os.fsencode(s)
    _check(_libc.mount(enc(source), enc(target), enc(fstype), ctypes.c_ulong(flags), enc(options)),
           f"mount {fstype or source} on {target}")


def _mounts_below(folder):
    """Mount points strictly below folder (a container's /etc/hosts, say):
    an overlay on folder hides them, so they are mounted again on top."""
    found = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            point = line.split()[4]
            if point.startswith(folder + "/"):
                found.append(point)
    return found


def _overlay(folder, layers):
    upper, work = layers + folder + "-upper", layers + folder + "-work"
    os.mkdir(upper, 0o755)
    os.mkdir(work, 0o700)
    kept = [(p, os.open(p, os.O_PATH | os.O_CLOEXEC)) for p in _mounts_below(folder)]
    try:
        _mount("overlay", folder, "overlay", 0, f"lowerdir={folder},upperdir={upper},workdir={work}")
        for point, fd in kept:
            _mount(f"/proc/self/fd/{fd}", point, None, _MS_BIND, None)
    finally:
        for _, fd in kept:
            os.close(fd)


def _enter():
    if os.geteuid() != 0:
        raise PermissionError("needs root to give the test private copies of the system's accounts")
    _check(_libc.unshare(_CLONE_NEWNS), "unshare(CLONE_NEWNS)")
    # Nothing mounted here may reach the machine's own namespace.
    _mount(None, "/", None, _MS_REC | _MS_PRIVATE, None)
    layers = tempfile.mkdtemp(prefix="tavrin-accounts-")
    try:
        _mount("tavrin-accounts", layers, "tmpfs", 0, "mode=0700")
        try:
            _overlay("/etc", layers)
            _overlay("/home", layers)
        finally:
            # The overlays hold their layers; the folder itself goes.
            _libc.umount2(os.fsencode(layers), _MNT_DETACH)
    finally:
        os.rmdir(layers)


def enter_private_accounts():
    """Enters the private copies once per process; raises OSError when it
    cannot (every later call raises the same)."""
    global _entered
    if _entered is None:
        try:
            _enter()
            _entered = True
        except OSError as e:
            _entered = e
    if _entered is not True:
        raise _entered
