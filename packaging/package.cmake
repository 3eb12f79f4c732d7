# The Debian package velkorn-server, made by CPack's DEB generator from the
# install rules (cmake --build build --target package, or
# cpack -G DEB --config build/CPackConfig.cmake): what cmake --install puts
# below the prefix, with the prefix /usr, plus the service unit, the set-up
# command velkorn-setup, the database scripts and the stock empty image
# below /usr/share/velkorn. Its shared-library dependencies come from
# dpkg-shlibdeps; what the modules import at run time and the programs the
# set-up runs are named below. Maintainer scripts: packaging/debian.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/velkorn-server@.service DESTINATION lib/systemd/system)
install(PROGRAMS ${CMAKE_CURRENT_LIST_DIR}/velkorn-setup DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(FILES db/schema36.sql db/relocate_storage.sql db/sp_search.sql db/sp_search_watch.sql db/indexes36.sql db/search_grants.sql
        DESTINATION share/velkorn/db)
install(FILES docs/administration.md docs/programs.md docs/protocol.md DESTINATION share/doc/velkorn-server)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright DESTINATION share/doc/velkorn-server)
# The stock image of an empty document (one white A4 page at 100 dpi).
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/empty.tif
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${CMAKE_SOURCE_DIR}/tests ${Python_EXECUTABLE} -c
          "import sys, imagekit; open(sys.argv[1], 'wb').write(imagekit.tiff_bytes(1, 827, 1169))"
          ${CMAKE_BINARY_DIR}/packaging/empty.tif
  DEPENDS ${CMAKE_SOURCE_DIR}/tests/imagekit.py VERBATIM)
add_custom_target(vk_empty_tif ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/empty.tif)
install(FILES ${CMAKE_BINARY_DIR}/packaging/empty.tif DESTINATION share/velkorn)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velkorn-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "Velkorn archive server maintainers <archiv@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "document archive server with its service unit and set-up")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/strip.cmake)
# The private libraries of the package (the grid-field library, modules
# that link each other) satisfy themselves.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/modules ${CMAKE_BINARY_DIR}/bin)
# Not derivable from the ELF files: the interpreter's own modules that the
# server modules import, the OCR language data, and the programs of the
# maintainer scripts and of velkorn-setup.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "python3 (>= 3.11), python3-dateutil, python3-configobj, tesseract-ocr-deu, tesseract-ocr-eng, tesseract-ocr-osd, adduser, openssl, mariadb-client")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "mariadb-server, subversion")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/debian/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
  ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
