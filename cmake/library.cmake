# The libraries other programs link, libbrindlewhistle.so and libbrindlewhistle.a: the sources
# built once more, position-independent and with hidden symbols; only the bw_* functions of
# include/brindlewhistle.h are seen outside them. The program and the tests keep the static
# brindle library, built without either.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

add_library(bwobjects OBJECT ${BW_SOURCES})
target_include_directories(bwobjects PRIVATE src include)
set_target_properties(bwobjects PROPERTIES POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden
                      VISIBILITY_INLINES_HIDDEN ON)

add_library(brindlewhistle-shared SHARED $<TARGET_OBJECTS:bwobjects>)
set_target_properties(brindlewhistle-shared PROPERTIES OUTPUT_NAME brindlewhistle EXPORT_NAME brindlewhistle
                      VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR} LINKER_LANGUAGE CXX)
target_link_options(brindlewhistle-shared PRIVATE -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/exports.map
                    -Wl,--no-undefined)
set_property(TARGET brindlewhistle-shared APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/exports.map)

# The archive holds one object, linked from all of them, in which every symbol but bw_* is made
# local: a program that links it sees the bw_* functions and nothing else of ours. Its section
# groups go too: a C++ program's own copy of a template would otherwise stand in for ours,
# whose local names cannot reach it.
set(BW_ARCHIVE_OBJECT ${CMAKE_CURRENT_BINARY_DIR}/brindlewhistle-archive.o)
add_custom_command(OUTPUT ${BW_ARCHIVE_OBJECT}
                   COMMAND ${CMAKE_LINKER} -r -o ${BW_ARCHIVE_OBJECT}.all $<TARGET_OBJECTS:bwobjects>
                   COMMAND ${CMAKE_OBJCOPY} --wildcard --keep-global-symbol=bw_* --remove-section=.group ${BW_ARCHIVE_OBJECT}.all
                           ${BW_ARCHIVE_OBJECT}
                   DEPENDS $<TARGET_OBJECTS:bwobjects> COMMAND_EXPAND_LISTS VERBATIM)
add_library(brindlewhistle-static STATIC ${BW_ARCHIVE_OBJECT})
add_dependencies(brindlewhistle-static bwobjects)

set_target_properties(brindlewhistle-static PROPERTIES OUTPUT_NAME brindlewhistle EXPORT_NAME static
                      LINKER_LANGUAGE CXX)
# A C program linking the archive needs the C++ runtime.
target_link_libraries(brindlewhistle-static INTERFACE stdc++ m)

foreach(lib brindlewhistle-shared brindlewhistle-static)
  target_include_directories(${lib} INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                             $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endforeach()

install(TARGETS
 brindlewhistle-shared brindlewhistle-static EXPORT brindlewhistleTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/brindlewhistle.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
set(BW_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/brindlewhistle)
install(EXPORT brindlewhistleTargets NAMESPACE brindlewhistle:: DESTINATION ${BW_CMAKE_DIR})
configure_package_config_file(cmake/brindlewhistleConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/brindlewhistleConfig.cmake INSTALL_DESTINATION ${BW_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/brindlewhistleConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/brindlewhistleConfig.cmake
        ${CMAKE_CURRENT_BINARY_DIR}/brindlewhistleConfigVersion.cmake DESTINATION ${BW_CMAKE_DIR})
# The .pc file finds the prefix from where it lies, so that an installed tree can be moved.
file(RELATIVE_PATH BW_PC_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
configure_file(cmake/brindlewhistle.pc.in ${CMAKE_CURRENT_BINARY_DIR}/brindlewhistle.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/brindlewhistle.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
