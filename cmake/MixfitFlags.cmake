# Compiler settings every target shares. The fit's bits depend on them: no
# fused multiply-add, no fast-math, SSE2 arithmetic on 32-bit x86.
add_library(mixfit_flags INTERFACE)
target_compile_options(mixfit_flags INTERFACE
  -Wall -Wextra -Wpedantic -Werror
  $<$<COMPILE_LANGUAGE:CXX>:-Wdouble-promotion>
  -ffp-contract=off
  -fno-fast-math)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(i[3-6]86|x86)$")
  target_compile_options(mixfit_flags INTERFACE -msse2 -mfpmath=sse)
endif()
if(MIXFIT_SANITIZE)
  target_compile_options(mixfit_flags INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(mixfit_flags INTERFACE -fsanitize=address,undefined)
endif()
