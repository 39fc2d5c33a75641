# Where `cmake --install` puts the suite, as a Debian user expects it, and the .deb that
# `cpack -G DEB` makes of the same tree:
#   bin/                                   the programs (and file.ico, which ferretui names beside itself)
#   lib/ferret-suite/                      the 386 drivers (pgroot.386); the programs look there
#   share/man/man1, man5                   the manual pages (when scdoc is installed)
#   share/bash-completion/completions/     completion for dde and win16ctl
#   share/ferret-suite/samples/            the sample drive
set(WIN16_PACKAGE ferret-suite)
set(WIN16_INSTALL_BINDIR bin)
set(WIN16_INSTALL_VXDDIR lib/${WIN16_PACKAGE})
set(WIN16_INSTALL_DATADIR share/${WIN16_PACKAGE})
# An installed program finds the drivers from its own directory, wherever the tree was put.
file(RELATIVE_PATH vxd_from_bin /tree/${WIN16_INSTALL_BINDIR} /tree/${WIN16_INSTALL_VXDDIR})
target_compile_definitions(win16_vxd PRIVATE WIN16_VXD_INSTALL_DIR="${vxd_from_bin}")

install(TARGETS ferretsv ferretui progman dde win16ctl win16desk dosdir win16rc
                pagepeek rootlist slivers DORUDU
        RUNTIME DESTINATION ${WIN16_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/search/client/icons/file.ico DESTINATION ${WIN16_INSTALL_BINDIR})
install(TARGETS pgroot LIBRARY DESTINATION ${WIN16_INSTALL_VXDDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/samples/ DESTINATION ${WIN16_INSTALL_DATADIR}/samples)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/${WIN16_PACKAGE})
install(FILES ${CMAKE_SOURCE_DIR}/completions/dde.bash DESTINATION share/bash-completion/completions RENAME dde)
install(FILES ${CMAKE_SOURCE_DIR}/completions/win16ctl.bash DESTINATION share/bash-completion/completions
        RENAME win16ctl)

# The package: its dependencies are the Debian packages of the shared libraries the programs
# link (dpkg-shlibdeps), and ssh for other machines' desktops.
set(CPACK_PACKAGE_NAME ${WIN16_PACKAGE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Ferret team")
set(CPACK_PACKAGE_CONTACT "The Ferret team <ferret@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Ferret DDE text search and the 386 memory tools, over a Windows 3.1 layer")
# One string: set() with several would join them as a list, with semicolons.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Ferret Server (ferretsv), a DDE text-search server, and Ferret Client (ferretui), its\n"
    "windowed client, with the memory tools pagepeek, rootlist, slivers and DORUDU and the\n"
    "PGROOT driver, over a platform layer of their own: DDEML over a desktop server, a window\n"
    "system for terminals and X11, DOS files and a simulated 386 machine.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "openssh-client")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "xterm | x-terminal-emulator")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/")
include(CPack)
