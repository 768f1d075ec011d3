# find_package(mixfit CONFIG): the imported target mixfit::mixfit, the shared
# library with its include folder. It needs no other package.
include("${CMAKE_CURRENT_LIST_DIR}/mixfitTargets.cmake")
