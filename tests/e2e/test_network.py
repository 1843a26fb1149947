"""Network set-up from the settings: the program configures its eth0 (the
simulated shell lets its address and route commands run for real in the door's
namespace), reports network-ready and is reachable; an address with a shell
metacharacter is refused and no command carries it."""
import json
import re

import pytest

from harness import Door, DOOR_ADDRESS, PEER_ADDRESS
from monitor import Monitor, body_json, text


@pytest.fixture
def bare_door():
    made = Door(door_address=False, real_address_commands=True)
    yield made
    made.close()


def network_conf(**values):
    settings = {"IP": DOOR_ADDRESS, "Netmask": "255.255.0.0", "Gateway": PEER_ADDRESS, "DNS": PEER_ADDRESS,
                "DNS1": "", "DHCP": "false"}
    settings.update(values)
    return json.dumps(settings) + "\0"


def shell_lines(door):
    return [line for _, line in door.journal("shell.log")]


def test_static_settings_bring_eth0_up_and_the_door_answers(bare_door):
    door = bare_door
    assert "inet " not in door.door_ns("ip", "-4", "addr", "show", "eth0")
    door.write("/DeviceInfo/Network.conf", network_conf())
    door.start()
    door.wait_for(r"NetWork Ready, Init ComListenGroupThread", timeout=30)
    # The listeners log their start before they bind: a search sent in between is lost.
    door.wait_udp_bound(13554, 13555)

    lines = shell_lines(door)
    assert "ifconfig eth0 %s netmask 255.255.0.0" % DOOR_ADDRESS in lines
    assert "route add default gw %s dev eth0" % PEER_ADDRESS in lines
    assert "inet %s/16" % DOOR_ADDRESS in door.door_ns("ip", "-4", "addr", "show", "eth0")
    assert "default via %s dev eth0" % PEER_ADDRESS in door.door_ns("ip", "route")
    assert door.read("/etc/resolv.conf") == "nameserver %s\n" % PEER_ADDRESS
    assert door.read("/tmp/Ether") == "eth0\0"

    # A monitor in the peer namespace finds the door station at that address.
    monitor = Monitor(door)
    try:
        monitor.send(7, text({}), port=13555)
        answer = monitor.receive(8)
        assert answer is not None, "no search answer"
        _, _, address, _ = answer
        assert address == DOOR_ADDRESS
    finally:
        monitor.close()
    assert door.stop() == 0


@pytest.mark.parametrize("bad", ["169.254.77.2;reboot", "$(reboot)", "169.254.77.2 dev lo"])
def test_address_with_shell_metacharacters_is_refused(door, bad):
    door.write("/DeviceInfo/Network.conf", network_conf(IP=bad))
    door.start()
    door.wait_for(re.escape('IP "%s" refused' % bad), timeout=30)
    door.wait_for(r"network settings of eth0 refused", timeout=30)
    door.wait_for(r"startup complete", timeout=40)
    for line in shell_lines(door):
        assert bad not in line and "reboot" not in line, line
        assert not re.match(r"route (add|del) default|ifconfig eth0 169", line), line
    # The door keeps the address it has and works on.
    assert "inet %s/16" % DOOR_ADDRESS in door.door_ns("ip", "-4", "addr", "show", "eth0")
    assert door.stop() == 0
