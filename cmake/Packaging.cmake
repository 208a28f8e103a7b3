# How the program is installed. On macOS it is the bundle KorvessaGlimtide.app with its Info.plist and icon
# (scripts/package-macos.sh makes the disk image). Elsewhere `cmake --install` puts it in bin/ as korvessa-glimtide
# with a desktop entry, its icons and AppStream data, and CPack packs that into a Debian package (scripts/package.sh).
# Everything the program reads at run time is compiled in through Qt's resource system, so an installed copy needs
# nothing of the source or build tree.

if(NOT GLIMTIDE_BUNDLE_ID MATCHES "^[A-Za-z][A-Za-z0-9_-]*(\\.[A-Za-z][A-Za-z0-9_-]*)+$")
    message(FATAL_ERROR "GLIMTIDE_BUNDLE_ID must be a reverse domain name such as com.korvessa.glimtide")
endif()

set(glimtide_resources ${PROJECT_SOURCE_DIR}/resources)
set(GLIMTIDE_COMMAND korvessa-glimtide)
set(GLIMTIDE_MAINTAINER "KorvessaGlimtide developers <glimtide@korvessa.com>")
set(GLIMTIDE_BUNDLE_EXECUTABLE KorvessaGlimtide)
set(GLIMTIDE_BUNDLE_ICON KorvessaGlimtide.icns)

# Made on every platform, so that the tests check on Linux what the bundle will carry.
configure_file(${glimtide_resources}/macos/Info.plist.in ${PROJECT_BINARY_DIR}/macos/Info.plist @ONLY)

if(APPLE)
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    set(icon ${PROJECT_BINARY_DIR}/macos/${GLIMTIDE_BUNDLE_ICON})
    add_custom_command(OUTPUT ${icon}
        COMMAND ${Python3_EXECUTABLE} ${glimtide_resources}/make_resources.py icns ${icon}
        DEPENDS ${glimtide_resources}/make_resources.py ${glimtide_resources}/images/appicon_32.png
            ${glimtide_resources}/images/appicon_64.png ${glimtide_resources}/images/appicon_128.png
            ${glimtide_resources}/images/appicon_256.png
        VERBATIM)
    set_source_files_properties(${icon} PROPERTIES MACOSX_PACKAGE_LOCATION Resources)
    target_sources(KorvessaGlimtide PRIVATE ${icon})
    set_target_properties(KorvessaGlimtide PROPERTIES
        MACOSX_BUNDLE TRUE
        OUTPUT_NAME ${GLIMTIDE_BUNDLE_EXECUTABLE}
        MACOSX_BUNDLE_INFO_PLIST ${PROJECT_BINARY_DIR}/macos/Info.plist)
    install(TARGETS KorvessaGlimtide BUNDLE DESTINATION .)
    return()
endif()

include(GNUInstallDirs)
set(package_doc ${CMAKE_INSTALL_DATADIR}/doc/${GLIMTIDE_COMMAND})

# The build tree keeps the name KorvessaGlimtide that the scripts start; installed, the command is lower case.
# install(TARGETS) cannot rename, and a stripping install (CPack's) strips only what install(TARGETS) put in place,
# so the renamed program is stripped here.
set(installed_program ${CMAKE_INSTALL_BINDIR}/${GLIMTIDE_COMMAND})
install(PROGRAMS $<TARGET_FILE:KorvessaGlimtide> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME ${GLIMTIDE_COMMAND})
install(CODE "set(glimtide_strip [[${CMAKE_STRIP}]])\nset(glimtide_program [[${installed_program}]])")
install(CODE [[
    if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND "${glimtide_strip}" "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${glimtide_program}"
            RESULT_VARIABLE stripped)
        if(NOT stripped EQUAL 0)
            message(FATAL_ERROR "The installed program could not be stripped")
        endif()
    endif()
]])

configure_file(${glimtide_resources}/linux/glimtide.desktop.in
    ${PROJECT_BINARY_DIR}/linux/${GLIMTIDE_BUNDLE_ID}.desktop @ONLY)
configure_file(${glimtide_resources}/linux/glimtide.metainfo.xml.in
    ${PROJECT_BINARY_DIR}/linux/${GLIMTIDE_BUNDLE_ID}.metainfo.xml @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/linux/${GLIMTIDE_BUNDLE_ID}.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_BINARY_DIR}/linux/${GLIMTIDE_BUNDLE_ID}.metainfo.xml
    DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
foreach(size 32 64 128 256)
    install(FILES ${glimtide_resources}/images/appicon_${size}.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME ${GLIMTIDE_BUNDLE_ID}.png)
endforeach()

# Debian wants the copyright and a compressed changelog in the package's documentation folder.
configure_file(${glimtide_resources}/linux/copyright ${PROJECT_BINARY_DIR}/linux/copyright @ONLY)
configure_file(${glimtide_resources}/linux/changelog ${PROJECT_BINARY_DIR}/linux/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/linux/changelog.gz
    COMMAND gzip --best --no-name --keep --force ${PROJECT_BINARY_DIR}/linux/changelog
    DEPENDS ${PROJECT_BINARY_DIR}/linux/changelog
    VERBATIM)
add_custom_target(glimtide_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/linux/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/linux/copyright ${PROJECT_BINARY_DIR}/linux/changelog.gz
    DESTINATION ${package_doc})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${GLIMTIDE_COMMAND})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Korvessa)
set(CPACK_PACKAGE_CONTACT ${GLIMTIDE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "photo transfer for the retouchers of Korvessa albums")
set(CPACK_PACKAGE_DESCRIPTION "KorvessaGlimtide downloads every new photo of the albums being retouched into
a local folder and uploads each retouched file found in a second folder,
then archives it. It shows the albums with their counters, a transfer panel
and a list of errors.")
# The libraries the program links are found by dpkg-shlibdeps. These it needs without linking them: Qt's Chinese
# texts, the multimedia plugin and the GStreamer elements that play the tip sound, the Secret Service that keeps the
# remembered password, and the certificate authorities every connection is verified against.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "qttranslations5-l10n, libqt5multimedia5-plugins, gstreamer1.0-plugins-good, gnome-keyring, ca-certificates")
# Every text of the windows is Chinese.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS fonts-noto-cjk)
include(CPack)
