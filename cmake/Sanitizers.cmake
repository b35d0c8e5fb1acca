# Sanitizer and fuzzing builds, switched on by cache settings so that no flags are passed by hand.
#
#   -DQUILLET_SANITIZE=address,undefined   AddressSanitizer (with LeakSanitizer) and
#                                          UndefinedBehaviorSanitizer; any report ends the process
#   -DQUILLET_SANITIZE=thread              ThreadSanitizer
#   -DQUILLET_FUZZ=ON                      (clang only) the library instrumented for libFuzzer with
#                                          AddressSanitizer and UndefinedBehaviorSanitizer, and one
#                                          fuzz_<name> program per fuzz/<name>.cpp
#
# The flags apply to every target of the build folder (library, service program, tests, tools), so
# that a report can come from any of them.
set(QUILLET_SANITIZE "" CACHE STRING
    "Sanitizers for the whole build: empty, 'address,undefined' (or one of them) or 'thread'")
option(QUILLET_FUZZ "Build the libFuzzer targets under fuzz/ (clang only)" OFF)

set(QUILLET_SANITIZER_FLAGS "")
if(QUILLET_SANITIZE)
  string(REPLACE "," ";" _sanitizers "${QUILLET_SANITIZE}")
  foreach(_s ${_sanitizers})
    if(NOT _s MATCHES "^(address|undefined|thread)$")
      message(FATAL_ERROR "QUILLET_SANITIZE: unknown sanitizer '${_s}' "
                          "(address, undefined or thread)")
    endif()
  endforeach()
  if("thread" IN_LIST _sanitizers AND ("address" IN_LIST _sanitizers OR
                                       "undefined" IN_LIST _sanitizers))
    message(FATAL_ERROR "QUILLET_SANITIZE: 'thread' cannot be combined with other sanitizers")
  endif()
  list(JOIN _sanitizers "," _joined)
  # Frame pointers give whole stacks in reports; a report is never recovered from, so the first one
  # ends the process with a failure status.
  set(QUILLET_SANITIZER_FLAGS -fsanitize=${_joined} -fno-omit-frame-pointer)
  if(NOT "thread" IN_LIST _sanitizers)
    # The standard library's own checks (an index past a container's size, front() of an empty
    # one) catch what stays inside an allocation and so escapes AddressSanitizer.
    list(APPEND QUILLET_SANITIZER_FLAGS -fno-sanitize-recover=all -D_GLIBCXX_ASSERTIONS)
  endif()
endif()

if(QUILLET_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QUILLET_FUZZ needs clang (e.g. -DCMAKE_CXX_COMPILER=clang++-14)")
  endif()
  if(QUILLET_SANITIZE)
    message(FATAL_ERROR "QUILLET_FUZZ already builds with address and undefined; "
                        "leave QUILLET_SANITIZE empty")
  endif()
  set(QUILLET_SANITIZER_FLAGS -fsanitize=fuzzer-no-link,address,undefined
      -fno-sanitize-recover=all -fno-omit-frame-pointer)
endif()

if(QUILLET_SANITIZER_FLAGS)
  message(STATUS "Sanitizer flags: ${QUILLET_SANITIZER_FLAGS}")
  # fuzzer-no-link only instruments: the fuzz programs alone add -fsanitize=fuzzer, with its main.
  add_compile_options(${QUILLET_SANITIZER_FLAGS})
  add_link_options(${QUILLET_SANITIZER_FLAGS})
endif()
