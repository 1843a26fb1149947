// Online monitors per call button, the room-device lists and the skill record.
#pragma once

int GetOnlineMonitorCount();
