# pellorand_sources(<out> [<folder>]): the .cpp files of the calling folder (or of the folder
# given) for the platform built for. Calls that differ between platforms live in small files
# beside their portable neighbours, name_posix.cpp and name_windows.cpp (tests:
# name_posix_test.cpp, name_windows_test.cpp), and only one of each pair is compiled.
function(pellorand_sources out)
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARGC GREATER 1)
    set(dir ${ARGV1})
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(WIN32)
    list(FILTER srcs EXCLUDE REGEX "_posix(_test)?\\.cpp$")
  else()
    list(FILTER srcs EXCLUDE REGEX "_windows(_test)?\\.cpp$")
  endif()
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# pellorand_module(<name> [DEPS <targets>...]): a static library of the .cpp files in the calling folder.
function(pellorand_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  pellorand_sources(srcs)
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC pellorand_base ${M_DEPS})
endfunction()

# pellorand_test(<name> [DEPS <targets>...]): one GoogleTest executable of the .cpp files in the calling folder.
function(pellorand_test name)
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  pellorand_sources(srcs)
  if(WIN32)
    list(APPEND srcs ${PROJECT_SOURCE_DIR}/cmake/windows/test_stdout.cpp)
  endif()
  add_executable(${name} ${srcs})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE pellorand_base ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE PELLORAND_SOURCE_DIR="${PROJECT_SOURCE_DIR}" PELLORAND_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
endfunction()

# pellorand_embed(<target> NAME <function> ROOT <dir> [PREFIX <path prefix>]):
# compiles every file below ROOT into the target, readable through embed::FS returned by pellorand::embed::<function>().
# The bytes are pulled in by the assembler's .incbin, so large trees cost no code generation.
function(pellorand_embed target)
  cmake_parse_arguments(E "" "NAME;ROOT;PREFIX" "" ${ARGN})
  # Windows objects (COFF) have a read-only data section of another name, no symbol visibility, and
  # no section stack to go back on.
  if(WIN32)
    set(section [[.section .rdata,\"dr\"]])
    set(hidden "")
    set(back ".text")
  else()
    set(section ".section .rodata")
    set(hidden ".hidden")
    set(back ".previous")
  endif()
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${E_ROOT}/*)
  list(SORT files)
  set(asm "")
  set(table "")
  set(i 0)
  foreach(f IN LISTS files)
    file(RELATIVE_PATH rel ${E_ROOT} ${f})
    if(E_PREFIX)
      set(rel "${E_PREFIX}/${rel}")
    endif()
    set(sym "pellorand_embed_${E_NAME}_${i}")
    set(visibility "")
    if(hidden)
      set(visibility "${hidden} ${sym}\\n${hidden} ${sym}_end\\n")
    endif()
    string(APPEND asm "  \"${section}\\n.balign 16\\n.globl ${sym}\\n.globl ${sym}_end\\n${visibility}${sym}:\\n.incbin \\\"${f}\\\"\\n${sym}_end:\\n.byte 0\\n${back}\\n\"\n")
    string(APPEND table "  {\"${rel}\", {${sym}, static_cast<std::size_t>(${sym}_end - ${sym})}},\n")
    string(APPEND decls "extern \"C\" const char ${sym}[];\nextern \"C\" const char ${sym}_end[];\n")
    math(EXPR i "${i} + 1")
  endforeach()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed_${E_NAME}.cpp)
  file(CONFIGURE OUTPUT ${out} CONTENT "// Generated from ${E_ROOT}: do not edit.
#include \"core/embed/embed.hpp\"
#include <array>
__asm__(
${asm}  \"\");
${decls}
namespace pellorand::embed {
const FS& ${E_NAME}() {
  static const std::array<File, ${i}> files{{
${table}  }};
  static const FS fs{std::span<const File>(files.data(), files.size())};
  return fs;
}
}  // namespace pellorand::embed
")
  add_library(${target} STATIC ${out})
  set_source_files_properties(${out} PROPERTIES OBJECT_DEPENDS "${files}")
  # The embedded bytes come in through .incbin, which a compiler cache cannot see: a cached object
  # would carry an old page.
  set_target_properties(${target} PROPERTIES C_COMPILER_LAUNCHER "" CXX_COMPILER_LAUNCHER "" ASM_COMPILER_LAUNCHER "")
  target_link_libraries(${target} PUBLIC core_embed)
endfunction()
