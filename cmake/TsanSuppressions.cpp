// Built into every program and test under -DTAVRO_TSAN=ON. Debian's Qt is not
// built with ThreadSanitizer, so hand-offs that Qt synchronises internally
// (queued events, QThread start and finish, QObject deletion) look like races
// from inside Qt's own code. Reports whose racing access lies in Qt are
// suppressed; races in our code still fail the run.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libQt6Core.so\n"
           "race:libQt6Network.so\n"
           "called_from_lib:libQt6Core.so\n";
}
