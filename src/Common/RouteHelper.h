// Routes of the private ranges and broadcast through the active interface.
#pragma once

void Route_ResetRoute();
