# Signs the code under a folder (cmake -P), the way a signed bundle carries
# its signature: FOLDER/_CodeSignature/signature.json lists each file by its
# path relative to FOLDER with its identity, the SHA-256 of its contents and
# the file's stamp when it was hashed (platform/codesign/CodeSign.h reads
# it): the code signed here, run from here, is known by its stamp without
# being read again.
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
    # The stamp once the file's last change lies KSettleMs (100 ms) in the
    # past, so that no later change can leave its change time as it was; it
    # is recorded only when the file did not change while it was hashed.
    # A change time that does not settle within 2 s (a clock set back) gives
    # no stamp.
    set(stamp_command [=[
for try in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
    s=$(stat -L -c '%d:%i:%s:%.9Y:%.9Z' -- "$1") || exit 1
    c=${s##*:}
    c=${c%.*}${c#*.}
    now=$(date +%s%N)
    if [ $((now - c)) -ge 100000000 ]; then
        echo "$s"
        exit 0
    fi
    sleep 0.1
done
exit 1]=])
    execute_process(COMMAND sh -c "${stamp_command}" stamp "${FOLDER}/${relative}"
                    OUTPUT_VARIABLE stamp OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE stamp_failed)
    file(SHA256 "${FOLDER}/${relative}" digest)
    execute_process(COMMAND stat -L -c "%d:%i:%s:%.9Y:%.9Z" -- "${FOLDER}/${relative}"
                    OUTPUT_VARIABLE stamp_after OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(entry "    {\"path\": \"${relative}\", \"identifier\": \"${identifier}\",")
    if(NOT "${TEAM}" STREQUAL "")
        string(APPEND entry " \"team\": \"${TEAM}\",")
    endif()
    string(APPEND entry "\n     \"anchor\": ${anchor}, \"sha256\": \"${digest}\"")
    if(stamp_failed EQUAL 0 AND NOT "${stamp}" STREQUAL "" AND "${stamp}" STREQUAL "${stamp_after}")
        string(APPEND entry ", \"stamp\": \"${stamp}\"")
    endif()
    string(APPEND entry "}")
    list(APPEND entries "${entry}")
endforeach()
list(JOIN entries ",\n" body)
set(signature "${FOLDER}/_CodeSignature/signature.json")
file(MAKE_DIRECTORY "${FOLDER}/_CodeSignature")
file(WRITE "${signature}.new" "{\"identities\": [\n${body}\n]}\n")
file(CHMOD "${signature}.new" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(RENAME "${signature}.new" "${signature}")
