# Signs the code under a folder (cmake -P), the way a signed bundle carries
# its signature: FOLDER/_CodeSignature/signature.json lists each file by its
# path relative to FOLDER with its identity and the SHA-256 of its contents
# (platform/codesign/CodeSign.h reads it).
#   FOLDER  the folder: a bundle's Contents, or the folder of a program
#   CODE    "relative/path:identifier" pairs separated by commas; a file that
#           does not exist is left out
#   TEAM    the signing team identifier (empty: an unsigned build's identity)
#   ANCHOR  ON for code anchored to the platform vendor (the simulated
#           system's own programs)
# The file is written afresh each time, readable by all and writable only by
# its owner: a signature others can write is not trusted.
if(NOT FOLDER OR NOT CODE)
    message(FATAL_ERROR "SignCode.cmake: FOLDER and CODE are required")
endif()
if(ANCHOR)
    set(anchor true)
else()
    set(anchor false)
endif()
string(REPLACE "," ";" pairs "${CODE}")
set(entries "")
foreach(pair IN LISTS pairs)
    string(FIND "${pair}" ":" colon REVERSE)
    if(colon LESS 1)
        message(FATAL_ERROR "SignCode.cmake: \"${pair}\" is not path:identifier")
    endif()
    string(SUBSTRING "${pair}" 0 ${colon} relative)
    math(EXPR after "${colon} + 1")
    string(SUBSTRING "${pair}" ${after} -1 identifier)
    if(NOT EXISTS "${FOLDER}/${relative}")
        continue()
    endif()
    file(SHA256 "${FOLDER}/${relative}" digest)
    set(entry "    {\"path\": \"${relative}\", \"identifier\": \"${identifier}\",")
    if(NOT "${TEAM}" STREQUAL "")
        string(APPEND entry " \"team\": \"${TEAM}\",")
    endif()
    string(APPEND entry "\n     \"anchor\": ${anchor}, \"sha256\": \"${digest}\"}")
    list(APPEND entries "${entry}")
endforeach()
list(JOIN entries ",\n" body)
set(signature "${FOLDER}/_CodeSignature/signature.json")
file(MAKE_DIRECTORY "${FOLDER}/_CodeSignature")
file(WRITE "${signature}.new" "{\"identities\": [\n${body}\n]}\n")
file(CHMOD "${signature}.new" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(RENAME "${signature}.new" "${signature}")
