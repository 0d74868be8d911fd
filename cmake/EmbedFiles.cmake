# Embeds files into a target as read-only data through the assembler's .incbin: fast to
# build whatever the file size, and no giant generated source arrays.
#
#   tdl_embed_files(TARGET <target> NAME <c identifier> BASE <dir> FILES <abs paths...>)
#
# generates <NAME>_embed.hpp with `std::span<const tdl::EmbeddedFile> embedded::<NAME>()`,
# each entry's path relative to BASE.
#
# The assembly is preprocessed (.S), so it can follow the object format: ELF (Linux) or
# PE/COFF (Windows), where read-only data lives in .rdata and GNU as knows no
# .note.GNU-stack. The symbols carry no prefix, as C names have none on x86_64 in either.
function(tdl_embed_files)
  cmake_parse_arguments(E "" "TARGET;NAME;BASE" "FILES" ${ARGN})
  set(asm "${CMAKE_CURRENT_BINARY_DIR}/${E_NAME}_embed.S")
  set(cpp "${CMAKE_CURRENT_BINARY_DIR}/${E_NAME}_embed.cpp")
  set(hpp "${CMAKE_CURRENT_BINARY_DIR}/${E_NAME}_embed.hpp")
  set(asm_text "#ifdef __ELF__\n    .section .rodata\n#else\n    .section .rdata,\"dr\"\n#endif\n")
  set(decls "")
  set(entries "")
  set(i 0)
  foreach(f IN LISTS E_FILES)
    file(RELATIVE_PATH rel "${E_BASE}" "${f}")
    set(sym "tdl_embed_${E_NAME}_${i}")
    string(APPEND asm_text "    .global ${sym}_begin\n    .global ${sym}_end\n    .balign 16\n${sym}_begin:\n    .incbin \"${f}\"\n${sym}_end:\n    .byte 0\n")
    string(APPEND decls "extern \"C\" const char ${sym}_begin[];\nextern \"C\" const char ${sym}_end[];\n")
    string(APPEND entries "    {\"${rel}\", std::string_view(${sym}_begin, static_cast<size_t>(${sym}_end - ${sym}_begin))},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  # Without the note the linker would ask for an executable stack.
  string(APPEND asm_text "#ifdef __ELF__\n    .section .note.GNU-stack,\"\",@progbits\n#endif\n")
  file(GENERATE OUTPUT "${asm}" CONTENT "${asm_text}")
  file(GENERATE OUTPUT "${hpp}" CONTENT "#pragma once\n#include <span>\n#include \"tdl/embedded.hpp\"\nnamespace embedded {\nstd::span<const tdl::EmbeddedFile> ${E_NAME}();\n}\n")
  file(GENERATE OUTPUT "${cpp}" CONTENT "#include \"${E_NAME}_embed.hpp\"\n${decls}namespace embedded {\nstd::span<const tdl::EmbeddedFile> ${E_NAME}() {\n    static const tdl::EmbeddedFile files[] = {\n${entries}        {\"\", std::string_view()}};\n    return std::span<const tdl::EmbeddedFile>(files, ${i});\n}\n}\n")
  set_source_files_properties("${asm}" PROPERTIES OBJECT_DEPENDS "${E_FILES}" LANGUAGE ASM)
  target_sources(${E_TARGET} PRIVATE "${asm}" "${cpp}")
  target_include_directories(${E_TARGET} PRIVATE "${CMAKE_CURRENT_BINARY_DIR}")
endfunction()
