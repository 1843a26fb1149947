"""The NAT type detector of the P2P library names the four NATs of the lab:
run from the device namespace behind nat-a against coturn's two addresses,
it finds cone 3, symmetric 9, full cone 1 and address-restricted 2."""
import os
import re
import shutil
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import natlab  # noqa: E402
from harness import scaled  # noqa: E402


def tool(name):
    doorpanel = os.environ.get("DOORPANEL_BIN", "")
    return os.path.join(os.path.dirname(os.path.dirname(doorpanel)), "tests", name)


needs_lab = pytest.mark.skipif(shutil.which("turnserver") is None or shutil.which("nft") is None,
                               reason="coturn and nftables make the lab")


@needs_lab
@pytest.mark.parametrize("kind,expected", [("cone", 3), ("symmetric", 9), ("full-cone", 1), ("restricted", 2)])
def test_detector_names_the_lab_nat(kind, expected):
    lab = natlab.NatLab(nat_a=kind)
    try:
        # The lab loses nothing: two seconds is ample for the answers a
        # filtering NAT lets through (the library waits ten), stretched on a
        # crowded machine where they may come late.
        result = lab.run_in("device", [tool("p2p_nat_detect"), natlab.TURN1, "3478", natlab.TURN2, "3478",
                                       str(int(scaled(2000)))], timeout=scaled(60))
        found = re.search(r"nat type (-?\d+)", result.stdout)
        assert found, result.stdout
        assert int(found.group(1)) == expected, result.stdout[-3000:]
    finally:
        lab.close()
