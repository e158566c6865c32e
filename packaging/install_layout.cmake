# Runs at install time, after the binary is installed, with the prefix that `cmake --install`,
# `cmake --install --prefix DIR` or the package gives.
#
# Installed, the program goes by the package's name: agent/ installs the build's `agent` as
# bin/agent, which would be far too generic a command name.
set(bin "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin")
if(NOT EXISTS "${bin}/agent")
  message(FATAL_ERROR "${bin}/agent was not installed")
endif()
message(STATUS "Renaming: ${bin}/agent to blade-agent")
file(RENAME "${bin}/agent" "${bin}/blade-agent")
list(TRANSFORM CMAKE_INSTALL_MANIFEST_FILES REPLACE "/bin/agent$" "/bin/blade-agent")
# `--strip` (and the package) strip the symbols; the compiler's notes go as well, as in Debian's own
# packages.
if(CMAKE_INSTALL_DO_STRIP AND BLADE_AGENT_STRIP)
  execute_process(COMMAND "${BLADE_AGENT_STRIP}" --remove-section=.comment --remove-section=.note
                          "${bin}/blade-agent" COMMAND_ERROR_IS_FATAL ANY)
endif()

# Settings go where the system keeps them for a /usr installation (the package's), and below the
# prefix for any other, so that `cmake --install --prefix DIR` writes nothing outside DIR.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(BLADE_AGENT_SYSCONFDIR "/etc")
else()
  set(BLADE_AGENT_SYSCONFDIR "${CMAKE_INSTALL_PREFIX}/etc")
endif()
set(BLADE_AGENT_BINDIR "${CMAKE_INSTALL_PREFIX}/bin")
configure_file("${BLADE_AGENT_PACKAGING_SOURCE_DIR}/blade-agent.service.in"
               "${BLADE_AGENT_PACKAGING_BINARY_DIR}/blade-agent.service" @ONLY)
if(IS_ABSOLUTE "${BLADE_AGENT_UNIT_DIR}")
  set(unit_dir "${BLADE_AGENT_UNIT_DIR}")
else()
  set(unit_dir "${CMAKE_INSTALL_PREFIX}/${BLADE_AGENT_UNIT_DIR}")
endif()
file(INSTALL DESTINATION "${unit_dir}" TYPE FILE
     FILES "${BLADE_AGENT_PACKAGING_BINARY_DIR}/blade-agent.service")

# An edited settings file survives a second `cmake --install`, as the package's conffile survives an
# upgrade.
set(settings "$ENV{DESTDIR}${BLADE_AGENT_SYSCONFDIR}/default/blade-agent")
set(shipped "${BLADE_AGENT_PACKAGING_SOURCE_DIR}/blade-agent.default")
if(EXISTS "${settings}")
  file(SHA256 "${settings}" have)
  file(SHA256 "${shipped}" want)
endif()
if(EXISTS "${settings}" AND NOT have STREQUAL want)
  message(STATUS "Keeping: ${settings} (edited; the shipped one is ${shipped})")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${settings}")
else()
  file(INSTALL DESTINATION "${BLADE_AGENT_SYSCONFDIR}/default" TYPE FILE RENAME blade-agent
       FILES "${shipped}")
endif()
