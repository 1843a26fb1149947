// Floor-bus transport: UDP 21558 broadcast and 21560 unicast.
#pragma once

int FloorComtaskInit();
