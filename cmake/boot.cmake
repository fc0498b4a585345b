# The bootable image: our real-mode setup (arch/x86/boot) followed by the
# kernel's loadable bytes, in the layout the x86 boot protocol expects.
add_executable(setup.elf ${CMAKE_SOURCE_DIR}/arch/x86/boot/setup.S)
set_target_properties(setup.elf PROPERTIES LINKER_LANGUAGE C SUFFIX "")
target_compile_options(setup.elf PRIVATE -m32 -D__ASSEMBLER__)
target_include_directories(setup.elf PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/arch/x86/include)
# One writable and executable segment: it becomes a flat binary that real mode
# runs and writes in place.
target_link_options(setup.elf PRIVATE -m32 -nostdlib -static -no-pie
  -Wl,-T,${CMAKE_SOURCE_DIR}/arch/x86/boot/setup.ld -Wl,--build-id=none
  -Wl,--no-warn-rwx-segments ${TOVRA_LINK_WERROR})
set_target_properties(setup.elf PROPERTIES LINK_DEPENDS ${CMAKE_SOURCE_DIR}/arch/x86/boot/setup.ld)

function(tovra_boot_image img kernel)
  add_custom_command(OUTPUT ${img}
    COMMAND objcopy -O binary $<TARGET_FILE:setup.elf> ${img}.setup.bin
    COMMAND objcopy -O binary -R .note.* -R .comment $<TARGET_FILE:${kernel}> ${kernel}.bin
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/build_image.py ${img}.setup.bin ${kernel}.bin $<TARGET_FILE:${kernel}> ${img}
    DEPENDS setup.elf ${kernel} ${CMAKE_SOURCE_DIR}/tools/build_image.py
    VERBATIM)
  add_custom_target(${img}-image ALL DEPENDS ${img})
endfunction()

tovra_boot_image(tovra.img vmtovra)
tovra_boot_image(tovra-test.img vmtovra-test)
tovra_boot_image(tovra-bench.img vmtovra-bench)
tovra_boot_image(tovra-boot.img vmtovra-boot)
