# Runs qmllint over every QML file under DIR (found at test time, so a new
# file is checked without reconfiguring); the settings come from DIR's
# .qmllint.ini. The files named in DIR/qml.qrc are linted from a copy laid out
# as the resource lays them out (STAGE), so a skin's override in "+NAME/"
# resolves its `import ".."` to the base components as it does at run time.
file(GLOB_RECURSE files LIST_DIRECTORIES false ${DIR}/*.qml)
list(LENGTH files count)
if(count EQUAL 0)
    message(FATAL_ERROR "no QML files under ${DIR}")
endif()
set(checked "")
if(STAGE AND EXISTS ${DIR}/qml.qrc)
    file(REMOVE_RECURSE ${STAGE})
    file(COPY ${DIR}/.qmllint.ini DESTINATION ${STAGE})
    file(STRINGS ${DIR}/qml.qrc entries REGEX "<file alias=\"[^\"]+\\.qml\">[^<]+</file>")
    foreach(entry IN LISTS entries)
        string(REGEX REPLACE ".*alias=\"([^\"]+)\">([^<]+)<.*" "\\1;\\2" pair "${entry}")
        list(GET pair 0 alias)
        list(GET pair 1 source)
        configure_file(${DIR}/${source} ${STAGE}/${alias} COPYONLY)
        list(APPEND checked ${STAGE}/${alias})
        list(REMOVE_ITEM files ${DIR}/${source})
    endforeach()
endif()
list(APPEND checked ${files})
execute_process(COMMAND ${QMLLINT} --bare -I ${IMPORTS} -I ${QT_QML} ${checked} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "qmllint found faults in the tray's QML (${count} files; a file under ${STAGE} is the "
                        "copy of the file its qml.qrc alias names)")
endif()
message(STATUS "qmllint: ${count} files clean")
