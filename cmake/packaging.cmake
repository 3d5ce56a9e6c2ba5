# cmake/packaging.cmake — the Debian package: `cpack -G DEB` in a build folder packs what
# `cmake --install` installs (the four programs, quorbel's OAuth2 module in /usr/lib/quorbel,
# their manual pages, the example unit and the licence) under /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorlane-pop-suite)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the Vorlane POP suite's maintainers")
# MIT; installed as /usr/share/doc/vorlane-pop-suite/copyright.
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "POP mail transfer for the Vorlane desktop mail reader: quorbel, brundel, pelwin, tobrinel")
set(CPACK_PACKAGE_DESCRIPTION
  "quorbel fetches mail from a POP3 server into the mail reader's directory and index, once or\
 every few minutes, over TLS (pop3s://, or STLS with pop3://) with the certificate always\
 checked, keeping each message until it is safely on disk and, if asked, leaving mail on the\
 server; it sends one message by SMTP submission (smtps://, or smtp:// with STARTTLS) or through\
 an old POP server's XTND XMIT. Passwords and OAuth2 tokens can come from a command such as a\
 keyring lookup. brundel rebuilds the index from the message files; pelwin writes the mailer\
 settings into the reader's profile; tobrinel lists a profile. An example systemd user unit runs\
 one receiver per account.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The Vorlane POP suite's maintainers")
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The library dependencies (libc, libstdc++, GLib; libcurl and libsecret for the OAuth2 module)
# are read off the programs and the module by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# secret-tool, which the README's and the unit's keyring recipe uses for the password command.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS libsecret-tools)
# The debugging symbols stay in the build tree; the package carries the stripped programs.
set(CPACK_STRIP_FILES ON)
# Packing installs what is built and never builds: a package made while tests run the programs
# must not relink them underneath. Build first (cmake --build), then install or pack.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
include(CPack)
