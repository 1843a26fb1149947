import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

from cloudtwin import CloudTwin  # noqa: E402
from harness import Door  # noqa: E402


@pytest.fixture
def door():
    """A door station (cloud build) on a fresh root in its own namespace, not started."""
    made = Door()
    yield made
    made.close()


@pytest.fixture
def cloud_twin(door):
    """The cloud twin around the door: CA and its setting, the cloud's host
    names in the door's namespace, the packet-cipher setting (the credential
    file is written by write_device_bin); not started."""
    twin = CloudTwin(door)
    yield twin
    print("cloud twin log:", twin.log_path)
    twin.close()
