# Sourced by preinstall and postinstall. The installer passes the package,
# the target twice and the start-up volume; every installed path lies under
# the target. step WORD appends one event word to the install status file,
# which the tray follows while the installer runs; note TEXT adds a line to
# the install trace file, which only the diagnostic report reads.
#
# The installer's environment may pace or break the steps:
# TAVRO_INSTALL_STEP_MS (pause before each word), TAVRO_INSTALL_SKIP (words
# left out), TAVRO_INSTALL_FAIL_AT (fail after writing that word),
# TAVRO_INSTALL_HANG_AT (hang after it, or in its place when it is skipped,
# for TAVRO_INSTALL_HANG_MS or until the world folder TAVRO_INSTALL_WORLD
# goes away).
root="${3%/}"
status="$root/private/var/run/com.halvenworks.tavro.audio-install.status"
trace="$root/private/var/run/com.halvenworks.tavro.audio-install.trace"
broker="$root/Library/Application Support/Orvane Mirror/VyAudioBroker"
daemon="$root/Library/LaunchDaemons/com.halvenworks.tavro.audio.plist"

note() {
    printf '%s %s\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$*" >> "$trace"
}

pause_ms() {
    sleep "$(($1 / 1000)).$(printf '%03d' $(($1 % 1000)))"
}

# Hangs for TAVRO_INSTALL_HANG_MS and goes on, or, without it, until the
# world folder goes away and then fails.
hang() {
    if [ "${TAVRO_INSTALL_HANG_MS:-0}" -gt 0 ] 2> /dev/null; then
        pause_ms "$TAVRO_INSTALL_HANG_MS"
        return 0
    fi
    while [ -d "${TAVRO_INSTALL_WORLD:-/nonexistent}" ]; do sleep 0.2; done
    exit 1
}

step() {
    case " ${TAVRO_INSTALL_SKIP:-} " in
        *" $1 "*)
            # A skipped word can still be where the script hangs: it then
            # hangs right after the previous word.
            if [ "$1" = "${TAVRO_INSTALL_HANG_AT:-}" ]; then hang; fi
            return 0
            ;;
    esac
    if [ "${TAVRO_INSTALL_STEP_MS:-0}" -gt 0 ] 2> /dev/null; then
        pause_ms "$TAVRO_INSTALL_STEP_MS"
    fi
    echo "$1" >> "$status"
    note "$1"
    if [ "$1" = "${TAVRO_INSTALL_FAIL_AT:-}" ]; then
        echo "$(basename "$0"): $1 failed" >&2
        exit 1
    fi
    if [ "$1" = "${TAVRO_INSTALL_HANG_AT:-}" ]; then hang; fi
}
