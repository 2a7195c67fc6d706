# Cross build of the agent for macOS on Linux, with Zig's C/C++ compiler
# (which carries the macOS C library headers, links Mach-O and signs arm64
# programs ad hoc). scripts/build-mac sets:
#   QUORREL_MAC_ARCH  arm64 or x86_64
#   QUORREL_MAC_LIBS  the prefix holding the libraries built for it
#                     (scripts/mac-libs): include/, lib/, lib/pkgconfig/
set(CMAKE_SYSTEM_NAME Darwin)
# Darwin 20 is macOS 11, the oldest system the bundle declares.
set(CMAKE_SYSTEM_VERSION 20)
if(QUORREL_MAC_ARCH STREQUAL "arm64")
  set(CMAKE_SYSTEM_PROCESSOR arm64)
  set(QUORREL_MAC_TARGET aarch64-macos.11.0)
elseif(QUORREL_MAC_ARCH STREQUAL "x86_64")
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
  set(QUORREL_MAC_TARGET x86_64-macos.11.0)
else()
  message(FATAL_ERROR "QUORREL_MAC_ARCH must be arm64 or x86_64")
endif()
# Checks that CMake compiles on its own see the same choice.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORREL_MAC_ARCH QUORREL_MAC_LIBS)

set(CMAKE_C_COMPILER "${CMAKE_CURRENT_LIST_DIR}/zig-cc")
set(CMAKE_CXX_COMPILER "${CMAKE_CURRENT_LIST_DIR}/zig-c++")
set(CMAKE_AR "${CMAKE_CURRENT_LIST_DIR}/zig-ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "${CMAKE_CURRENT_LIST_DIR}/zig-ranlib" CACHE FILEPATH "")
set(CMAKE_C_FLAGS_INIT "-target ${QUORREL_MAC_TARGET}")
set(CMAKE_CXX_FLAGS_INIT "-target ${QUORREL_MAC_TARGET}")
# The target names the system version; no SDK folder exists here, and
# CMake's own -mmacosx-version-min / -isysroot would contradict the target.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "")
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "")
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "")

# Libraries and headers only from the Mac prefix, never this machine's own.
set(CMAKE_FIND_ROOT_PATH "${QUORREL_MAC_LIBS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${QUORREL_MAC_LIBS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Zig's driver makes no precompiled headers ("language 'h' is unsupported");
# the combined source units already parse the heavy headers once per layer.
set(CMAKE_DISABLE_PRECOMPILE_HEADERS ON)
