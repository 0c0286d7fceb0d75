# Installs lptbusd's systemd units, run by `cmake --install` (see
# lptbusd/CMakeLists.txt for the variables it is given: the units' source
# and build folders, and the programs' folder). The units are
# written here, at install time, because `cmake --install --prefix` may put
# lptbusd elsewhere than the prefix configured: ExecStart names it where
# this install puts it.
#
# The system unit goes to lib/systemd/system under the prefix (the Debian
# package moves it to /lib/systemd/system: debian/rules). The user unit
# goes where `systemctl --user` looks for it: lib/systemd/user under /usr
# and /usr/local, and share/systemd/user under any other prefix (a user's
# own prefix, ~/.local, gives ~/.local/share/systemd/user, which systemd
# reads as $XDG_DATA_HOME/systemd/user).
if(IS_ABSOLUTE "${lptbus_bindir}")
  set(LPTBUS_BINDIR "${lptbus_bindir}")
else()
  set(LPTBUS_BINDIR "${CMAKE_INSTALL_PREFIX}/${lptbus_bindir}")
endif()
string(REGEX REPLACE "/+$" "" prefix "${CMAKE_INSTALL_PREFIX}")
set(system_dir "${prefix}/lib/systemd/system")
if(prefix STREQUAL "/usr" OR prefix STREQUAL "/usr/local")
  set(user_dir "${prefix}/lib/systemd/user")
else()
  set(user_dir "${prefix}/share/systemd/user")
endif()
configure_file("${lptbus_unit_source}/lptbusd.service.in" "${lptbus_unit_build}/system/lptbusd.service" @ONLY)
configure_file("${lptbus_unit_source}/lptbusd-user.service.in" "${lptbus_unit_build}/user/lptbusd.service" @ONLY)
# file(INSTALL) puts DESTDIR in front of the destinations, as install() does.
file(INSTALL "${lptbus_unit_build}/system/lptbusd.service" DESTINATION "${system_dir}")
file(INSTALL "${lptbus_unit_build}/user/lptbusd.service" DESTINATION "${user_dir}")
