// Versions of the IoT core that the gateway description reports and the
// version banner prints.
#pragma once

#define IOT_SDK_VERSION "4.1.1"
#define IPC_SDK_VERSION "4.8.10"
#define IOT_BS_VERSION "30.01"   // base services
#define IOT_PT_VERSION "2.2"     // MQTT protocol
#define IOT_LAN_VERSION "3.3"    // LAN protocol
#define IOT_CAD_VERSION "1.0.1"
#define IOT_CD_VERSION "1.0.0"
#define IOT_PLATFORM_TEXT "arm-buildroot-linux-uclibcgnueabihf-ssc325"
