// Diagnostic lines of the libraries. Standard output belongs to the host application that
// loaded the engine, or to a command's own results, so no library writes there: a line goes
// to the engine log, and a report also to standard error once the program has asked for that
// (the command line does; inside a host application the libraries keep quiet).
#pragma once

#include <string>

// A line for the engine log only (traces nobody reads at the time).
void logDiagnostic(const std::string& text);
// A line for the log and, when switched on, for standard error (what a person at a terminal
// should see: errors, folders made).
void reportDiagnostic(const std::string& text);
void setDiagnosticsOnStandardError(bool on);
