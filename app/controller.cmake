# The controller: display colour (Qt-free), the Qt-side controller library and
# the `quorel` executable. Included from the top-level CMakeLists.txt after the
# libraries it uses, so that the Qt part is configured only once they exist.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QUOREL_LCMS2 REQUIRED IMPORTED_TARGET lcms2)

add_library(quorel_colour ${CMAKE_CURRENT_LIST_DIR}/colour.cpp)
target_include_directories(quorel_colour PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(quorel_colour PUBLIC quorel_core PRIVATE PkgConfig::QUOREL_LCMS2 TBB::tbb fmt::fmt)
