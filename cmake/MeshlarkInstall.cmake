# What `cmake --install` puts in place: libraries, headers, the CMake package, pkg-config files,
# programs' man pages and an example service unit.
include(CMakePackageConfigHelpers)

# Before 1.0 a minor release may change the ABI (the package's version check assumes the same:
# SameMinorVersion), so until then the SONAME carries major.minor.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(MESHLARK_SOVERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}")
else()
  set(MESHLARK_SOVERSION "${PROJECT_VERSION_MAJOR}")
endif()
set_target_properties(rns meshlark PROPERTIES VERSION "${PROJECT_VERSION}" SOVERSION "${MESHLARK_SOVERSION}")

# Static libraries (the default) or shared ones (BUILD_SHARED_LIBS): the installed files differ.
get_target_property(rns_type rns TYPE)
if(rns_type STREQUAL "STATIC_LIBRARY")
  set(MESHLARK_STATIC_LIBRARIES ON)
else()
  set(MESHLARK_STATIC_LIBRARIES OFF)
endif()

# A static meshlark needs its static llhttp at link time; a shared one carries it inside.
set(installed_libraries rns meshlark)
if(MESHLARK_STATIC_LIBRARIES)
  list(APPEND installed_libraries meshlark_llhttp)
endif()
install(TARGETS ${installed_libraries}
        EXPORT meshlarkTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY rns/include/ meshlark/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES "${PROJECT_BINARY_DIR}/generated/meshlark/version.h"
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/meshlark)

# The CMake package: targets meshlark::rns and meshlark::meshlark. Its config finds what they
# need (cmake/meshlarkConfig.cmake.in), Asio and libsodium through the find modules installed
# beside it.
set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/meshlark)
install(EXPORT meshlarkTargets NAMESPACE meshlark:: DESTINATION ${package_dir})
configure_package_config_file(cmake/meshlarkConfig.cmake.in
  "${PROJECT_BINARY_DIR}/meshlarkConfig.cmake"
  INSTALL_DESTINATION ${package_dir})
write_basic_package_version_file("${PROJECT_BINARY_DIR}/meshlarkConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_BINARY_DIR}/meshlarkConfig.cmake"
              "${PROJECT_BINARY_DIR}/meshlarkConfigVersion.cmake"
              cmake/FindAsio.cmake
              cmake/FindSodium.cmake
        DESTINATION ${package_dir})

# pkg-config files, relocatable: paths are relative to the .pc file's own directory. A static
# install lists everything linking needs in Libs and Requires, so a plain `--libs` links.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH prefix_from_pc_dir "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
  string(REGEX REPLACE "/$" "" prefix_from_pc_dir "${prefix_from_pc_dir}")
  set(PC_PREFIX "\${pcfiledir}/${prefix_from_pc_dir}")
  set(PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
if(MESHLARK_STATIC_LIBRARIES)
  set(RNS_PC_REQUIRES "libcrypto >= 3, libsodium")
  set(RNS_PC_LIBS " -lbz2")
  set(MESHLARK_PC_LIBS " -lmeshlark_llhttp")
else()
  set(RNS_PC_REQUIRES "")
  set(RNS_PC_LIBS "")
  set(MESHLARK_PC_LIBS "")
endif()
# Asio's flags, as the Asio::Asio target has them (cmake/FindAsio.cmake).
get_target_property(asio_definitions Asio::Asio INTERFACE_COMPILE_DEFINITIONS)
list(TRANSFORM asio_definitions PREPEND "-D")
list(JOIN asio_definitions " " ASIO_PC_CFLAGS)
if(NOT ASIO_INCLUDE_DIR IN_LIST CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
  string(PREPEND ASIO_PC_CFLAGS "-I${ASIO_INCLUDE_DIR} ")
endif()
configure_file(cmake/rns.pc.in "${PROJECT_BINARY_DIR}/pkgconfig/rns.pc" @ONLY)
configure_file(cmake/meshlark.pc.in "${PROJECT_BINARY_DIR}/pkgconfig/meshlark.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/pkgconfig/rns.pc" "${PROJECT_BINARY_DIR}/pkgconfig/meshlark.pc"
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Every page under docs/man, so a new tool's page is installed once it is written.
file(GLOB man_pages CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/docs/man/*.1")
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
file(GLOB example_units CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/docs/examples/*.service")
install(FILES ${example_units} DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
