// The cloud streamer's entry in the device skills: that the device streams
// to a cloud gateway (skill "cloudGW") and which streams it offers there.
#pragma once

#include "orvi_ipc_sdk/orvi_ipc_media.h"

// Registers skill 5 ("cloudGW") with 1 and skill 6 with the streams of the
// media description: "videos" (stream type 2 the main channel 0, 4 the sub
// channel 1: codec, RTP clock, width, height) and "audios" (channel 9:
// codec, sample rate, data bits, one channel). 0, or -1 without a media
// description or when the text cannot be made. The door station does not
// call it: its skills leave the cloud gateway out.
int FillCloudGwSkills(const MediaInfo* media);
