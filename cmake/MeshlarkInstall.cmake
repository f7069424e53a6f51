include(CMakePackageConfigHelpers)

install(TARGETS rns meshlark meshlark_llhttp meshlark_asio
        EXPORT meshlarkTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY rns/include/ meshlark/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES "${PROJECT_BINARY_DIR}/generated/meshlark/version.h"
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/meshlark)
install(EXPORT meshlarkTargets NAMESPACE meshlark::
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/meshlark)

configure_package_config_file(cmake/meshlarkConfig.cmake.in
  "${PROJECT_BINARY_DIR}/meshlarkConfig.cmake"
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/meshlark)
write_basic_package_version_file("${PROJECT_BINARY_DIR}/meshlarkConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_BINARY_DIR}/meshlarkConfig.cmake"
              "${PROJECT_BINARY_DIR}/meshlarkConfigVersion.cmake"
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/meshlark)
