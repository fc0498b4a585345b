# User-space test programs: static i386 executables with our own runtime
# (usr/lib), packed with their directories into the initial RAM file system.
set(USER_CFLAGS -m32 -march=i686 -ffreestanding -fno-exceptions -fno-rtti
    -fno-stack-protector -fno-pic -fno-pie -nostdinc -isystem ${GCC_INCLUDE}
    -fno-asynchronous-unwind-tables -O2 -Wall)
add_library(ulib STATIC ${CMAKE_SOURCE_DIR}/usr/lib/crt0.S ${CMAKE_SOURCE_DIR}/usr/lib/ulib.cpp)
target_include_directories(ulib PUBLIC ${CMAKE_SOURCE_DIR}/usr/include ${CMAKE_SOURCE_DIR}/include)
target_compile_options(ulib PUBLIC ${USER_CFLAGS})

file(GLOB USER_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/usr/tests/*.cpp)
file(GLOB USER_BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/usr/bench/*.cpp)
set(USER_PROGRAMS)
set(USER_PROGRAM_NAMES)
set(USER_TEST_NAMES)
set(INITRAMFS_SPECS dir:/bin dir:/dev dir:/proc dir:/sys dir:/tmp nod:/dev/console=c:5:1)
foreach(src ${USER_TEST_SOURCES})
  get_filename_component(prog ${src} NAME_WE)
  list(APPEND USER_TEST_NAMES ${prog})
endforeach()
foreach(src ${USER_TEST_SOURCES} ${USER_BENCH_SOURCES})
  get_filename_component(prog ${src} NAME_WE)
  add_executable(u_${prog} ${src})
  set_target_properties(u_${prog} PROPERTIES OUTPUT_NAME ${prog} SUFFIX ""
                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/usr)
  target_link_libraries(u_${prog} PRIVATE -Wl,--whole-archive ulib -Wl,--no-whole-archive ${LIBGCC})
  target_link_options(u_${prog} PRIVATE -m32 -nostdlib -static -no-pie -Wl,--build-id=none
                      ${TOVRA_LINK_WERROR})
  list(APPEND USER_PROGRAMS u_${prog})
  list(APPEND USER_PROGRAM_NAMES ${prog})
  list(APPEND INITRAMFS_SPECS file:/bin/${prog}=${CMAKE_BINARY_DIR}/usr/${prog})
  list(APPEND INITRAMFS_EXPECT /bin/${prog})
endforeach()
list(APPEND INITRAMFS_SPECS file:/init=${CMAKE_BINARY_DIR}/usr/hello)

add_custom_command(OUTPUT tovra-initramfs.cpio
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/mkinitramfs.py tovra-initramfs.cpio ${INITRAMFS_SPECS}
  DEPENDS ${USER_PROGRAMS} ${CMAKE_SOURCE_DIR}/tools/mkinitramfs.py
  VERBATIM)
add_custom_target(initramfs ALL DEPENDS tovra-initramfs.cpio)

