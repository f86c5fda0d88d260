# The capture framework of the board (headers <mcfw/*.h>, library
# libmcfw_capture), seen by the project through one target only:
# vorn::capture_framework. The capture plug-in, and any plug-in reading the
# framework's frame meta, link that target and nothing else of the framework.
#
#   -DVORN_CAPTURE_FRAMEWORK_ROOT=<dir>   the board's framework, <dir>/include
#                                         and <dir>/lib (a board build)
#   (empty, the default)                  the stand-in of platform/capture,
#                                         built here and never installed
#
# The framework belongs to the board's platform: nothing of it is installed
# with the system.
set(VORN_CAPTURE_FRAMEWORK_ROOT "" CACHE PATH
  "Where the board's capture framework is (include/, lib/); empty for the stand-in of platform/capture")

add_library(vorn::capture_framework INTERFACE IMPORTED GLOBAL)
if(VORN_CAPTURE_FRAMEWORK_ROOT)
  find_path(VORN_CAPTURE_FRAMEWORK_INCLUDE_DIR mcfw/capture.h
    PATHS ${VORN_CAPTURE_FRAMEWORK_ROOT}/include NO_DEFAULT_PATH REQUIRED)
  find_library(VORN_CAPTURE_FRAMEWORK_LIBRARY mcfw_capture
    PATHS ${VORN_CAPTURE_FRAMEWORK_ROOT}/lib NO_DEFAULT_PATH REQUIRED)
  set_target_properties(vorn::capture_framework PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${VORN_CAPTURE_FRAMEWORK_INCLUDE_DIR}
    INTERFACE_LINK_LIBRARIES "${VORN_CAPTURE_FRAMEWORK_LIBRARY};PkgConfig::GST")
  set(VORN_CAPTURE_FRAMEWORK_IS_STANDIN OFF)
else()
  # Resolved when the build is generated: platform/capture defines it.
  set_target_properties(vorn::capture_framework PROPERTIES INTERFACE_LINK_LIBRARIES mcfw_capture)
  set(VORN_CAPTURE_FRAMEWORK_IS_STANDIN ON)
endif()
