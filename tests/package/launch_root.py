"""Starts a command in a root as a container runtime would.

    launch_root.py ROOT UID:GID ENV_FILE COMMAND...

Chroots into ROOT and runs COMMAND with the environment in ENV_FILE
(NAME=VALUE lines) and nothing else, as UID:GID without supplementary groups,
with every capability gone from all its sets, the bounding set included, and
no way to gain one. Python does it as it is on every machine the tests run
on, and setpriv cannot chroot.
"""
import ctypes
import os
import sys

root, ids, env_file = sys.argv[1:4]
command = sys.argv[4:]
uid, gid = (int(n) for n in ids.split(":"))
with open(env_file, encoding="utf-8") as f:
    env = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
libc = ctypes.CDLL(None, use_errno=True)


def prctl(*args):
    if libc.prctl(*(ctypes.c_ulong(a) for a in args), 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl")


with open("/proc/sys/kernel/cap_last_cap") as f:
    last = int(f.read())
os.chroot(root)
os.chdir("/")
for cap in range(last + 1):
    prctl(24, cap, 0)  # PR_CAPBSET_DROP
prctl(47, 4, 0)  # PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL
# Inheritable: empty (capset, version 3, two words per set).
header = (ctypes.c_uint32 * 2)(0x20080522, 0)
data = (ctypes.c_uint32 * 6)()
if libc.capget(header, data) != 0 or libc.capset(header, (ctypes.c_uint32 * 6)(
        data[0], data[1], 0, data[3], data[4], 0)) != 0:
    raise OSError(ctypes.get_errno(), "capset")
os.setgroups([])
os.setgid(gid)
os.setuid(uid)  # from root to another uid: permitted and effective empty
prctl(38, 1, 0)  # PR_SET_NO_NEW_PRIVS
os.execve(command[0], command, env)
