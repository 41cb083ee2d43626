# Run at install time: writes qir.pc and qir-sim.pc with the prefix the
# install goes to (cmake --install --prefix, or /usr under cpack), so that
# their paths are plain absolute ones. Expects QIR_PC_TEMPLATE, QIR_PC_LIBDIR,
# QIR_PC_INCLUDEDIR and QIR_PC_VERSION.
set(QIR_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(dir "${CMAKE_INSTALL_PREFIX}/${QIR_PC_LIBDIR}/pkgconfig")
foreach(pc IN ITEMS "qir;qir;Driver library for the USB HID smart-card reader"
                    "qir-sim;qir_sim;The qir library over a simulated reader, for tests and demos")
  list(GET pc 0 QIR_PC_NAME)
  list(GET pc 1 QIR_PC_LIBRARY)
  list(GET pc 2 QIR_PC_DESCRIPTION)
  message(STATUS "Installing: $ENV{DESTDIR}${dir}/${QIR_PC_NAME}.pc")
  configure_file("${QIR_PC_TEMPLATE}" "$ENV{DESTDIR}${dir}/${QIR_PC_NAME}.pc" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${dir}/${QIR_PC_NAME}.pc")
endforeach()
