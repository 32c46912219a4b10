# Lays out the microphone package afresh (cmake -P): PACKAGE the folder to
# make, SOURCE this folder, MODULE the plug-in module, BROKER the broker,
# ALSA_MODULE the ALSA plug-in, DEFINE_ALSA the program that defines the ALSA
# PCM, ASK_SERVICE the program that asks whether the broker serves, TEAM the
# signing team and SIGN the signing script.
file(REMOVE_RECURSE "${PACKAGE}")
set(payload "${PACKAGE}/Contents/Payload")
set(driver "${payload}/Library/Audio/Plug-Ins/HAL/TavroRemoteMic.driver/Contents")
set(support "${payload}/Library/Application Support/Orvane Mirror")
file(MAKE_DIRECTORY "${driver}/MacOS" "${support}" "${payload}/Library/LaunchDaemons" "${PACKAGE}/Contents/Scripts")
file(COPY_FILE "${SOURCE}/TavroRemoteMic.Info.plist" "${driver}/Info.plist")
file(COPY_FILE "${MODULE}" "${driver}/MacOS/TavroRemoteMic")
file(COPY_FILE "${BROKER}" "${support}/VyAudioBroker")
file(COPY_FILE "${ALSA_MODULE}" "${support}/libasound_module_pcm_orvane.so")
file(COPY_FILE "${SOURCE}/com.halvenworks.tavro.audio.plist"
     "${payload}/Library/LaunchDaemons/com.halvenworks.tavro.audio.plist")
file(COPY_FILE "${SOURCE}/PackageInfo.json" "${PACKAGE}/Contents/PackageInfo.json")
file(COPY "${SOURCE}/scripts/steps.sh" "${SOURCE}/scripts/preinstall" "${SOURCE}/scripts/postinstall"
     DESTINATION "${PACKAGE}/Contents/Scripts")
file(COPY_FILE "${DEFINE_ALSA}" "${PACKAGE}/Contents/Scripts/define-alsa-pcm")
file(COPY_FILE "${ASK_SERVICE}" "${PACKAGE}/Contents/Scripts/ask-audio-service")
file(CHMOD "${driver}/MacOS/TavroRemoteMic" "${support}/VyAudioBroker" "${support}/libasound_module_pcm_orvane.so"
     "${PACKAGE}/Contents/Scripts/preinstall" "${PACKAGE}/Contents/Scripts/postinstall"
     "${PACKAGE}/Contents/Scripts/define-alsa-pcm" "${PACKAGE}/Contents/Scripts/ask-audio-service"
     PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# The build's signatures, kept in the plug-in bundle and beside the broker.
execute_process(COMMAND ${CMAKE_COMMAND} "-DFOLDER=${driver}" "-DCODE=MacOS/TavroRemoteMic:com.halvenworks.tavro.remote-mic.driver"
                        "-DTEAM=${TEAM}" -P ${SIGN} COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} "-DFOLDER=${support}"
                        "-DCODE=VyAudioBroker:VyAudioBroker,libasound_module_pcm_orvane.so:libasound_module_pcm_orvane"
                        "-DTEAM=${TEAM}" -P ${SIGN} COMMAND_ERROR_IS_FATAL ANY)
