# Configures a copy of the sources that has no built page and expects the
# configuration to fail and say why: a program without its page is no build.
# Run with -DSOURCE_DIR=<sources> -DWORK_DIR=<scratch folder>.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/src/frontend)
foreach(item IN ITEMS CMakeLists.txt cmake src tests tools icons resources scripts)
  file(COPY ${SOURCE_DIR}/${item} DESTINATION ${WORK_DIR}/src)
endforeach()
file(COPY ${SOURCE_DIR}/frontend/package.json DESTINATION ${WORK_DIR}/src/frontend)

execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${WORK_DIR}/src -B ${WORK_DIR}/build
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(REMOVE_RECURSE ${WORK_DIR})

if(result EQUAL 0)
  message(FATAL_ERROR "configured without the page:\n${out}${err}")
endif()
string(REGEX REPLACE "[ \n]+" " " said "${err}")
if(NOT said MATCHES "the page is not built: .*/frontend/dist/index.html is missing")
  message(FATAL_ERROR "failed without saying the page is missing:\n${err}")
endif()
