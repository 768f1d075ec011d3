# Runs a Windows test host under Wine, with WINEPREFIX and the rest of Wine's
# settings from the environment:
#   cmake -DWINE=... -DHOST=... -DDLL=... -DCASES=... [-DGUEST=... -DGUEST_DIR=...
#         -DGUEST_TIMEOUT=seconds] [-DFRESH_PREFIX=ON] -P run_under_wine.cmake
# Where this machine cannot start the loader (32-bit Wine on a kernel without
# 32-bit support), the run moves into the emulated guest of GUEST
# (run_in_guest.sh, its files in GUEST_DIR), where this script runs again with
# FRESH_PREFIX: it first makes a 32-bit prefix of its own there, on memory.
# With no way to run the host at all, the test fails and says what to install.
if(NOT WINE)
  message(FATAL_ERROR "Wine is not installed: apt-get install wine wine64 wine32:i386 (scripts/install-deps.sh)")
endif()

# Whole-process time in milliseconds since the epoch, for the timings shown.
function(now_ms out)
  string(TIMESTAMP s "%s")
  string(TIMESTAMP us "%f")
  math(EXPR ms "${s} * 1000 + ${us} / 1000")
  set(${out} ${ms} PARENT_SCOPE)
endfunction()

# Runs one command; fails the test unless it succeeds, else prints how long it took.
function(run_timed what)
  now_ms(start)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  now_ms(end)
  math(EXPR ms "${end} - ${start}")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} ended with ${status} after ${ms} ms")
  endif()
  message("${what}: ${ms} ms")
endfunction()

execute_process(COMMAND ${WINE} --version
  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE why ERROR_STRIP_TRAILING_WHITESPACE)
if(status EQUAL 0)
  if(FRESH_PREFIX)
    run_timed("the fresh prefix" ${WINE} wineboot --init)
  endif()
  run_timed("${HOST} under ${WINE}" ${WINE} ${HOST} ${DLL} ${CASES})
  return()
endif()

if(FRESH_PREFIX OR NOT GUEST)
  message(FATAL_ERROR "${WINE} cannot start Wine on this machine (${why}), and no guest can run it: "
                      "32-bit Wine needs a kernel that runs i386 programs")
endif()
message("${WINE} cannot start Wine on this machine (${why}): running it in the emulated guest")
if(NOT GUEST_TIMEOUT)
  set(GUEST_TIMEOUT 900)
endif()
run_timed("the guest" ${GUEST} --dir ${GUEST_DIR} --timeout ${GUEST_TIMEOUT} --
  env WINEPREFIX=/run/mixfit-wineprefix WINEARCH=win32 WINEDEBUG=$ENV{WINEDEBUG}
      WINEDLLOVERRIDES=$ENV{WINEDLLOVERRIDES} DISPLAY=
  ${CMAKE_COMMAND} -DWINE=${WINE} -DHOST=${HOST} -DDLL=${DLL} -DCASES=${CASES} -DFRESH_PREFIX=ON
  -P ${CMAKE_CURRENT_LIST_FILE})
