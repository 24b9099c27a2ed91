# orvalin_add_asset_table(<target> FUNCTION <c++ name> DIRS <dir>[=<prefix>] ... [DEPENDS ...])
# A static library defining `const orvalin::platform::shell::AssetTable& <name>() noexcept`:
# every file of the directories, brotli-compressed at build time into generated C++ arrays
# (never checked in). DEPENDS names targets or files that produce the directories' content.
function(orvalin_add_asset_table target)
  cmake_parse_arguments(A "" "FUNCTION" "DIRS;DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_table.cpp)
  set(inputs)
  foreach(spec ${A_DIRS})
    string(REGEX REPLACE "=.*$" "" dir ${spec})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*)
    list(APPEND inputs ${found})
  endforeach()
  add_custom_command(
    OUTPUT ${out}
    COMMAND orvalin-embed-assets table ${out} ${A_FUNCTION} ${A_DIRS}
    DEPENDS orvalin-embed-assets ${inputs} ${A_DEPENDS}
    COMMENT "Compressing web assets into ${target}"
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_link_libraries(${target} PUBLIC orvalin::platform::shell::base)
endfunction()

# orvalin_add_blob(<target> FUNCTION <c++ name> FILE <file>): one file as
# `std::span<const std::uint8_t> <name>() noexcept`, uncompressed.
function(orvalin_add_blob target)
  cmake_parse_arguments(A "" "FUNCTION;FILE" "" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_blob.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND orvalin-embed-assets blob ${out} ${A_FUNCTION} ${A_FILE}
    DEPENDS orvalin-embed-assets ${A_FILE}
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_link_libraries(${target} PUBLIC orvalin::platform::shell::base)
endfunction()
