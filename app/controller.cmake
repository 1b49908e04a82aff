# The controller: display colour (Qt-free), the Qt-side controller library and
# the `quorel` executable. Included from the top-level CMakeLists.txt after the
# libraries it uses, so that the Qt part is configured only once they exist.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QUOREL_LCMS2 REQUIRED IMPORTED_TARGET lcms2)

add_library(quorel_colour ${CMAKE_CURRENT_LIST_DIR}/colour.cpp)
target_include_directories(quorel_colour PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(quorel_colour PUBLIC quorel_core PRIVATE PkgConfig::QUOREL_LCMS2 TBB::tbb fmt::fmt)

if(TARGET quorel_app AND TARGET quorel_ui)
  pkg_check_modules(QUOREL_XCB REQUIRED IMPORTED_TARGET xcb)

  add_library(quorel_controller STATIC
    ${CMAKE_CURRENT_LIST_DIR}/controller.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dialogs.cpp
    ${CMAKE_CURRENT_LIST_DIR}/display.cpp
    ${CMAKE_CURRENT_LIST_DIR}/exporting.cpp
    ${CMAKE_CURRENT_LIST_DIR}/handlers.cpp
    ${CMAKE_CURRENT_LIST_DIR}/opening.cpp
    ${CMAKE_CURRENT_LIST_DIR}/presenters.cpp
    ${CMAKE_CURRENT_LIST_DIR}/render_worker.cpp
    ${CMAKE_CURRENT_LIST_DIR}/text_windows.cpp
  )
  target_include_directories(quorel_controller PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(quorel_controller
    PUBLIC quorel_app quorel_ui quorel_colour quorel_render Qt6::Widgets Qt6::Quick
    PRIVATE PkgConfig::QUOREL_XCB fmt::fmt TBB::tbb)
  # The licence and the notices are built into the program.
  qt_add_resources(quorel_controller quorel_texts
    PREFIX /texts
    BASE ${PROJECT_SOURCE_DIR}
    FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/NOTICES)

  add_executable(quorel ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
  target_link_libraries(quorel PRIVATE quorel_controller)
endif()
