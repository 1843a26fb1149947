// Device skills: what the camera layer of this device can do. Modules record
// their capability values as they start; the device's start-up thread then
// uploads them once as the "skill" text of the cloud API "skill.update",
// a JSON object that travels as a string value.
#pragma once

enum {
  ORVI_SKILL_CLOUD_STORAGE = 0,
  ORVI_SKILL_WEBRTC = 1,
  ORVI_SKILL_LOW_POWER = 2,
  ORVI_SKILL_AI_DETECT = 3,
  ORVI_SKILL_LOCAL_STORAGE = 4,
  ORVI_SKILL_CLOUD_GW = 5,
  ORVI_SKILL_EXTRA = 6,  // a text: JSON members added as they are
  ORVI_SKILL_DOORBELL_STORAGE = 7,
  ORVI_SKILL_P2P = 8,
  ORVI_SKILL_PX = 9,
};

#define ORVI_SKILL_EXTRA_MAX 512
#define ORVI_SKILL_TEXT_MAX 1024

// Stores an int skill (value points at an int) or, for the extra text, at
// most 512 characters of the text value points at. 0; -2 for an unknown
// number or a null value.
int orvi_ipc_skill_enable(int skill, const void* value);
// The skills object printed (caller frees with cJSON_free); null when it
// would reach 1024 bytes ("skill buf is not enough") or the extra text does
// not parse as JSON members.
char* orvi_ipc_skill_text(void);
// Builds the text and uploads it: 0, -2 when it cannot be built, or the
// upload's result.
int orvi_ipc_upload_skills(void);

// Tests: every skill back to 0 and the extra text empty; the upload goes
// through upload (null: the cloud API).
void orvi_ipc_skill_reset(void);
void orvi_ipc_skill_set_uploader(int (*upload)(const char* text));
