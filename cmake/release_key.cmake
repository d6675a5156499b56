# The community's release public key (minisign format), compiled into the updater.
# Release builds pass the real one: -DDJT_RELEASE_PUBLIC_KEY=RW... (its secret stays with
# whoever signs releases). Without it, a local test key pair is made once per user, outside
# the source tree, so that scripts/package can sign what local builds accept.
set(DJT_RELEASE_PUBLIC_KEY "" CACHE STRING "Release signing public key (minisign, base64); empty: the local test key")
set(DJT_RELEASE_TEST_KEY_DIR "$ENV{HOME}/.config/dj-tarsels/release-test-key" CACHE PATH
    "Where the local test key pair lives when no release key is given")

set(djt_release_key "${DJT_RELEASE_PUBLIC_KEY}")
if(djt_release_key STREQUAL "")
  set(pub "${DJT_RELEASE_TEST_KEY_DIR}/minisign.pub")
  if(NOT EXISTS "${pub}")
    find_program(MINISIGN_PROGRAM minisign)
    if(MINISIGN_PROGRAM)
      file(MAKE_DIRECTORY "${DJT_RELEASE_TEST_KEY_DIR}")
      execute_process(COMMAND "${MINISIGN_PROGRAM}" -G -W -p "${pub}" -s "${DJT_RELEASE_TEST_KEY_DIR}/minisign.key"
                      RESULT_VARIABLE made OUTPUT_QUIET ERROR_QUIET)
    endif()
  endif()
  if(EXISTS "${pub}")
    file(STRINGS "${pub}" lines REGEX "^RW")
    list(GET lines 0 djt_release_key)
    message(STATUS "Release key: the local test key in ${DJT_RELEASE_TEST_KEY_DIR}")
  else()
    message(WARNING "No release key and no minisign to make a test key: this build refuses every update")
  endif()
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/release_key.hpp.in ${CMAKE_BINARY_DIR}/generated/djt/release_key.hpp @ONLY)
