# The built-in console fonts: code-page-437 glyph tables generated from the
# console fonts of a distribution package (docs/fonts.md says which), so that
# no bitmap data is kept in the tree. FONT_SOURCES lists the generated files;
# the kernel adds them to its sources, and the host unit tests get them with
# the font table below.
# Where the setup step's console-font package puts its fonts; -D FONT_DIR=...
# points elsewhere.
find_path(FONT_DIR default8x16.psf.gz PATHS /usr/share/consolefonts NO_DEFAULT_PATH REQUIRED)
set(FONT_GEN ${CMAKE_SOURCE_DIR}/tools/gen_font.py)
set(FONT_OUT ${CMAKE_BINARY_DIR}/generated/fonts)
set(FONT_SOURCES)

# tovra_font(SYMBOL HEIGHT SOURCE...): SOURCE is a font file name in
# FONT_DIR, with ":CODEPAGE" for a font without a Unicode table.
function(tovra_font symbol height)
  set(args)
  set(deps)
  foreach(s ${ARGN})
    string(REGEX REPLACE ":.*$" "" file ${s})
    if(NOT EXISTS ${FONT_DIR}/${file})
      message(FATAL_ERROR "console font ${FONT_DIR}/${file} is missing: run scripts/setup.sh")
    endif()
    list(APPEND args ${FONT_DIR}/${s})
    list(APPEND deps ${FONT_DIR}/${file})
  endforeach()
  set(out ${FONT_OUT}/${symbol}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${FONT_OUT}
    COMMAND ${Python3_EXECUTABLE} ${FONT_GEN} ${out} ${symbol} ${height} ${args}
    DEPENDS ${FONT_GEN} ${deps}
    COMMENT "Generating ${symbol} from console fonts"
    VERBATIM)
  set(FONT_SOURCES ${FONT_SOURCES} ${out} PARENT_SCOPE)
endfunction()

tovra_font(fontdata_8x16 16 default8x16.psf.gz)
# No 8x8 font of the package is code page 437 itself: the Nordic page
# differs from it in three characters, which its sibling of the same design
# for the multilingual page supplies.
tovra_font(fontdata_8x8 8 cp865-8x8.psf.gz:cp865 cp850-8x8.psf.gz:cp850)

# The host library globs lib/*.cpp only: give it the font table and data once
# it exists (at the end of the top-level directory).
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL
  target_sources tovra_host PRIVATE ${CMAKE_SOURCE_DIR}/lib/fonts/fonts.cpp ${FONT_SOURCES})
