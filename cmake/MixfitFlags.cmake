# Compiler settings every target shares. The fit's bits depend on them: no
# fused multiply-add, no fast-math, SSE2 arithmetic on 32-bit x86.
add_library(mixfit_flags INTERFACE)
target_compile_options(mixfit_flags INTERFACE
  -Wall -Wextra -Wpedantic -Werror
  -ffp-contract=off
  -fno-fast-math)
# The library itself computes in float only: an accidental promotion to double
# fails its build. Tests and tools compute references in double on purpose.
add_library(mixfit_float_only INTERFACE)
target_compile_options(mixfit_float_only INTERFACE -Wdouble-promotion)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(i[3-6]86|x86)$")
  target_compile_options(mixfit_flags INTERFACE -msse2 -mfpmath=sse)
endif()
if(MIXFIT_SANITIZE)
  target_compile_options(mixfit_flags INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(mixfit_flags INTERFACE -fsanitize=address,undefined)
endif()
