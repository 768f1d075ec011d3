# Runs a Windows test host under Wine, with WINEPREFIX and the rest of Wine's
# settings from the environment:
#   cmake -DWINE=... -DHOST=... -DDLL=... -DCASES=... -P run_under_wine.cmake
# A machine that cannot start the loader at all (32-bit Wine on a kernel
# without 32-bit support) reports the test as skipped, saying why.
execute_process(COMMAND ${WINE} --version
  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE why ERROR_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0)
  message("${WINE} cannot start Wine on this machine: ${why}")
  return()
endif()

execute_process(
  COMMAND ${WINE} ${HOST} ${DLL} ${CASES}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${HOST} under ${WINE} ended with ${status}")
endif()
