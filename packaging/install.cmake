# Install rules and the Debian packages, one component each:
#   runtime -> libqir2      libqir.so.2, libqir_sim.so.2, the udev rule
#   dev     -> libqir-dev   qir.h, the .so links, qir.pc, qir-sim.pc, the CMake
#                           package (qir::qir, qir::qir_sim), manual pages (3)
#   tools   -> qir-tools    qir, qir-virtual-reader, their manual pages (1)
#   python  -> python3-qir  the Python binding, in Debian's module folder
#                           (packages only: elsewhere pip install ./python)
#   pcsc    -> libifd-qir   the PC/SC driver's bundle in pcscd's driver folder
#                           (pcsc/CMakeLists.txt; when libpcsclite-dev is there)
# Each package has /usr/share/doc/<package> with the README, the changelogs
# (the project's and the packages') and the copyright file.
include(CMakePackageConfigHelpers)

set(QIR_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Where the udev rule goes, relative to the install prefix")
set(QIR_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/qir")
set(QIR_PACKAGE_RUNTIME libqir2)
set(QIR_PACKAGE_DEV libqir-dev)
set(QIR_PACKAGE_TOOLS qir-tools)
set(QIR_PACKAGE_PYTHON python3-qir)
set(QIR_PACKAGE_PCSC libifd-qir)
set(qir_components runtime dev tools python)
if(TARGET ifd-qir)
  list(APPEND qir_components pcsc)
endif()
set(QIR_PYTHON_DIR "lib/python3/dist-packages" CACHE STRING
    "Where the Python package goes in the python3-qir package, relative to the install prefix")

install(TARGETS qir qir_sim EXPORT qirTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES packaging/70-qir.rules DESTINATION ${QIR_UDEV_RULES_DIR} COMPONENT runtime)
install(FILES include/qir.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(TARGETS qir_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
install(FILES tools/qir/examples/script.qir
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${QIR_PACKAGE_TOOLS}/examples COMPONENT tools)
if(TARGET qir-virtual-reader)
  install(TARGETS qir-virtual-reader RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()
# The Wireshark dissector of the reader's frames, in Wireshark's global Lua
# plugin folder (Debian's: /usr/lib/<multiarch>/wireshark/plugins).
set(QIR_WIRESHARK_PLUGIN_DIR "${CMAKE_INSTALL_LIBDIR}/wireshark/plugins" CACHE STRING
    "Where the Wireshark dissector goes, relative to the install prefix")
install(FILES packaging/wireshark/qir.lua DESTINATION ${QIR_WIRESHARK_PLUGIN_DIR} COMPONENT tools)

# The Python binding with the metadata pip and importlib.metadata read; the
# version is the project's, which qir.__version__ repeats (its tests check).
install(DIRECTORY python/qir DESTINATION ${QIR_PYTHON_DIR} COMPONENT python EXCLUDE_FROM_ALL
        FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)
set(qir_dist_info ${CMAKE_CURRENT_BINARY_DIR}/python/qir-${PROJECT_VERSION}.dist-info)
file(CONFIGURE OUTPUT ${qir_dist_info}/METADATA CONTENT "Metadata-Version: 2.1
Name: qir
Version: ${PROJECT_VERSION}
Summary: Python binding of the qir library for the USB HID smart-card reader
Requires-Python: >=3.9
")
file(CONFIGURE OUTPUT ${qir_dist_info}/INSTALLER CONTENT "dpkg\n")
install(DIRECTORY ${qir_dist_info} DESTINATION ${QIR_PYTHON_DIR} COMPONENT python EXCLUDE_FROM_ALL)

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
foreach(f IN LISTS man3_pages man3_links man1_pages ITEMS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog
        ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/changelog)
  get_filename_component(name ${f} NAME)
  if(f MATCHES "/debian/changelog$")
    set(name changelog.Debian)  # the packages' own, beside the project's changelog
  endif()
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
foreach(component IN LISTS qir_components)
  string(TOUPPER ${component} c)
  set(doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/${QIR_PACKAGE_${c}})
  set(readme README.md)
  set(only_asked)
  if(component STREQUAL python)
    set(readme python/README.md)
  endif()
  if(component MATCHES "^(python|pcsc)$")
    set(only_asked EXCLUDE_FROM_ALL)
  endif()
  install(FILES ${readme} ${man_dir}/changelog.gz ${man_dir}/changelog.Debian.gz
                packaging/debian/copyright
          DESTINATION ${doc} COMPONENT ${component} ${only_asked})
  # These packages are not uploaded to Debian: no bug announces them.
  set(override ${CMAKE_CURRENT_BINARY_DIR}/lintian/${QIR_PACKAGE_${c}})
  file(CONFIGURE OUTPUT ${override} CONTENT "${QIR_PACKAGE_${c}}: initial-upload-closes-no-bugs\n")
  install(FILES ${override} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
          COMPONENT ${component} ${only_asked})
endforeach()
install(FILES packaging/README-linux.md
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${QIR_PACKAGE_RUNTIME} COMPONENT runtime)

# ---- the .debs: cpack -G DEB in the build directory ----
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qir)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The first line of each package's description is its synopsis (no package
# summary, which CPack would put before every one). The maintainer is the
# one of packaging/debian/changelog (the install check compares them).
set(CPACK_PACKAGE_CONTACT "qir maintainers <qir-maintainers@qir-project.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${qir_components})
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
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/libqir2/postinst
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/libqir2/postrm
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/libqir2/triggers)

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

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME ${QIR_PACKAGE_PYTHON})
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
# It loads libqir.so.2 (or libqir_sim.so.2) by name at run time.
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any, ${QIR_PACKAGE_RUNTIME} (>= ${qir_deb_version})")
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/python3-qir/postinst
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/python3-qir/prerm)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Python binding of the qir smart-card reader library
The qir module drives the reader (or, with simulate=True, the simulated
one) from Python through ctypes: every function of libqir, with failures
raised as exceptions that carry the result code.")

# The driver carries the library's code itself: no dependency on libqir2.
set(CPACK_DEBIAN_PCSC_PACKAGE_NAME ${QIR_PACKAGE_PCSC})
set(CPACK_DEBIAN_PCSC_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PCSC_PACKAGE_DEPENDS pcscd)
set(CPACK_DEBIAN_PCSC_DESCRIPTION "PC/SC driver for the qir USB HID smart-card reader
The IFD handler that lets pcscd, and through it every PC/SC application,
use the reader: its contact slot for CPU cards (ATR, APDUs) and its
contactless field, where a MIFARE Classic card is a PC/SC storage card.")
include(CPack)
