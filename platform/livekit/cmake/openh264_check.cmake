# vorlune_require_linked_openh264(<libraries>...): configure fails unless the OpenH264 that
# <libraries> link reports the version of the OpenH264 headers libwebrtc's archive ships (those the
# encoder is compiled against). Run on every configure, so a changed package is seen.
function(vorlune_require_linked_openh264)
  unset(openh264_runs CACHE)
  unset(openh264_builds CACHE)
  try_run(openh264_runs openh264_builds
    SOURCES ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/openh264_version_check.cpp
    LINK_LIBRARIES ${ARGN}
    CXX_STANDARD 20
    COMPILE_OUTPUT_VARIABLE compile_output
    RUN_OUTPUT_VARIABLE versions)
  set(builds ${openh264_builds})
  set(runs ${openh264_runs})
  unset(openh264_runs CACHE)
  unset(openh264_builds CACHE)
  if(NOT builds)
    message(FATAL_ERROR "cannot build against libwebrtc's OpenH264 (libtgowt-dev):\n${compile_output}")
  endif()
  if(NOT runs EQUAL 0)
    message(FATAL_ERROR "the OpenH264 linked is not the one whose headers are used: ${versions}")
  endif()
  message(STATUS "OpenH264: ${versions}")
endfunction()
