# Checks a DLL from the file alone:
#   cmake -DOBJDUMP=<arch>-w64-mingw32-objdump -DDLL=MIXFIT.dll "-DEXPORTS=_mixfit@8;mixfit"
#         -P check_dll.cmake
# Exactly the names of EXPORTS (sorted) are exported; only KERNEL32.dll and
# msvcrt.dll are imported, so that a host needs this one file; and the header
# carries no time stamp, so that the same sources give the same file.
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed")
endif()

# Rows of the name pointer table read "[   0] mixfit".
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table[^\n]*\n(([^\n]+\n)*)" table "${dump}")
string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" rows "${CMAKE_MATCH_1}")
set(exports "")
foreach(row IN LISTS rows)
  string(REGEX REPLACE "^\\[ *[0-9]+\\] " "" name "${row}")
  list(APPEND exports ${name})
endforeach()
list(SORT exports)

string(REGEX MATCHALL "DLL Name: [^\n]+" import_lines "${dump}")
set(imports "")
foreach(line IN LISTS import_lines)
  string(REPLACE "DLL Name: " "" name "${line}")
  list(APPEND imports ${name})
endforeach()
list(SORT imports)

message("exports: ${exports}\nimports: ${imports}")
if(NOT EXPORTS OR NOT "${exports}" STREQUAL "${EXPORTS}")
  message(FATAL_ERROR "${DLL} must export exactly ${EXPORTS}")
endif()
if(NOT imports STREQUAL "KERNEL32.dll;msvcrt.dll")
  message(FATAL_ERROR "${DLL} must import from KERNEL32.dll and msvcrt.dll only")
endif()

# The COFF header follows the 4-byte signature at the offset in word 0x3C;
# its time stamp is the third word.
file(READ ${DLL} pe_offset OFFSET 60 LIMIT 4 HEX)
string(REGEX REPLACE "(..)(..)(..)(..)" "0x\\4\\3\\2\\1" pe_offset "${pe_offset}")
math(EXPR stamp_offset "${pe_offset} + 8")
file(READ ${DLL} stamp OFFSET ${stamp_offset} LIMIT 4 HEX)
message("time stamp: ${stamp}")
if(NOT stamp STREQUAL "00000000")
  message(FATAL_ERROR "${DLL} carries a time stamp")
endif()
