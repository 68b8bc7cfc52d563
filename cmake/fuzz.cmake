# The libFuzzer build (TV_FUZZ, clang only; scripts/fuzz.sh sets it up):
# every library is built with coverage feedback, AddressSanitizer and
# UndefinedBehaviorSanitizer, and the fuzz programs link libFuzzer's main.
if(TV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TV_FUZZ needs clang (scripts/fuzz.sh uses clang-16)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # libstdc++ 12 offers std::expected only from the concepts level that
  # clang 16 implements but does not announce.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts> $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
  # clang warns about things g++ does not; the g++ builds keep -Werror.
  list(APPEND TV_WARNINGS -Wno-error)
endif()
