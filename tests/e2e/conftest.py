import pytest

from harness import Door
from monitor import Monitor


@pytest.fixture
def door():
    """A door station on a fresh root inside its own network namespace, with a
    peer namespace beside it (not started yet). The door station broadcasts, so
    it never runs in the test machine's own namespace."""
    made = Door()
    yield made
    made.close()


@pytest.fixture
def monitor(door):
    """A test indoor monitor in the door's peer namespace."""
    made = Monitor(door)
    yield made
    made.close()
