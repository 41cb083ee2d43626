# Install rules and the Debian package: libqir.so (with its SONAME), qir.h,
# the qir tool with the simulated-reader library it can load, the virtual
# reader, qir.pc, the CMake package (qir::qir) and the udev rule.
include(CMakePackageConfigHelpers)

set(QIR_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Where the udev rule goes, relative to the install prefix")
set(QIR_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/qir")

install(TARGETS qir EXPORT qirTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS qir_sim LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_SKIP)
install(FILES include/qir.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS qir_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET qir-virtual-reader)
  install(TARGETS qir-virtual-reader RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES packaging/70-qir.rules DESTINATION ${QIR_UDEV_RULES_DIR})

install(EXPORT qirTargets NAMESPACE qir:: DESTINATION ${QIR_CMAKE_DIR})
configure_package_config_file(packaging/qirConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/qirConfig.cmake INSTALL_DESTINATION ${QIR_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/qirConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qirConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/qirConfigVersion.cmake DESTINATION ${QIR_CMAKE_DIR})

# qir.pc finds its prefix from its own place, so a staged or relocated
# install works as well as one under the configured prefix.
file(RELATIVE_PATH QIR_PC_PREFIX_FROM_PCDIR "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" QIR_PC_PREFIX_FROM_PCDIR "${QIR_PC_PREFIX_FROM_PCDIR}")
configure_file(packaging/qir.pc.in ${CMAKE_CURRENT_BINARY_DIR}/qir.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qir.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# ---- the .deb: cpack -G DEB in the build directory ----
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qir)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Driver library and tool for the USB HID smart-card reader")
set(CPACK_PACKAGE_CONTACT "qir developers <qir@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "pkg-config")
include(CPack)
