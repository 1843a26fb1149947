// Motion detection on the down-scaled picture of the detection zone.
#pragma once

// Applies the current detection zone to the zone crop.
int MotionDetectSetZone();
