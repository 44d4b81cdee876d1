// Where the command line's text goes. Standard output carries results only: whatever else
// the process prints there (an OpenCL driver's lines; the libraries print nothing) goes to
// the log file in the private cache folder, or to standard error with --verbose. The engine's
// problems are printed on standard error as the command reads them; the progress bar is drawn
// there too, and only when that is a terminal.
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
