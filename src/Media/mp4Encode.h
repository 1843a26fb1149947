// MP4 recording to the SD card through the MP4 writer queue and thread.
#pragma once

int MP4WriterStart();
int IsMP4Recording();
void MP4RecordStop();
