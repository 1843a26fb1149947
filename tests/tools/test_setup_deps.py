"""tools/setup-deps.sh when another package manager holds dpkg's lock (an
automatic update on a fresh machine): the script waits, within a bound, and
its dry run goes through that wait without installing anything. The lock
here is a file of the test's own (DOORPANEL_DPKG_LOCKS), held by a small
program the way dpkg holds its own (a POSIX lock) or with flock(1)."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("DOORPANEL_SOURCE", os.path.abspath(os.path.join(HERE, "..", "..")))
SCRIPT = os.path.join(SOURCE, "tools", "setup-deps.sh")
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
from harness import scaled  # noqa: E402

POSIX_HOLDER = ("import fcntl, sys\n"
                "lock = open(sys.argv[1], 'w')\n"
                "fcntl.lockf(lock, fcntl.LOCK_EX)\n"
                "print('held', flush=True)\n"
                "sys.stdin.read()\n")


def hold(kind, path):
    """A process that holds the lock until its standard input closes."""
    if kind == "posix":
        argv = [sys.executable, "-c", POSIX_HOLDER, path]
    else:
        argv = ["flock", path, "sh", "-c", "echo held; cat >/dev/null"]
    holder = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert holder.stdout.readline().strip() == "held"
    return holder


def dry_run(lock, wait_seconds):
    env = dict(os.environ, DOORPANEL_DPKG_LOCKS="/nonexistent/lock " + lock,
               DOORPANEL_APT_LOCK_WAIT=str(wait_seconds))
    return subprocess.Popen([SCRIPT, "--run", "--dry-run"], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


@pytest.mark.parametrize("kind", ["posix", "flock"])
def test_the_dry_run_waits_while_the_lock_is_held_and_goes_on_once_it_is_free(tmp_path, kind):
    lock = str(tmp_path / "lock-frontend")
    holder = hold(kind, lock)
    try:
        script = dry_run(lock, 600)
        # Event: the script says it waits, naming the holder.
        line = script.stdout.readline()
        assert "waiting for the package manager" in line and "holds " + lock in line, line
        assert script.poll() is None
    finally:
        holder.stdin.close()
        holder.wait(scaled(10))
    out, err = script.communicate(timeout=scaled(30))
    assert script.returncode == 0, err
    assert "nothing to install" in out or "would install:" in out


def test_the_wait_is_bounded(tmp_path):
    lock = str(tmp_path / "lock-frontend")
    holder = hold("posix", lock)
    try:
        started = time.monotonic()
        script = dry_run(lock, 2)
        out, err = script.communicate(timeout=scaled(60))
        assert script.returncode == 1, (out, err)
        assert "gave up after 2 s" in err and "holds " + lock in err, err
        assert time.monotonic() - started >= 2
    finally:
        holder.stdin.close()
        holder.wait(scaled(10))


def test_without_a_held_lock_the_dry_run_does_not_wait(tmp_path):
    lock = tmp_path / "lock-frontend"
    lock.write_text("")
    script = dry_run(str(lock), 0)  # any wait at all would give up
    out, err = script.communicate(timeout=scaled(60))
    assert script.returncode == 0, err
    assert "waiting" not in out


@pytest.mark.skipif(os.geteuid() != 0, reason="holds the lock as root, runs the dry run as another user")
def test_a_dry_run_by_another_user_sees_the_lock_that_root_holds():
    # Another user cannot look into root's open files, so the lock must be
    # found from what every user may read. The lock's folder is one that
    # user may enter, as /var/lib/dpkg is (pytest's own folders are not).
    folder = tempfile.mkdtemp(prefix="dpkg-")
    os.chmod(folder, 0o755)
    lock = os.path.join(folder, "lock-frontend")
    holder = hold("posix", lock)
    try:
        env = dict(os.environ, DOORPANEL_DPKG_LOCKS=lock, DOORPANEL_APT_LOCK_WAIT="600")
        script = subprocess.Popen(
            ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", SCRIPT, "--run", "--dry-run"],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = script.stdout.readline()
        assert "waiting for the package manager" in line and "holds " + lock in line, (line, script.stderr)
    finally:
        holder.stdin.close()
        holder.wait(scaled(10))
        shutil.rmtree(folder)
    out, err = script.communicate(timeout=scaled(30))
    assert script.returncode == 0, err
