#pragma once
// The tray program's start-up, event loop and shutdown: from the command
// line to a running tray with its engine, and back to an exit code. The
// one-shot commands (--help, --quit, --show-advanced, --display-test=,
// --audit-diff=, --diagnose, --login-item=) end early.
//
// Threads: the main thread.

int runTray(int argc, char** argv);
