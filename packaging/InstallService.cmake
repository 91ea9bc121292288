# Install step for the service files: the systemd units (the service, and the
# socket unit that is optional to enable), the environment file, the sysusers.d
# and tmpfiles.d entries. Run at install time, because their
# paths depend on the prefix given then (/usr for the package, /usr/local or a
# staging prefix for `cmake --install --prefix`), which configure time does not
# know. Expects VELMO_PACKAGING_DIR and VELMO_PACKAGING_BINARY_DIR.
set(prefix "${CMAKE_INSTALL_PREFIX}")
# As GNUInstallDirs does: below /usr the configuration lives in /etc.
if(prefix STREQUAL "/usr")
  set(etc "/etc")
else()
  set(etc "${prefix}/etc")
endif()
set(VELMO_BINARY "${prefix}/bin/velmo-serve")
set(VELMO_FRONTEND_DIR "${prefix}/share/velmo-serve/frontend")
set(VELMO_DOCDIR "${prefix}/share/doc/velmo-serve")
set(VELMO_ENV_FILE "${etc}/velmo-serve/velmo-serve.env")

string(MD5 key "${prefix}")
set(out "${VELMO_PACKAGING_BINARY_DIR}/service-${key}")
configure_file("${VELMO_PACKAGING_DIR}/velmo-serve.service.in" "${out}/velmo-serve.service" @ONLY)
configure_file("${VELMO_PACKAGING_DIR}/velmo-serve.env.in" "${out}/velmo-serve.env" @ONLY)
configure_file("${VELMO_PACKAGING_DIR}/velmo-serve.sysusers" "${out}/sysusers/velmo-serve.conf" COPYONLY)
configure_file("${VELMO_PACKAGING_DIR}/velmo-serve.tmpfiles" "${out}/tmpfiles/velmo-serve.conf" COPYONLY)

# file(INSTALL) puts DESTDIR in front and records the files in the manifest.
file(INSTALL DESTINATION "${prefix}/lib/systemd/system" TYPE FILE
     FILES "${out}/velmo-serve.service" "${VELMO_PACKAGING_DIR}/velmo-serve.socket")
file(INSTALL DESTINATION "${prefix}/lib/sysusers.d" TYPE FILE FILES "${out}/sysusers/velmo-serve.conf")
file(INSTALL DESTINATION "${prefix}/lib/tmpfiles.d" TYPE FILE FILES "${out}/tmpfiles/velmo-serve.conf")
# Secrets go in there (admin token, webhook and client secrets): root's alone;
# systemd reads it before the service drops to its user.
file(INSTALL DESTINATION "${etc}/velmo-serve" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE
     FILES "${out}/velmo-serve.env")
