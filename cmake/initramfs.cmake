# The decompressors' test samples: one known text in every format, made at
# build time with the compression programs (scripts/setup.sh installs them).
set(DECOMPRESS_SAMPLES_S ${CMAKE_BINARY_DIR}/generated/decompress_samples.S)
add_custom_command(OUTPUT ${DECOMPRESS_SAMPLES_S}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/mkdecompress_samples.py
          ${DECOMPRESS_SAMPLES_S} ${CMAKE_BINARY_DIR}/generated/decompress_samples
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/mkdecompress_samples.py VERBATIM)
target_sources(ktest_objs PRIVATE ${DECOMPRESS_SAMPLES_S})
