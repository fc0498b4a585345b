enable_testing()
add_test(NAME host-unit COMMAND ${QEMU_I386} $<TARGET_FILE:host_tests>)
