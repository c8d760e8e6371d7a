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
# The module file TARGET.so, built from CODE (a library that links dare_family). Its Info list,
# INFO_PLIST with @PROJECT_VERSION@ replaced by the project's version, is embedded in the file's
# "__info_plist" section and written beside it as Info.plist; the target's DARE_INFO_PLIST
# property names that copy.
function(dare_add_plugin_module target)
  cmake_parse_arguments(M "" "CODE;INFO_PLIST" "" ${ARGN})
  set(info_plist ${CMAKE_CURRENT_BINARY_DIR}/Info.plist)
  configure_file(${M_INFO_PLIST} ${info_plist} @ONLY)
  file(READ ${info_plist} DARE_INFO_PLIST)
  set(section_source ${CMAKE_CURRENT_BINARY_DIR}/${target}InfoPlist.cpp)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/InfoPlistSection.cpp.in ${section_source} @ONLY)

  add_library(${target} MODULE ${section_source})
  set_target_properties(${target} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                                             DARE_INFO_PLIST ${info_plist})
  dare_family_code(${target})
  target_link_libraries(${target} PRIVATE $<LINK_LIBRARY:WHOLE_ARCHIVE,${M_CODE}>)
  # The one exported symbol, DAREPluginMain, roots what section garbage collection keeps.
  set(exports ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/DAREPluginMain.map)
  target_link_options(${target} PRIVATE -Wl,--version-script=${exports} -Wl,--gc-sections)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${exports})
endfunction()

# dare_install_plugin_module(TARGET DESTINATION folder)
# Installs the module file TARGET.so into the folder, with its Info list beside it as
# TARGET.Info.plist, so that the modules of one folder keep their lists apart.
function(dare_install_plugin_module target)
  cmake_parse_arguments(M "" "DESTINATION" "" ${ARGN})
  install(TARGETS ${target} LIBRARY DESTINATION ${M_DESTINATION})
  get_target_property(info_plist ${target} DARE_INFO_PLIST)
  install(FILES ${info_plist} DESTINATION ${M_DESTINATION} RENAME ${target}.Info.plist)
endfunction()
