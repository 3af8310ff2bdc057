# Cross-compiles the Windows program with mingw-w64 (posix threads, for std::thread).
# VANTIR_WINDOWS_DEPS (cache variable or environment) names the folder where scripts/windows
# built the third-party libraries for Windows.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
if(NOT VANTIR_WINDOWS_DEPS AND DEFINED ENV{VANTIR_WINDOWS_DEPS})
  set(VANTIR_WINDOWS_DEPS $ENV{VANTIR_WINDOWS_DEPS})
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VANTIR_WINDOWS_DEPS)
if(VANTIR_WINDOWS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${VANTIR_WINDOWS_DEPS})
  set(ENV{PKG_CONFIG_LIBDIR} ${VANTIR_WINDOWS_DEPS}/lib/pkgconfig)
  # The header-only libraries live there, as they live in /usr/include on Linux.
  set(CMAKE_C_FLAGS_INIT "-isystem ${VANTIR_WINDOWS_DEPS}/include")
  set(CMAKE_CXX_FLAGS_INIT "-isystem ${VANTIR_WINDOWS_DEPS}/include")
else()
  # Never the Linux .pc files: they would add the host's include folders.
  set(ENV{PKG_CONFIG_LIBDIR} /usr/x86_64-w64-mingw32/lib/pkgconfig)
endif()
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static libraries only: the programs must run without DLLs beside them.
set(ZLIB_USE_STATIC_LIBS ON)
# Static runtime: no libwinpthread-1.dll or libstdc++ DLL beside the program.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
if(VANTIR_WINDOWS_DEPS)
  # Libraries named plainly ("stb") are found there, as in /usr/lib on Linux.
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -L${VANTIR_WINDOWS_DEPS}/lib")
endif()
find_program(WINE_PROGRAM wine)
if(WINE_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WINE_PROGRAM})
endif()
