// QR-code reader thread.
#pragma once

int QRCodeDetectStart();
