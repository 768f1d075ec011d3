# MIXFIT.dll, MIXFITM.dll and their test hosts, for a build configured with
# one of the MinGW toolchain files. Both DLLs are made from the same sources,
# with the same flags, as the Linux library; a host needs nothing but the one
# file.
enable_language(RC)

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(mixfit_def ${PROJECT_SOURCE_DIR}/include/mixfit.def)
  set(mixfitm_def ${PROJECT_SOURCE_DIR}/include/mixfitm.def)
  set(mixfit_arch_text "32-bit")
else()
  set(mixfit_def ${PROJECT_SOURCE_DIR}/include/mixfit64.def)
  set(mixfitm_def ${PROJECT_SOURCE_DIR}/include/mixfitm64.def)
  set(mixfit_arch_text "64-bit")
endif()

# Hosts such as Excel and Delphi call with the stack aligned to 4 bytes only;
# GCC then realigns where SSE code needs it.
add_library(mixfit_windows_flags INTERFACE)
target_link_libraries(mixfit_windows_flags INTERFACE mixfit_flags)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  target_compile_options(mixfit_windows_flags INTERFACE -mincoming-stack-boundary=2)
endif()

add_library(mixfit_windows_objects OBJECT ${MIXFIT_SOURCES})
target_include_directories(mixfit_windows_objects PUBLIC ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(mixfit_windows_objects PUBLIC mixfit_windows_flags PRIVATE mixfit_float_only)

# Two DLLs from the one set of objects: MIXFIT.dll exports the classic
# routine, MIXFITM.dll the model path, each what its own .def file names.
# The resource is compiled apart: windres takes none of the compiler warnings.
# Its strings come whole from a generated header, as windres joins no strings.
function(mixfit_windows_dll name def what)
  set(dll_name ${name})
  set(dll_what "${what}")
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/${name}/mixfit_version.h CONTENT [[
#define MIXFIT_VERSION_MAJOR @PROJECT_VERSION_MAJOR@
#define MIXFIT_VERSION_MINOR @PROJECT_VERSION_MINOR@
#define MIXFIT_VERSION_PATCH @PROJECT_VERSION_PATCH@
#define MIXFIT_VERSION_TEXT "@PROJECT_VERSION@"
#define MIXFIT_INTERNAL_NAME "@dll_name@"
#define MIXFIT_FILE_NAME "@dll_name@.dll"
#define MIXFIT_DESCRIPTION "mixfit: @dll_what@ (@mixfit_arch_text@)"
]] @ONLY)
  add_library(${name} SHARED $<TARGET_OBJECTS:mixfit_windows_objects>
    ${PROJECT_SOURCE_DIR}/src/boundary/version.rc ${def})
  target_include_directories(${name} PRIVATE ${CMAKE_BINARY_DIR}/generated/${name})
  set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${name})
  # Static runtimes: the DLL imports from KERNEL32.dll and msvcrt.dll only. No
  # time stamp and no symbols, so that the same sources give the same file.
  target_link_options(${name} PRIVATE
    -static -static-libgcc -static-libstdc++ -s -Wl,--no-insert-timestamp)
endfunction()

mixfit_windows_dll(MIXFIT ${mixfit_def} "fits a mixture of normal curves to a histogram")
mixfit_windows_dll(MIXFITM ${mixfitm_def}
  "fits a mixture of normal curves to a histogram, in double precision under a model's rules")

add_subdirectory(${PROJECT_SOURCE_DIR}/tests/windows ${CMAKE_BINARY_DIR}/host)
