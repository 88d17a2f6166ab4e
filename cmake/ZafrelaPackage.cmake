# The Debian package, built by cpack in a configured build tree
# (scripts/build-deb.sh): zafrela_<version>-<release>_<arch>.deb.
set(ZAFRELA_MAINTAINER "Brandolix <zafrela@brandolix.com>" CACHE STRING "Maintainer field of the package")
set(deb_dir ${CMAKE_SOURCE_DIR}/packaging/deb)
set(deb_out ${CMAKE_BINARY_DIR}/packaging/deb)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zafrela)
set(CPACK_PACKAGE_VENDOR Brandolix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# As Debian's own packages: no compiler notes in the stripped program.
install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND ${CMAKE_OBJCOPY} --remove-section=.comment --remove-section=.note
                        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${ZAFRELA_APPDIR}/zafrela\")
    endif()
")
# Everything but the engine interpreter, which postinst makes.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified deb)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_NAME zafrela)
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZAFRELA_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "password manager with an encrypted vault file")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Zafrela keeps one person's passwords, one-time-code secrets and notes in an
encrypted .kovault file opened with a master password. It locks itself on
command, after five idle minutes and on quit, wipes copied secrets from the
clipboard after 20 seconds, generates passwords, shows TOTP codes and imports
the exports of other password managers. Its interface is in Spanish.
.
Key derivation and encryption (Argon2id, XChaCha20-Poly1305) are done by a
small Python engine on libsodium.")
# Libraries from the binaries (dpkg-shlibdeps), plus what the engine imports.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "python3, python3-venv, python3-nacl, python3-cryptography, python3-defusedxml, python3-pykeepass, python3-argon2, publicsuffix, qt6-translations-l10n")
# Quick unlock and application fill; without them those two say they are not available.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3-secretstorage, python3-dbus, python3-xlib, polkitd")

# The engine interpreter is remade whenever the python3 it copies changes.
execute_process(COMMAND ${ZAFRELA_SYSTEM_PYTHON} -c "import sys; print('%d.%d' % sys.version_info[:2])"
                OUTPUT_VARIABLE ZAFRELA_PYTHON_VERSION OUTPUT_STRIP_TRAILING_WHITESPACE)
configure_file(${deb_dir}/triggers.in ${deb_out}/triggers @ONLY)
foreach(script postinst prerm postrm)
    file(COPY ${deb_dir}/${script} DESTINATION ${deb_out}
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
# Files under /etc (ZAFRELA_DEB_CONFFILES) are conffiles: dpkg keeps a
# user's change to them.
list(JOIN ZAFRELA_DEB_CONFFILES "\n" conffiles)
file(WRITE ${deb_out}/conffiles "${conffiles}\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${deb_out}/postinst ${deb_out}/prerm ${deb_out}/postrm ${deb_out}/triggers
    ${deb_out}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Debian's documentation files (the copyright of our own files, the
# package's changelog) and the lintian tags we keep on purpose.
configure_file(${deb_dir}/changelog.in ${deb_out}/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${deb_out}/changelog.Debian.gz
    COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" sh ${deb_out}/changelog.Debian ${deb_out}/changelog.Debian.gz
    DEPENDS ${deb_out}/changelog.Debian VERBATIM)
add_custom_target(zafrela_package_files ALL DEPENDS ${deb_out}/changelog.Debian.gz)
# Component "deb": in the package only, not in a plain cmake --install.
install(FILES ${deb_dir}/copyright ${deb_out}/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zafrela
        COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${deb_dir}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME zafrela
        COMPONENT deb EXCLUDE_FROM_ALL)

include(CPack)

# The package built from this tree passes Debian's checks (seconds).
if(ZAFRELA_TESTS)
    add_test(NAME package_deb
        COMMAND ${CMAKE_SOURCE_DIR}/tests/run-isolated offscreen ${CMAKE_SOURCE_DIR}/tests/package/check-deb.sh
                ${CMAKE_BINARY_DIR})
    set_tests_properties(package_deb PROPERTIES TIMEOUT 300)
endif()
