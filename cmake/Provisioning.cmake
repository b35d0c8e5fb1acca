# Generates the version module and the provisioned values of this build.
# Without a provided certificate chain and key, a development build makes throw-away material in
# the build tree: a CA and a certificate for the local host name signed by it.
set(QUILLET_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${QUILLET_GENERATED_DIR}/const)

if(NOT QUILLET_CERT_CHAIN OR NOT QUILLET_PRIVATE_KEY)
  set(_pki ${CMAKE_BINARY_DIR}/dev-pki)
  if(NOT EXISTS ${_pki}/server-chain.pem OR NOT EXISTS ${_pki}/.host-${QUILLET_LOCAL_HOSTNAME})
    message(STATUS "Generating development certificate material in ${_pki}")
    execute_process(
      COMMAND ${CMAKE_SOURCE_DIR}/scripts/make-pki.sh ${_pki} ${QUILLET_LOCAL_HOSTNAME}
      RESULT_VARIABLE _rc OUTPUT_QUIET)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "Could not generate development certificates")
    endif()
    file(TOUCH ${_pki}/.host-${QUILLET_LOCAL_HOSTNAME})
  endif()
  set(QUILLET_CERT_CHAIN ${_pki}/server-chain.pem)
  set(QUILLET_PRIVATE_KEY ${_pki}/server-key.pem)
  set(QUILLET_DEV_CA ${_pki}/ca.pem)
endif()

file(READ ${QUILLET_CERT_CHAIN} QUILLET_CRT_PEM)
file(READ ${QUILLET_PRIVATE_KEY} QUILLET_KEY_PEM)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${QUILLET_CERT_CHAIN} ${QUILLET_PRIVATE_KEY})

# The key that verifies signed domain records. Without a provided one, a development build makes a
# throw-away P-384 pair beside the other development material; its private half signs the records
# of a development server.
if(NOT QUILLET_DOMAIN_PUBLIC_KEY)
  set(_pki ${CMAKE_BINARY_DIR}/dev-pki)
  if(NOT EXISTS ${_pki}/domain-pub.pem OR NOT EXISTS ${_pki}/domain-key.pem)
    message(STATUS "Generating a development domain-signing key in ${_pki}")
    execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/make-domain-key.sh ${_pki}
      RESULT_VARIABLE _rc OUTPUT_QUIET)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "Could not generate the development domain-signing key")
    endif()
  endif()
  set(QUILLET_DOMAIN_PUBLIC_KEY ${_pki}/domain-pub.pem)
  set(QUILLET_DEV_DOMAIN_KEY ${_pki}/domain-key.pem)
endif()
if(NOT QUILLET_DOMAIN_KEY_REVISION MATCHES "^[0-9]+$")
  message(FATAL_ERROR "QUILLET_DOMAIN_KEY_REVISION must be a non-negative integer")
endif()
file(READ ${QUILLET_DOMAIN_PUBLIC_KEY} QUILLET_DOMAIN_PUBLIC_KEY_PEM)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUILLET_DOMAIN_PUBLIC_KEY})

configure_file(${CMAKE_SOURCE_DIR}/cmake/version.hpp.in ${QUILLET_GENERATED_DIR}/const/version_module.hpp @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/cmake/provisioned.cpp.in ${QUILLET_GENERATED_DIR}/provisioned.cpp @ONLY)
set(QUILLET_GENERATED_SOURCES ${QUILLET_GENERATED_DIR}/provisioned.cpp)

# Test material for the tests, the test servers and the benchmarks: a CA and certificates for
# localhost and 127.0.0.1.
set(QUILLET_TEST_PKI ${CMAKE_BINARY_DIR}/test-pki)
if(NOT EXISTS ${QUILLET_TEST_PKI}/server-chain.pem)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env QUILLET_PKI_BITS=2048
    ${CMAKE_SOURCE_DIR}/scripts/make-pki.sh ${QUILLET_TEST_PKI} localhost
    RESULT_VARIABLE _rc OUTPUT_QUIET)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "Could not generate test certificates")
  endif()
endif()
