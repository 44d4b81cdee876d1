// Where the command line's text goes. Standard output carries results only; the engine's
// diagnostic lines (which it prints on standard output) go to the log file in the private
// cache folder, or to standard error with --verbose. The progress bar is drawn on standard
// error, and only when that is a terminal.
#pragma once

#include <cstdio>

// Moves the engine's standard output aside; call once before anything is printed.
void routeDiagnostics(bool verbose);

// The stream for results (the original standard output).
FILE* results();

// Progress callback for the engine's save: the engine's console bar (ConsoleCallback) on a
// terminal, nothing otherwise.
void terminalProgress(void* context, float percent);

// Ends the bar's line after a run that drew one.
void endProgress();
