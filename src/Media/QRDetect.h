// QR-code reader thread.
#pragma once

int QRCodeDetectStart();
// Lets the reader hold pictures of the 640 x 360 scaler port (user depth 1, total 3).
int SetQRPortDepth();
