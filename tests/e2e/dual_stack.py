"""What the dual-stack tests share: a silent IPv6 listener, and a launcher
that runs the program with an /etc/hosts of the test's own in a user and
mount namespace.

A silent address is made from a listener on ::1 whose accept queue is full:
the kernel then drops the SYNs of every further connect, as a broken route
does, instead of refusing them."""
import errno
import select
import socket
import subprocess

import pytest

from conftest import in_own_mount_namespace


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def connect_is_silent(port, wait):
    """Whether a connect to [::1]:port gets no answer at all within `wait`
    seconds; the socket is returned to be kept open (it holds its place in
    the queue), or None when the connect was answered."""
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.setblocking(False)
    rc = s.connect_ex(("::1", port))
    if rc not in (errno.EINPROGRESS, errno.EAGAIN):
        return None, s
    poller = select.poll()
    poller.register(s, select.POLLOUT)
    return (s if not poller.poll(int(wait * 1000)) else None), s


class SilentListener:
    """A listener on [::1]:port whose accept queue is full, so that the
    kernel drops the SYNs of every further connect: silent, not refused."""

    def __init__(self, port):
        self.sockets = []
        self.listener = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        try:
            self.listener.bind(("::1", port))
        except OSError:
            self.close()
            raise
        self.listener.listen(0)

    def fill(self):
        """Fills the queue; True once a connect is seen to go unanswered."""
        for _ in range(8):
            silent, s = connect_is_silent(self.listener.getsockname()[1], 0.5)
            self.sockets.append(s)
            if silent is not None:
                # And one more, checked for longer: the queue stays full.
                silent, s = connect_is_silent(self.listener.getsockname()[1], 1.5)
                self.sockets.append(s)
                return silent is not None
        return False

    def close(self):
        for s in self.sockets:
            s.close()
        self.listener.close()


def namespace_or_skip():
    if not ipv6_loopback():
        pytest.skip("no IPv6 loopback (::1) on this machine")
    probe = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "true"],
                           capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
    if probe.returncode != 0:
        pytest.skip("no user and mount namespaces here: %r" % probe.stderr)


def launcher_with_hosts(tmp_path, names):
    """A launcher (in_own_mount_namespace) whose /etc/hosts maps each name
    of `names` to its addresses, in the order given."""
    hosts = tmp_path / "hosts"
    hosts.write_text("127.0.0.1 localhost\n" + "".join(
        "%s %s\n" % (address, name) for name, addresses in names.items()
        for address in addresses))
    return in_own_mount_namespace(tmp_path, [("/etc/hosts", hosts)])
