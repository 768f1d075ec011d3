# Run by cpack once the files are staged: the package's Depends, from
# dpkg-shlibdeps over its ELF files. CPack's own CPACK_DEBIAN_PACKAGE_SHLIBDEPS
# would also add maintainer scripts that run ldconfig, and dpkg keeps a
# package with a remove script on record after `dpkg -r`; the package asks
# for ldconfig through a trigger instead (cmake/deb/triggers).
set(stage "${CPACK_TEMPORARY_DIRECTORY}")
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${stage}/*")
set(elf_files "")
foreach(f IN LISTS staged)
  if(NOT IS_SYMLINK "${f}")
    file(READ "${f}" magic LIMIT 4 HEX)
    if(magic STREQUAL "7f454c46")
      list(APPEND elf_files "${f}")
    endif()
  endif()
endforeach()
if(NOT elf_files)
  message(FATAL_ERROR "no ELF file staged in ${stage}")
endif()

# dpkg-shlibdeps runs from a source package's top folder (debian/control)
# and takes the folder holding DEBIAN/ for the installed tree, where it
# resolves the command's run path $ORIGIN/../lib to the package's own
# library; that library needs no entry of its own (--ignore-missing-info).
# Both folders go before the package is made.
file(WRITE "${stage}/debian/control" "")
file(MAKE_DIRECTORY "${stage}/DEBIAN")
execute_process(
  COMMAND dpkg-shlibdeps --ignore-missing-info -O ${elf_files}
  WORKING_DIRECTORY "${stage}"
  OUTPUT_VARIABLE shlibdeps
  RESULT_VARIABLE failed)
file(REMOVE_RECURSE "${stage}/debian" "${stage}/DEBIAN")
if(failed OR NOT shlibdeps MATCHES "shlibs:Depends=([^\n]+)")
  message(FATAL_ERROR "dpkg-shlibdeps failed on ${elf_files}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
message(STATUS "Depends: ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
