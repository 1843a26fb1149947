// The door station's skill record: what the panel can do, read by monitors
// with command 60 and answered with command 61.
#pragma once

#include <netinet/in.h>

// The skill JSON text (released with cJSON_free), or null.
char* BuildSkillJson();
// Command 60 answered with 61 to the sender.
int SendGetDoorStationSkillFeedback(const struct sockaddr_in* sender);
