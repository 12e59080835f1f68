# The Windows release: a zip that a Windows user unpacks and runs from.
#
# The package target (`cmake --build <dir> --target package`, or cpack in
# the build directory) makes qav-install-<version>-win64.zip in the build
# directory. It holds one folder, qav-install-<version>-win64, with
#   qav-install.exe   the program, stripped (it needs no DLL)
#   README.txt        the README
#   qav-install.txt   the manual page as plain text
#   LICENSE.txt       the licence, where the repository has one (LICENSE,
#                     LICENSE.txt, LICENSE.md or COPYING at its top)
# `cmake --install` puts the same files into the prefix.

set(QAV_MANUAL ${CMAKE_CURRENT_SOURCE_DIR}/doc/qav-install.1)

# The package's version is the one the program shows (--version).
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/src/install/install.h qav_title REGEX "INSTALLER_TITLE = ")
string(REGEX MATCH "[0-9]+(\\.[0-9]+)+" QAV_VERSION "${qav_title}")
if(NOT QAV_VERSION)
  message(FATAL_ERROR "no version found in the installer's title (src/install/install.h)")
endif()

install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/README.md DESTINATION . RENAME README.txt)

# The manual as text: groff's terminal output without the overstrikes and
# escape codes that make bold and underlined text, which a text editor shows
# as they are.
find_program(QAV_GROFF groff)
if(QAV_GROFF)
  set(manual_text ${CMAKE_CURRENT_BINARY_DIR}/qav-install.txt)
  add_custom_command(OUTPUT ${manual_text}
                     COMMAND ${CMAKE_COMMAND} -E env GROFF_NO_SGR=1
                             ${QAV_GROFF} -man -Tascii -P-bou -rLL=78n -rIN=4n ${QAV_MANUAL} > ${manual_text}
                     DEPENDS ${QAV_MANUAL} COMMENT "The manual page as text (qav-install.txt)")
  add_custom_target(qav_manual_text ALL DEPENDS ${manual_text})
  install(FILES ${manual_text} DESTINATION .)
else()
  message(WARNING "No groff: the Windows package holds no manual")
endif()

set(QAV_LICENSE_FILE "" CACHE FILEPATH "The licence the Windows package holds (empty: the repository's own, if any)")
if(NOT QAV_LICENSE_FILE)
  foreach(name LICENSE LICENSE.txt LICENSE.md COPYING)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${name})
      set(QAV_LICENSE_FILE ${CMAKE_CURRENT_SOURCE_DIR}/${name})
      break()
    endif()
  endforeach()
endif()
if(QAV_LICENSE_FILE)
  install(FILES ${QAV_LICENSE_FILE} DESTINATION . RENAME LICENSE.txt)
else()
  message(WARNING "The repository has no licence file (LICENSE or COPYING): the Windows package holds none")
endif()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME qav-install)
set(CPACK_PACKAGE_VERSION ${QAV_VERSION})
set(CPACK_PACKAGE_FILE_NAME qav-install-${QAV_VERSION}-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
