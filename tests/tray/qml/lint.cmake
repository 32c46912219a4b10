# Runs qmllint over every QML file under DIR (found at test time, so a new
# file is checked without reconfiguring); the settings come from DIR's
# .qmllint.ini.
file(GLOB_RECURSE files LIST_DIRECTORIES false ${DIR}/*.qml)
list(LENGTH files count)
if(count EQUAL 0)
    message(FATAL_ERROR "no QML files under ${DIR}")
endif()
execute_process(COMMAND ${QMLLINT} --bare -I ${IMPORTS} -I ${QT_QML} ${files} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "qmllint found faults in the tray's QML (${count} files)")
endif()
message(STATUS "qmllint: ${count} files clean")
