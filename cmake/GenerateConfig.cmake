# Turns the application's JSON configuration into a C++ header of constants at configure time.
# A packaging or test build points LUMARO_CONFIG at another file; `version` is the configuration's
# unless a release build names another; LUMARO_INSTALLER_KIND records the package type a copy is
# built for ("deb" for our Debian package; empty for a plain build).
#
# Where the Debian package puts the program and its root helper, and the pkexec that starts the
# helper, are fixed for every real build. Only the end-to-end tests' copies set other values (the
# variables LUMARO_INSTALLED_PROGRAM, LUMARO_PKEXEC, LUMARO_INSTALL_HELPER and
# LUMARO_ELEVATE_AS_ROOT in the calling scope), to run a copy from the build folder through a
# stand-in for pkexec.

function(lumaro_cxx_string out text)
  # A raw string literal keeps every byte; the delimiter cannot occur in configuration texts.
  set(${out} "R\"lumaro(${text})lumaro\"" PARENT_SCOPE)
endfunction()

function(lumaro_generate_config config_file version installer_kind release_build output)
  file(READ "${config_file}" json)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${config_file}")

  foreach(key productName identifier)
    string(JSON value GET "${json}" ${key})
    lumaro_cxx_string(${key} "${value}")
  endforeach()
  # The version is passed in: a release build may report another one than the file names.
  if(NOT version MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+([-+][0-9A-Za-z.+-]+)?$")
    message(FATAL_ERROR "version \"${version}\" is not a semantic version")
  endif()
  lumaro_cxx_string(version "${version}")
  foreach(key startUrl globalServiceDomain chinaServiceDomain globalAccountDomain chinaAccountDomain
              globalWebHost chinaWebHost)
    string(JSON value GET "${json}" provider ${key})
    lumaro_cxx_string(${key} "${value}")
  endforeach()

  string(JSON host_count LENGTH "${json}" provider signInHosts)
  set(sign_in_hosts "")
  math(EXPR last "${host_count} - 1")
  foreach(i RANGE ${last})
    string(JSON host GET "${json}" provider signInHosts ${i})
    lumaro_cxx_string(quoted "${host}")
    string(APPEND sign_in_hosts "    ${quoted},\n")
  endforeach()

  string(JSON updater GET "${json}" plugins updater)
  lumaro_cxx_string(updater "${updater}")
  lumaro_cxx_string(installer_kind_literal "${installer_kind}")
  foreach(setting IN ITEMS "INSTALLED_PROGRAM;/usr/bin/lumaro-calendar" "PKEXEC;/usr/bin/pkexec"
                           "INSTALL_HELPER;/usr/libexec/lumaro-calendar/install-update")
    list(GET setting 0 name)
    list(GET setting 1 default)
    if(DEFINED LUMARO_${name})
      lumaro_cxx_string(${name}_literal "${LUMARO_${name}}")
    else()
      lumaro_cxx_string(${name}_literal "${default}")
    endif()
  endforeach()
  if(LUMARO_ELEVATE_AS_ROOT)
    set(elevate_literal true)
  else()
    set(elevate_literal false)
  endif()
  if(release_build)
    set(release_literal true)
  else()
    set(release_literal false)
  endif()

  file(CONFIGURE OUTPUT "${output}" CONTENT [=[
// Generated from @config_file@ at configure time. Do not edit.
#pragma once

#include <array>
#include <string_view>

namespace lumaro::generated {

inline constexpr std::string_view product_name = @productName@;
inline constexpr std::string_view version = @version@;
inline constexpr std::string_view identifier = @identifier@;

inline constexpr std::string_view start_url = @startUrl@;
inline constexpr std::string_view global_service_domain = @globalServiceDomain@;
inline constexpr std::string_view china_service_domain = @chinaServiceDomain@;
inline constexpr std::string_view global_account_domain = @globalAccountDomain@;
inline constexpr std::string_view china_account_domain = @chinaAccountDomain@;
inline constexpr std::string_view global_web_host = @globalWebHost@;
inline constexpr std::string_view china_web_host = @chinaWebHost@;
inline constexpr std::array<std::string_view, @host_count@> sign_in_hosts = {
@sign_in_hosts@};

// The "updater" section as written in the configuration; read and checked once at start.
inline constexpr std::string_view updater_section_json = @updater@;

// The package type this copy was built for ("deb", "nsis", "msi"), or empty for a plain build.
inline constexpr std::string_view installer_kind = @installer_kind_literal@;
// Development builds report a newer release but never download it.
inline constexpr bool release_build = @release_literal@;

// Where the package installs the program (only a copy running from there installs updates), the
// root helper that installs a release, and the pkexec that starts it for a user.
inline constexpr std::string_view installed_program = @INSTALLED_PROGRAM_literal@;
inline constexpr std::string_view install_helper = @INSTALL_HELPER_literal@;
inline constexpr std::string_view pkexec = @PKEXEC_literal@;
// Through pkexec even when running as root (a test copy's stand-in for pkexec).
inline constexpr bool elevate_as_root = @elevate_literal@;

}  // namespace lumaro::generated
]=] @ONLY)
endfunction()
