# Cross build for the camera's 32-bit ARM (hard float), with Debian's
# arm-linux-gnueabihf compiler and the armhf builds of the dependencies
# installed side by side through dpkg multiarch (see scripts/setup.sh).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_STRIP arm-linux-gnueabihf-strip CACHE FILEPATH "")
# GCC notes that passing some structures changed in GCC 7.1; everything here is
# built by one newer compiler, so the note does not apply.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

# Multiarch keeps the target's libraries in /usr/lib/arm-linux-gnueabihf and
# its CMake package files beside them; headers are shared under /usr/include.
set(CMAKE_FIND_ROOT_PATH /usr/lib/arm-linux-gnueabihf /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Test programs run under user-mode emulation, also when ctest lists them; the
# armhf libc from multiarch serves as their loader and C library.
find_program(CAMERA_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CAMERA_QEMU_ARM})
