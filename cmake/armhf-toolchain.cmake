# SPDX-License-Identifier: MIT
# Cross build for 32-bit ARM Linux (Debian's armhf: ARMv7, hard float) with
# Debian's g++-arm-linux-gnueabihf. scripts/armhf-setup.sh installs the
# tools and unpacks log4cpp for armhf into a sysroot of the build folder.
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake
#
# Libraries that the host cannot co-install for armhf come from
# TARNLINK_ARMHF_SYSROOT (default: <build>/sysroot), the others from Debian's
# multiarch packages (/usr/lib/arm-linux-gnueabihf); the C and C++ run-time
# libraries come from the cross toolchain at link time.
#
# Run time: the programs run under qemu-arm (CMAKE_CROSSCOMPILING_EMULATOR,
# so ctest and gtest_discover_tests use it too) with Debian's multiarch
# libc6:armhf and its own loader /lib/ld-linux-armhf.so.3, which qemu-arm
# opens from the host file system because QEMU_LD_PREFIX is unset. The cross
# toolchain's second copy of glibc under /usr/arm-linux-gnueabihf must never
# be mixed with it: a loader from one and a libc from the other crash in the
# first pthread_create. So nothing here puts that folder on a run path.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(TARNLINK_ARMHF_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${TARNLINK_ARMHF_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TARNLINK_ARMHF_TRIPLE}-g++)

# try_compile projects read this file again in their own binary folder, so
# the sysroot's location is handed to them explicitly.
if(NOT TARNLINK_ARMHF_SYSROOT)
  set(TARNLINK_ARMHF_SYSROOT "${CMAKE_BINARY_DIR}/sysroot")
endif()
set(TARNLINK_ARMHF_SYSROOT "${TARNLINK_ARMHF_SYSROOT}" CACHE PATH
    "Folder into which the armhf packages that cannot be installed were unpacked")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARNLINK_ARMHF_SYSROOT)
set(_armhf_libdir "${TARNLINK_ARMHF_SYSROOT}/usr/lib/${TARNLINK_ARMHF_TRIPLE}")

# The loader that Debian's libc6:armhf installs; this is the toolchain's
# default as well, written out because the run-time setup depends on it.
set(_armhf_link "-Wl,--dynamic-linker=/lib/ld-linux-armhf.so.3")
# Let the linker resolve the dependencies of the sysroot's libraries and of
# the multiarch packages' (libsystemd's, say) where they are.
string(APPEND _armhf_link " -Wl,-rpath-link,${_armhf_libdir}:/lib/${TARNLINK_ARMHF_TRIPLE}:/usr/lib/${TARNLINK_ARMHF_TRIPLE}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_armhf_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_armhf_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_armhf_link}")

# The sysroot first, then the host's own folders, where the multiarch
# packages keep their armhf libraries (lib/arm-linux-gnueabihf).
set(CMAKE_FIND_ROOT_PATH "${TARNLINK_ARMHF_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_LIBRARY_ARCHITECTURE ${TARNLINK_ARMHF_TRIPLE})

# pkg-config reads only armhf .pc files: the sysroot's (whose prefix names
# the sysroot) and those of the multiarch packages.
set(ENV{PKG_CONFIG_LIBDIR}
    "${_armhf_libdir}/pkgconfig:/usr/lib/${TARNLINK_ARMHF_TRIPLE}/pkgconfig:/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})
unset(ENV{PKG_CONFIG_PATH})

# env -u keeps a QEMU_LD_PREFIX of the caller's from redirecting the loader.
find_program(TARNLINK_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env -u QEMU_LD_PREFIX ${TARNLINK_QEMU_ARM})
