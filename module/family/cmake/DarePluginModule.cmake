# How the modules of the family are built: each module's code is a static library holding its
# classes, its PluginEntry and the objects of the shared frame and bridge (dare_family); a
# module file links that library whole into one shared object that exports DAREPluginMain and
# nothing else.

# Compiles code that goes into a module file: hidden symbols, and one section per function and
# object so that the module's link drops whatever the entry point does not reach.
function(dare_family_code target)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    POSITION_INDEPENDENT_CODE ON)
  target_compile_options(${target} PRIVATE -ffunction-sections -fdata-sections)
  dare_warnings(${target})
endfunction()

# dare_add_plugin_module(TARGET CODE static-library INFO_PLIST file)
# The module file TARGET.so, built from CODE (a library that links dare_family), with INFO_PLIST
# embedded in its "__info_plist" section and copied beside it as Info.plist.
function(dare_add_plugin_module target)
  cmake_parse_arguments(M "" "CODE;INFO_PLIST" "" ${ARGN})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${M_INFO_PLIST})
  file(READ ${M_INFO_PLIST} DARE_INFO_PLIST)
  set(section_source ${CMAKE_CURRENT_BINARY_DIR}/${target}InfoPlist.cpp)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/InfoPlistSection.cpp.in ${section_source} @ONLY)
  configure_file(${M_INFO_PLIST} ${CMAKE_CURRENT_BINARY_DIR}/Info.plist COPYONLY)

  add_library(${target} MODULE ${section_source})
  set_target_properties(${target} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  dare_family_code(${target})
  target_link_libraries(${target} PRIVATE $<LINK_LIBRARY:WHOLE_ARCHIVE,${M_CODE}>)
  # The one exported symbol, DAREPluginMain, roots what section garbage collection keeps.
  set(exports ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/DAREPluginMain.map)
  target_link_options(${target} PRIVATE -Wl,--version-script=${exports} -Wl,--gc-sections)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${exports})
endfunction()
