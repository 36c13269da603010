# One warnings set for every target of ours; -Werror in sanitized developer builds.
add_library(kw_warnings INTERFACE)
target_compile_options(kw_warnings INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers
  $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>)
if(KW_SANITIZE)
  target_compile_options(kw_warnings INTERFACE -Werror)
endif()

add_library(kw_sanitizers INTERFACE)
if(KW_SANITIZE)
  target_compile_options(kw_sanitizers INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(kw_sanitizers INTERFACE -fsanitize=address,undefined)
  # Sanitized test programs are large (hundreds of MB) and CTest starts one process per test:
  # as position-independent executables each start spends most of its time applying millions
  # of relative relocations. Linking them at a fixed address halves the start-up cost.
  target_link_options(kw_sanitizers INTERFACE $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()
if(KW_FUZZ)
  target_compile_options(kw_sanitizers INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  target_link_options(kw_sanitizers INTERFACE -fsanitize=address,undefined)
endif()
