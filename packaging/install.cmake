# Install rules and the Debian packages, in three components:
#   runtime -> libqir2     libqir.so.2, libqir_sim.so.2, the udev rule
#   dev     -> libqir-dev  qir.h, the .so links, qir.pc, qir-sim.pc, the CMake
#                          package (qir::qir, qir::qir_sim), manual pages (3)
#   tools   -> qir-tools   qir, qir-virtual-reader, their manual pages (1)
# Each package has /usr/share/doc/<package> with the README and the changelog.
include(CMakePackageConfigHelpers)

set(QIR_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Where the udev rule goes, relative to the install prefix")
set(QIR_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/qir")
set(QIR_PACKAGE_RUNTIME libqir2)
set(QIR_PACKAGE_DEV libqir-dev)
set(QIR_PACKAGE_TOOLS qir-tools)

install(TARGETS qir qir_sim EXPORT qirTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES packaging/70-qir.rules DESTINATION ${QIR_UDEV_RULES_DIR} COMPONENT runtime)
install(FILES include/qir.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(TARGETS qir_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
if(TARGET qir-virtual-reader)
  install(TARGETS qir-virtual-reader RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()
# The Wireshark dissector of the reader's frames, in Wireshark's global Lua
# plugin folder (Debian's: /usr/lib/<multiarch>/wireshark/plugins).
set(QIR_WIRESHARK_PLUGIN_DIR "${CMAKE_INSTALL_LIBDIR}/wireshark/plugins" CACHE STRING
    "Where the Wireshark dissector goes, relative to the install prefix")
install(FILES packaging/wireshark/qir.lua DESTINATION ${QIR_WIRESHARK_PLUGIN_DIR} COMPONENT tools)

install(EXPORT qirTargets NAMESPACE qir:: DESTINATION ${QIR_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(packaging/qirConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/qirConfig.cmake INSTALL_DESTINATION ${QIR_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/qirConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qirConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/qirConfigVersion.cmake
        DESTINATION ${QIR_CMAKE_DIR} COMPONENT dev)

# qir.pc and qir-sim.pc are written at install time, with the prefix the
# install goes to: plain absolute paths, right for a staged install as well.
install(CODE "
  set(QIR_PC_TEMPLATE \"${CMAKE_CURRENT_SOURCE_DIR}/packaging/qir.pc.in\")
  set(QIR_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(QIR_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(QIR_PC_VERSION \"${PROJECT_VERSION}\")
  include(\"${CMAKE_CURRENT_SOURCE_DIR}/packaging/pkgconfig.cmake\")" COMPONENT dev)

# ---- manual pages and the changelog, compressed as Debian wants them ----
# Every function has a page name of its own that leads to its family's page.
set(QIR_MAN_FAMILIES
  "qir_opening:kq_init,kq_exit,qir_list_readers"
  "qir_reader_control:kq_getver,kq_baud,kq_reset,kq_autofind,kq_unautofind,kq_beep,kq_beep_err,kq_led,kq_screen,kq_MagneticStripe_set"
  "qir_card_slots:kq_ic_poweron,kq_ic_poweroff,kq_rf_active,kq_rf_halt,kq_apdu,kq_ic_type,kq_ic_authentication_pass,kq_ic_read,kq_ic_write,kq_id_card"
  "qir_m1:kq_m1_active,kq_m1_type,kq_m1_authentication_pass,kq_m1_read,kq_m1_write,kq_m1_readval,kq_m1_writeval,kq_m1_increment,kq_m1_decrement,kq_m1_changeb3"
  "qir_utilities:kq_stringtohex,kq_getdllver,qir_strerror,qir_version")
set(man_dir ${CMAKE_CURRENT_BINARY_DIR}/man)
set(man3_pages ${CMAKE_CURRENT_SOURCE_DIR}/packaging/man/qir.3)
set(man3_links)
foreach(family IN LISTS QIR_MAN_FAMILIES)
  string(REPLACE ":" ";" family "${family}")
  list(GET family 0 page)
  list(GET family 1 functions)
  list(APPEND man3_pages ${CMAKE_CURRENT_SOURCE_DIR}/packaging/man/${page}.3)
  string(REPLACE "," ";" functions "${functions}")
  foreach(fn IN LISTS functions)
    file(CONFIGURE OUTPUT ${man_dir}/src/${fn}.3 CONTENT ".so man3/${page}.3\n")
    list(APPEND man3_links ${man_dir}/src/${fn}.3)
  endforeach()
endforeach()
set(man1_pages ${CMAKE_CURRENT_SOURCE_DIR}/packaging/man/qir.1
               ${CMAKE_CURRENT_SOURCE_DIR}/packaging/man/qir-virtual-reader.1)
set(compressed)
foreach(f IN LISTS man3_pages man3_links man1_pages ITEMS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog)
  get_filename_component(name ${f} NAME)
  add_custom_command(OUTPUT ${man_dir}/${name}.gz COMMAND gzip -9n -c ${f} > ${man_dir}/${name}.gz
                     DEPENDS ${f} VERBATIM)
  list(APPEND compressed ${man_dir}/${name}.gz)
endforeach()
add_custom_target(qir_docs ALL DEPENDS ${compressed})
list(TRANSFORM man3_pages REPLACE "^.*/([^/]+)$" "${man_dir}/\\1.gz")
list(TRANSFORM man3_links REPLACE "^.*/([^/]+)$" "${man_dir}/\\1.gz")
list(TRANSFORM man1_pages REPLACE "^.*/([^/]+)$" "${man_dir}/\\1.gz")
install(FILES ${man3_pages} ${man3_links} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev)
install(FILES ${man1_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
foreach(component IN ITEMS runtime dev tools)
  string(TOUPPER ${component} c)
  set(doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/${QIR_PACKAGE_${c}})
  install(FILES README.md ${man_dir}/changelog.gz DESTINATION ${doc} COMPONENT ${component})
endforeach()
install(FILES packaging/README-linux.md
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${QIR_PACKAGE_RUNTIME} COMPONENT runtime)

# ---- the .debs: cpack -G DEB in the build directory ----
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qir)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Driver library for the USB HID smart-card reader")
set(CPACK_PACKAGE_CONTACT "qir developers <qir@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(qir_deb_version "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${QIR_PACKAGE_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "Driver library for the USB HID smart-card reader
 libqir.so.2 drives the reader (vendor 1212, product 1212) through hidraw;
 libqir_sim.so.2 offers the same functions over a simulated reader. The udev
 rule gives the user at the seat access to the reader.")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)  # only libqir2 has libraries to name
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postrm
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/triggers)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${QIR_PACKAGE_DEV})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${QIR_PACKAGE_RUNTIME} (= ${qir_deb_version})")
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "pkgconf | pkg-config, cmake")
set(CPACK_DEBIAN_DEV_DESCRIPTION "Development files of the qir smart-card reader library
 The header qir.h, the development links of libqir and libqir_sim, the
 pkg-config files qir and qir-sim, the CMake package (qir::qir,
 qir::qir_sim) and the manual pages of the functions.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${QIR_PACKAGE_TOOLS})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
# The tool loads the library at run time, so dpkg-shlibdeps cannot see it.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${QIR_PACKAGE_RUNTIME} (= ${qir_deb_version})")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "Command-line tool and virtual reader for the qir library
 qir drives the reader (or the simulated one) from the command line;
 qir-virtual-reader presents the simulated reader to the kernel through
 uhid, so that programs can be tested without hardware (needs root).")
include(CPack)
