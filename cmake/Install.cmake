# make install and make deb: the engine module with its resource folder beside it, the
# lumadermix program (which finds the same folder at ../lib), its manual page, and the
# machine-wide settings folder, writable by every user of the machine.
set(LM_SETTINGS_FOLDER /var/lib/lumadermix)

install(TARGETS LumadermixSkinMask LIBRARY DESTINATION lib)
install(TARGETS lumadermix lumadermix-editor RUNTIME DESTINATION bin)
install(DIRECTORY ${LM_RESOURCE_DIR}/ DESTINATION lib/lumadermix-resources
  # Tests put files of their own into the build's resource folder.
  PATTERN "test_*" EXCLUDE PATTERN "probe-*" EXCLUDE PATTERN "checksum-*" EXCLUDE)
install(FILES ${CMAKE_SOURCE_DIR}/apps/lumadermix/lumadermix.1 DESTINATION share/man/man1)
install(CODE "
  set(folder \"\$ENV{DESTDIR}${LM_SETTINGS_FOLDER}\")
  file(MAKE_DIRECTORY \"\${folder}\")
  execute_process(COMMAND chmod 0777 \"\${folder}\" RESULT_VARIABLE failed)
  if(failed OR NOT IS_DIRECTORY \"\${folder}\")
    message(WARNING \"Could not make \${folder} writable for every user (run the install as root); \"
                    \"until then each user keeps settings in ~/.config/lumadermix\")
  endif()")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumadermix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Skin masks of portraits with neural networks (OpenCL)")
set(CPACK_PACKAGE_CONTACT "support@lumadermix.example")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The loader alone runs nothing: a device driver has to be there too.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pocl-opencl-icd | opencl-icd, fonts-quicksand")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/cmake/debian/postinst ${CMAKE_SOURCE_DIR}/cmake/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
