# Lays out the microphone package afresh (cmake -P): PACKAGE the folder to
# make, SOURCE this folder, MODULE the plug-in module, BROKER the broker.
file(REMOVE_RECURSE "${PACKAGE}")
set(payload "${PACKAGE}/Contents/Payload")
set(driver "${payload}/Library/Audio/Plug-Ins/HAL/TavroRemoteMic.driver/Contents")
file(MAKE_DIRECTORY "${driver}/MacOS" "${payload}/Library/Application Support/Orvane Mirror"
     "${payload}/Library/LaunchDaemons" "${PACKAGE}/Contents/Scripts")
file(COPY_FILE "${SOURCE}/TavroRemoteMic.Info.plist" "${driver}/Info.plist")
file(COPY_FILE "${MODULE}" "${driver}/MacOS/TavroRemoteMic")
file(COPY_FILE "${BROKER}" "${payload}/Library/Application Support/Orvane Mirror/VyAudioBroker")
file(COPY_FILE "${SOURCE}/com.halvenworks.tavro.audio.plist"
     "${payload}/Library/LaunchDaemons/com.halvenworks.tavro.audio.plist")
file(COPY_FILE "${SOURCE}/PackageInfo.json" "${PACKAGE}/Contents/PackageInfo.json")
file(COPY "${SOURCE}/scripts/steps.sh" "${SOURCE}/scripts/preinstall" "${SOURCE}/scripts/postinstall"
     DESTINATION "${PACKAGE}/Contents/Scripts")
file(CHMOD "${driver}/MacOS/TavroRemoteMic" "${payload}/Library/Application Support/Orvane Mirror/VyAudioBroker"
     "${PACKAGE}/Contents/Scripts/preinstall" "${PACKAGE}/Contents/Scripts/postinstall"
     PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
