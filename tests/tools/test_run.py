"""./run.sh refuses to start a second door station beside a running one: the
namespace, veth pair and addresses have fixed names, and a second run would
tear down the first one's network. The lock is a file of the test's own
(DOORPANEL_RUN_LOCK), held with flock(1) as a running ./run.sh holds it."""
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("DOORPANEL_SOURCE", os.path.abspath(os.path.join(HERE, "..", "..")))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
from harness import scaled  # noqa: E402


@pytest.mark.skipif(os.geteuid() != 0, reason="./run.sh needs root for its namespace")
def test_a_second_run_is_refused_while_the_first_holds_the_lock(tmp_path):
    lock = str(tmp_path / "run.lock")
    holder = subprocess.Popen(["flock", lock, "sh", "-c", "echo held; cat >/dev/null"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "held"
        env = dict(os.environ, DOORPANEL_RUN_LOCK=lock)
        # Refused before it installs or builds anything, so this is quick.
        run = subprocess.run([os.path.join(SOURCE, "run.sh")], env=env, capture_output=True,
                             text=True, timeout=scaled(30))
    finally:
        holder.stdin.close()
        holder.wait(scaled(10))
    assert run.returncode == 1, (run.stdout, run.stderr)
    assert "another ./run.sh already runs the door station" in run.stderr, run.stderr
    assert "built in" not in run.stdout
