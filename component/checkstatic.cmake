# cmake -DENGINE=<file> -P checkstatic.cmake: fails unless the engine is a
# static program (no program interpreter, no shared library it needs), so that
# a component runs on any Linux of its architecture.
execute_process(COMMAND readelf -ldW ${ENGINE} OUTPUT_VARIABLE headers RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "readelf cannot read ${ENGINE}")
endif()
if(headers MATCHES "INTERP" OR headers MATCHES "[(]NEEDED[)]")
  message(FATAL_ERROR "${ENGINE} is not a static program:\n${headers}")
endif()
message(STATUS "${ENGINE} is a static program")
