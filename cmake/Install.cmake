# make install and make deb: the engine module with its resource folder beside it, the
# lumadermix programs (which find the same folder at ../lib), their manual page, the editor's
# desktop entry and icon, the GIMP plug-in, and the settings folder.
#
# Settings are per user (~/.config/lumadermix) unless a run can write the machine folder. That
# folder is root's (0755): one settings file writable by every user would let any of them hold
# its lock to stall everyone's runs, plant a file that breaks them, or set "submitServer" to a
# host of theirs and receive the others' photos. A sticky group folder would not help, as the
# one file inside is still shared.
set(LM_SETTINGS_FOLDER /var/lib/lumadermix)

install(TARGETS LumadermixSkinMask LIBRARY DESTINATION lib)
install(TARGETS lumadermix lumadermix-editor RUNTIME DESTINATION bin)
install(DIRECTORY ${LM_RESOURCE_DIR}/ DESTINATION lib/lumadermix-resources
  # Tests put files of their own into the build's resource folder.
  PATTERN "test_*" EXCLUDE PATTERN "probe-*" EXCLUDE PATTERN "checksum-*" EXCLUDE)
install(FILES ${CMAKE_SOURCE_DIR}/apps/lumadermix/lumadermix.1 DESTINATION share/man/man1)
install(FILES ${CMAKE_SOURCE_DIR}/resources/desktop/lumadermix.desktop DESTINATION share/applications)
install(FILES ${CMAKE_SOURCE_DIR}/resources/desktop/lumadermix.svg DESTINATION share/icons/hicolor/scalable/apps)
install(FILES ${CMAKE_SOURCE_DIR}/resources/desktop/copyright DESTINATION share/doc/lumadermix)
# GIMP 2.10 looks for plug-ins in lib/gimp/2.0/plug-ins/NAME/NAME; the plug-in finds the engine
# module four folders up from its own file.
install(TARGETS lumadermix-skin-mask RUNTIME DESTINATION lib/gimp/2.0/plug-ins/lumadermix-skin-mask)
set(LM_PRODUCT_TARGETS LumadermixSkinMask lumadermix lumadermix-editor lm_resources lumadermix-skin-mask)
# What make install builds: the product, not the tests.
add_custom_target(product DEPENDS ${LM_PRODUCT_TARGETS})
install(CODE "
  set(folder \"\$ENV{DESTDIR}${LM_SETTINGS_FOLDER}\")
  file(MAKE_DIRECTORY \"\${folder}\")
  execute_process(COMMAND chmod 0755 \"\${folder}\")")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumadermix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Skin masks of portraits with neural networks (OpenCL)")
set(CPACK_PACKAGE_CONTACT "support@lumadermix.example")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The loader alone runs nothing: a device driver has to be there too. GIMP is optional.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pocl-opencl-icd | opencl-icd, fonts-quicksand")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gimp (>= 2.10)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/cmake/debian/postinst ${CMAKE_SOURCE_DIR}/cmake/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
