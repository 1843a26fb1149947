# Cross build for the door station's SoC: 32-bit ARM, hard-float, Linux.
# Debian's cross compiler (g++-arm-linux-gnueabihf) against a sysroot of
# Debian's armhf packages, which tools/armhf.sh makes; the test programs run
# under qemu-user. The sysroot's place comes from DOORPANEL_ARMHF_SYSROOT.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(DOORPANEL_ARMHF_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${DOORPANEL_ARMHF_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${DOORPANEL_ARMHF_TRIPLE}-g++)

if(NOT DEFINED DOORPANEL_ARMHF_SYSROOT)
  if(DEFINED ENV{DOORPANEL_ARMHF_SYSROOT})
    set(DOORPANEL_ARMHF_SYSROOT $ENV{DOORPANEL_ARMHF_SYSROOT})
  else()
    set(DOORPANEL_ARMHF_SYSROOT /opt/doorpanel-armhf/sysroot)
  endif()
endif()
if(NOT IS_DIRECTORY ${DOORPANEL_ARMHF_SYSROOT}/usr/lib/${DOORPANEL_ARMHF_TRIPLE})
  message(FATAL_ERROR "no armhf sysroot in ${DOORPANEL_ARMHF_SYSROOT}: run tools/armhf.sh setup")
endif()
# Try-compiles read this file again: hand them the sysroot too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DOORPANEL_ARMHF_SYSROOT)
set(CMAKE_SYSROOT ${DOORPANEL_ARMHF_SYSROOT})

# Libraries, headers and packages come from the sysroot only; programs that
# run during the build (python3, the compiler launcher) from the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the sysroot's .pc files and prefixes their paths with it.
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${DOORPANEL_ARMHF_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR}
    "${DOORPANEL_ARMHF_SYSROOT}/usr/lib/${DOORPANEL_ARMHF_TRIPLE}/pkgconfig:${DOORPANEL_ARMHF_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# CTest, test discovery and death tests start the ARM programs through this.
find_program(DOORPANEL_QEMU_ARM qemu-arm)
if(DOORPANEL_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DOORPANEL_QEMU_ARM} -L ${DOORPANEL_ARMHF_SYSROOT})
endif()
