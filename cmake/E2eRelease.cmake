# The release side of the end-to-end tests: a configuration whose updater asks a fake release host
# and trusts a key made here, so that the tests can sign releases of their own, and the version
# they offer as the next release.
#
#   lumaro_e2e_release(<folder>)
#
# sets LUMARO_E2E_RELEASE_KEY and LUMARO_E2E_RELEASE_PUB (the minisign key pair, made once per folder
# and kept, so that a new configure run does not rebuild the copies built from it),
# LUMARO_E2E_RELEASE_CONFIG (the configuration file), LUMARO_E2E_RELEASE_ENDPOINT and
# LUMARO_E2E_NEXT_VERSION (the running version's next patch release).
function(lumaro_e2e_release folder)
  find_program(LUMARO_MINISIGN minisign REQUIRED)
  find_program(LUMARO_BASE64 base64 REQUIRED)
  set(LUMARO_E2E_RELEASE_KEY ${folder}/e2e-release.key)
  set(LUMARO_E2E_RELEASE_PUB ${folder}/e2e-release.pub)
  set(LUMARO_E2E_RELEASE_CONFIG ${folder}/e2e-config.json)
  set(LUMARO_E2E_RELEASE_ENDPOINT "https://releases.lumaro.test/latest.json")
  if(NOT EXISTS ${LUMARO_E2E_RELEASE_KEY} OR NOT EXISTS ${LUMARO_E2E_RELEASE_PUB})
    execute_process(
      COMMAND ${LUMARO_MINISIGN} -G -f -W -p ${LUMARO_E2E_RELEASE_PUB} -s ${LUMARO_E2E_RELEASE_KEY}
      INPUT_FILE /dev/null
      OUTPUT_QUIET
      ERROR_VARIABLE minisign_error
      RESULT_VARIABLE minisign_result)
    if(NOT minisign_result EQUAL 0)
      message(FATAL_ERROR "minisign could not make the e2e release key: ${minisign_error}")
    endif()
  endif()
  # The configuration holds the whole public key file as Base64, as the release configuration does.
  execute_process(
    COMMAND ${LUMARO_BASE64} -w0 ${LUMARO_E2E_RELEASE_PUB}
    OUTPUT_VARIABLE release_pubkey
    RESULT_VARIABLE base64_result)
  if(NOT base64_result EQUAL 0)
    message(FATAL_ERROR "base64 could not encode ${LUMARO_E2E_RELEASE_PUB}")
  endif()
  string(STRIP "${release_pubkey}" release_pubkey)

  file(READ "${LUMARO_CONFIG}" e2e_config)
  string(JSON e2e_config SET "${e2e_config}" plugins updater endpoints "[\"${LUMARO_E2E_RELEASE_ENDPOINT}\"]")
  string(JSON e2e_config SET "${e2e_config}" plugins updater pubkey "\"${release_pubkey}\"")
  # Written only when it changed: the generated header and the copy then stay as they are.
  if(EXISTS ${LUMARO_E2E_RELEASE_CONFIG})
    file(READ ${LUMARO_E2E_RELEASE_CONFIG} previous_e2e_config)
  endif()
  if(NOT "${previous_e2e_config}" STREQUAL "${e2e_config}")
    file(WRITE ${LUMARO_E2E_RELEASE_CONFIG} "${e2e_config}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${LUMARO_CONFIG}" ${LUMARO_E2E_RELEASE_PUB})

  string(REGEX REPLACE "^([0-9]+\\.[0-9]+)\\.([0-9]+).*$" "\\1;\\2" version_parts "${LUMARO_APP_VERSION}")
  list(GET version_parts 0 major_minor)
  list(GET version_parts 1 patch)
  math(EXPR next_patch "${patch} + 1")
  set(LUMARO_E2E_NEXT_VERSION "${major_minor}.${next_patch}")

  foreach(name KEY PUB CONFIG ENDPOINT)
    set(LUMARO_E2E_RELEASE_${name} "${LUMARO_E2E_RELEASE_${name}}" PARENT_SCOPE)
  endforeach()
  set(LUMARO_E2E_NEXT_VERSION "${LUMARO_E2E_NEXT_VERSION}" PARENT_SCOPE)
endfunction()
