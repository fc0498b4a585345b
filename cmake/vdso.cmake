# The two vDSO images (SYSENTER and int 0x80), each a small shared object
# linked at 0 from our own assembly, then included whole into the kernel,
# which picks one at boot.
set(VDSO_SRC ${CMAKE_SOURCE_DIR}/arch/x86/vdso)
set(VDSO_DIR ${CMAKE_BINARY_DIR}/vdso)
file(MAKE_DIRECTORY ${VDSO_DIR})
set(VDSO_IMAGES)
foreach(v sysenter int80)
  add_custom_command(OUTPUT ${VDSO_DIR}/vdso32-${v}.so
    COMMAND ${CMAKE_CXX_COMPILER} -m32 -D__ASSEMBLER__ -I${CMAKE_SOURCE_DIR}/include
            -I${CMAKE_SOURCE_DIR}/arch/x86/include -c ${VDSO_SRC}/vdso32-${v}.S
            -o ${VDSO_DIR}/vdso32-${v}.o
    COMMAND ${CMAKE_CXX_COMPILER} -m32 -nostdlib -shared -Wl,-T,${VDSO_SRC}/vdso32.lds
            -Wl,-soname=tovra-gate.so.1 -Wl,--hash-style=sysv -Wl,--build-id=sha1
            -Wl,--eh-frame-hdr -Wl,-z,noexecstack -Wl,--strip-all ${TOVRA_LINK_WERROR}
            -o ${VDSO_DIR}/vdso32-${v}.so ${VDSO_DIR}/vdso32-${v}.o
    DEPENDS ${VDSO_SRC}/vdso32-${v}.S ${VDSO_SRC}/vdso32-common.h ${VDSO_SRC}/vdso32.lds
            ${CMAKE_SOURCE_DIR}/include/uapi/tovra/unistd.h
    VERBATIM)
  list(APPEND VDSO_IMAGES ${VDSO_DIR}/vdso32-${v}.so)
endforeach()
add_custom_target(vdso32_images DEPENDS ${VDSO_IMAGES})

target_sources(kernel_objs PRIVATE ${VDSO_SRC}/vdso32_images.S ${VDSO_SRC}/vdso32-reloc.cpp
            ${VDSO_SRC}/vdso32-setup.cpp)
set_source_files_properties(${VDSO_SRC}/vdso32_images.S PROPERTIES
  OBJECT_DEPENDS "${VDSO_IMAGES}" COMPILE_OPTIONS "-Wa,-I${VDSO_DIR}")
add_dependencies(kernel_objs vdso32_images)

# The host tests read the built images.
set_source_files_properties(${VDSO_SRC}/vdso32_test.cpp PROPERTIES
  COMPILE_DEFINITIONS "VDSO_IMAGE_DIR=\"${VDSO_DIR}\"" OBJECT_DEPENDS "${VDSO_IMAGES}")
