# The manual page, qav-install(1), and the Debian package.
#
# `cmake --install` puts the manual page beside the program, into
# <prefix>/share/man/man1, compressed as man pages are on Debian (plain
# where there is no gzip). The package target (`cmake --build <dir> --target
# package`, or cpack in the build directory) makes
# qav-install_<version>_<architecture>.deb in the build directory:
# /usr/bin/qav-install, its manual page, the copyright file and the
# changelog, depending on the libraries the program links (dpkg-shlibdeps
# reads them from the program: the C library and libtinfo) and
# recommending mtools, which drives in disk images use.

set(QAV_MANUAL ${CMAKE_CURRENT_SOURCE_DIR}/doc/qav-install.1)
find_program(QAV_GZIP gzip)
if(QAV_GZIP)
  # -n keeps the name and time out of the file: the same page, the same bytes.
  install(CODE "
    set(man_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/man1\")
    file(MAKE_DIRECTORY \"\${man_dir}\")
    message(STATUS \"Installing: \${man_dir}/qav-install.1.gz\")
    execute_process(COMMAND \"${QAV_GZIP}\" -9 -n -c \"${QAV_MANUAL}\"
                    OUTPUT_FILE \"\${man_dir}/qav-install.1.gz\" COMMAND_ERROR_IS_FATAL ANY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${man_dir}/qav-install.1.gz\")")
else()
  install(FILES ${QAV_MANUAL} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# The package's documentation: the copyright file and the changelog (in
# Debian's format; a native package's is changelog.gz), as Debian's policy
# asks of every package, under <prefix>/share/doc/qav-install.
set(QAV_DEBIAN_DOC ${CMAKE_CURRENT_SOURCE_DIR}/doc/debian)
install(FILES ${QAV_DEBIAN_DOC}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/qav-install)
if(QAV_GZIP)
  install(CODE "
    set(doc_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/doc/qav-install\")
    file(MAKE_DIRECTORY \"\${doc_dir}\")
    message(STATUS \"Installing: \${doc_dir}/changelog.gz\")
    execute_process(COMMAND \"${QAV_GZIP}\" -9 -n -c \"${QAV_DEBIAN_DOC}/changelog\"
                    OUTPUT_FILE \"\${doc_dir}/changelog.gz\" COMMAND_ERROR_IS_FATAL ANY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${doc_dir}/changelog.gz\")")
else()
  install(FILES ${QAV_DEBIAN_DOC}/changelog DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/qav-install)
endif()

if(QAV_TESTS)
  # The page must render without a warning from either formatter.
  add_test(NAME manual COMMAND ${CMAKE_COMMAND} -DMANUAL=${QAV_MANUAL}
           -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/lint_manual.cmake)
  set_tests_properties(manual PROPERTIES LABELS docs TIMEOUT 60
                       SKIP_REGULAR_EXPRESSION "lint skipped:")
endif()

# The package's version is the one the program shows (--version).
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/src/install/install.h qav_title REGEX "INSTALLER_TITLE = ")
string(REGEX MATCH "[0-9]+(\\.[0-9]+)+" QAV_VERSION "${qav_title}")
if(NOT QAV_VERSION)
  message(FATAL_ERROR "no version found in the installer's title (src/install/install.h)")
endif()
# The changelog's newest entry is the version's.
file(STRINGS ${QAV_DEBIAN_DOC}/changelog qav_changelog_top LIMIT_COUNT 1)
if(NOT qav_changelog_top MATCHES "^qav-install \\(${QAV_VERSION}\\) ")
  message(FATAL_ERROR "doc/debian/changelog begins \"${qav_changelog_top}\": its newest entry must be "
                      "the version ${QAV_VERSION} (src/install/install.h)")
endif()

# A placeholder address (.invalid is reserved for such): a package meant for
# others names a real one.
set(qav_placeholder_maintainer "QAV installer maintainers <maintainers@qav-install.invalid>")
set(QAV_PACKAGE_MAINTAINER ${qav_placeholder_maintainer} CACHE STRING
    "The Maintainer field of the Debian package")
if(QAV_PACKAGE_MAINTAINER STREQUAL "QAV installer maintainers <maintainers@localhost>")
  # The placeholder of earlier builds, which no mail system takes.
  set(QAV_PACKAGE_MAINTAINER ${qav_placeholder_maintainer} CACHE STRING
      "The Maintainer field of the Debian package" FORCE)
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qav-install)
set(CPACK_PACKAGE_VERSION ${QAV_VERSION})
set(CPACK_PACKAGE_CONTACT ${QAV_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "installer of the QAV Menu System into a DOS drive")
# The control file's long description, in lines of its own.
set(CPACK_PACKAGE_DESCRIPTION [=[
qav-install installs the QAV Menu System, a DOS menu program, into the drive
of a PC emulator such as DOSBox (a host directory) or into a FAT disk image.
It writes HOME.DIR into the menu system's home directory and rewrites
AUTOEXEC.BAT on the boot drive, keeping the old one as AUTOEXEC.OLD. It is a
full-screen text program for any terminal of 80 x 24 or more.]=])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION otherosfs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS mtools)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "dosfstools, dosbox")
include(CPack)
