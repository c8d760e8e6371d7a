# Toolchain for the 32-bit Intel build on an x86_64 Debian machine: the same compilers with -m32,
# linked against Debian's i386 packages (ICU, libffi, GoogleTest, Google Benchmark).
# Doubles in SSE2 registers, as on every 32-bit Intel Mac: the x87 unit's wider registers would
# round a sum differently from the double it is stored in.
set(CMAKE_C_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -m32)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -m32)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
# Set here rather than in the preset so that a re-configure started by the build sees it too.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)
