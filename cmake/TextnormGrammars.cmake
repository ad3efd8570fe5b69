# The sixteen grammar members the text normalization library embeds, in their embedding order
# (src/textnorm/fst/GrammarSlots.hpp keeps the same list), and the configure-time check of a
# folder of real grammar files.

set(TEXTNORM_GRAMMAR_FILE_NAMES
  de_classify.fst de_verbalize.fst en_classify.fst en_verbalize.fst en_postprocess.fst
  es_classify.fst es_verbalize.fst fr_classify.fst fr_verbalize.fst hi_classify.fst
  hi_verbalize.fst hi_postprocess.fst ja_classify.fst ja_verbalize.fst zh_classify.fst
  zh_verbalize.fst)

set(TEXTNORM_GRAMMAR_LANGUAGES de en es fr hi ja zh)

# The file names of one language's grammars, in embedding order.
function(textnorm_grammar_files language out_var)
  set(names "")
  foreach(name IN LISTS TEXTNORM_GRAMMAR_FILE_NAMES)
    if(name MATCHES "^${language}_")
      list(APPEND names "${name}")
    endif()
  endforeach()
  set(${out_var} "${names}" PARENT_SCOPE)
endfunction()

# A language's grammar generator: the program textnorm_grammars_<language> built from SOURCES
# (which define main through textnorm::grammars::generatorMain). The build runs it with the
# output folder and the language's data folder (fst/grammars/<language>/data) and embeds what
# it writes. Its files compile in unity batches like a library's, so helpers in their anonymous
# namespaces need names unique within the language.
function(textnorm_add_grammar_generator language)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  sonwright_unity_batches(textnorm_grammars_${language} sources "${PROJECT_SOURCE_DIR}/src" "${CMAKE_CURRENT_SOURCE_DIR}"
                          "${CMAKE_CURRENT_BINARY_DIR}" ${ARG_SOURCES})
  add_executable(textnorm_grammars_${language} ${sources})
  target_compile_options(textnorm_grammars_${language} PRIVATE -Wno-subobject-linkage)
  target_link_libraries(textnorm_grammars_${language} PRIVATE Sonwright::textnorm_grammar_common Sonwright::warnings)
  textnorm_grammar_build_tool(textnorm_grammars_${language})
endfunction()

# The build waits for the grammar generators, so they and the libraries they link compile
# optimised and without sanitizers in every configuration (at -O0 under AddressSanitizer the
# generators run many times longer than their optimised minute or two). An uninstrumented
# library still links into a sanitized test.
function(textnorm_grammar_build_tool target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Debug>:-O2>)
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
    target_compile_options(${target} PRIVATE -fno-sanitize=all)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_link_options(${target} PRIVATE -fno-sanitize=all)
    endif()
  endif()
endfunction()

# Fails the configuration unless `path` exists and starts a gzip member whose header records
# the file name `expected`.
function(textnorm_check_grammar_member path expected)
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "TEXTNORM_GRAMMAR_DIR: ${path} is missing")
  endif()
  file(READ "${path}" header LIMIT 4096 HEX)
  string(LENGTH "${header}" length)
  if(length LESS 20)
    message(FATAL_ERROR "TEXTNORM_GRAMMAR_DIR: ${path} is too short to be a gzip member")
  endif()
  string(SUBSTRING "${header}" 0 6 magic)
  if(NOT magic STREQUAL "1f8b08")
    message(FATAL_ERROR "TEXTNORM_GRAMMAR_DIR: ${path} is not a gzip member")
  endif()
  string(SUBSTRING "${header}" 6 2 flagsHex)
  math(EXPR flags "0x${flagsHex}")
  math(EXPR hasExtra "${flags} & 4")
  math(EXPR hasName "${flags} & 8")
  set(position 20)  # ten header bytes, two hex digits each
  if(hasExtra)
    string(SUBSTRING "${header}" ${position} 2 low)
    math(EXPR next "${position} + 2")
    string(SUBSTRING "${header}" ${next} 2 high)
    math(EXPR position "${position} + 4 + 2 * (0x${low} + 256 * 0x${high})")
  endif()
  set(name "")
  if(hasName)
    while(position LESS length)
      string(SUBSTRING "${header}" ${position} 2 byte)
      if(byte STREQUAL "00")
        break()
      endif()
      math(EXPR code "0x${byte}")
      string(ASCII ${code} character)
      string(APPEND name "${character}")
      math(EXPR position "${position} + 2")
    endwhile()
  endif()
  if(NOT name STREQUAL expected)
    message(FATAL_ERROR "TEXTNORM_GRAMMAR_DIR: the gzip header of ${path} names \"${name}\", not \"${expected}\"")
  endif()
endfunction()
