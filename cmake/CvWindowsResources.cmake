# The resources every Windows program of the product carries: the product's icon and its version
# information (cmake/program.rc.in), and what else a program needs (its manifest, say); and the
# same version information in every library the product ships.
#
#   cv_windows_program_resources(TARGET DESCRIPTION text [RC_LINES line...])
#   cv_windows_library_resources(TARGET DESCRIPTION text)
#
# The icon is drawn once per build by a host program (app/shell/icon_art_main.cpp) from the
# product's mark; windres compiles each script on its own, as the C++ flags are nothing it knows.

function(cv_product_icon_target)
  if(TARGET cv_product_icon)
    return()
  endif()
  set(ico ${PROJECT_BINARY_DIR}/generated/corvane.ico)
  set(host ${PROJECT_BINARY_DIR}/generated/cv_icon_art_host)
  set(src ${PROJECT_SOURCE_DIR}/app/shell/icon_art_main.cpp)
  add_custom_command(OUTPUT ${ico}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/generated
    COMMAND c++ -std=c++20 -O1 -I${PROJECT_SOURCE_DIR} ${src} -o ${host} -lspng
    COMMAND ${host} ${ico}
    DEPENDS ${src} ${PROJECT_SOURCE_DIR}/app/shell/mark_art.hpp
    COMMENT "Drawing the programs' icon with a host program")
  add_custom_target(cv_product_icon DEPENDS ${ico})
  set_property(GLOBAL PROPERTY CV_PRODUCT_ICON ${ico})
endfunction()

# The maker and the copyright line of every file's version information.
set(CV_COMPANY "velmora")
set(CV_COPYRIGHT "© 2026 velmora")

# kind: "program" (an .exe with the icon) or "library" (a .dll).
function(cv_windows_file_resources target kind)
  cmake_parse_arguments(A "" "DESCRIPTION" "RC_LINES" ${ARGN})
  enable_language(RC)
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  set(CV_RC_NAME ${name})
  set(CV_RC_DESCRIPTION ${A_DESCRIPTION})
  list(JOIN A_RC_LINES "\n" CV_RC_EXTRA)
  if(kind STREQUAL "program")
    cv_product_icon_target()
    get_property(CV_RC_ICON GLOBAL PROPERTY CV_PRODUCT_ICON)
    set(CV_RC_FILE ${name}.exe)
    set(CV_RC_ICON_LINE "1 ICON \"${CV_RC_ICON}\"")
    set(CV_RC_FILETYPE "0x1")  # VFT_APP
  else()
    set(CV_RC_FILE ${name}.dll)
    set(CV_RC_ICON_LINE "")
    set(CV_RC_FILETYPE "0x2")  # VFT_DLL
  endif()
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/program.rc.in ${rc} @ONLY)
  add_library(${target}_resources OBJECT ${rc})
  # The script is UTF-8 (the copyright sign).
  set_source_files_properties(${rc} PROPERTIES COMPILE_OPTIONS --codepage=65001)
  if(kind STREQUAL "program")
    add_dependencies(${target}_resources cv_product_icon)
    set_property(SOURCE ${rc} APPEND PROPERTY OBJECT_DEPENDS ${CV_RC_ICON})
  endif()
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:${target}_resources>)
endfunction()

function(cv_windows_program_resources target)
  if(WIN32)
    cv_windows_file_resources(${target} program ${ARGN})
  endif()
endfunction()

function(cv_windows_library_resources target)
  if(WIN32)
    cv_windows_file_resources(${target} library ${ARGN})
  endif()
endfunction()
