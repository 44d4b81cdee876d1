// Checked access to the host's procedure tables: each helper tests its table before calling
// through it and degrades to "not available" (false, null or no call) instead of calling a
// missing procedure. Host errors are handed back unchanged.
#pragma once

#include <cstdint>

#include "plugin_interface.h"

// The basic suite of the last call of the entry point.
extern PIBasicSuite* sSPBasic;

// True when the table exists with version 1, at least 8 entries and its new, dispose, get-size
// and set-size procedures; a newer version sets *newer (when given) and yields false.
bool HostHandleProcsAvailable(const PIHandleProcs* procs, bool* newer);
PIHandle HostNewHandle(const PIHandleProcs* procs, int32_t size);
// The handle's bytes through the host's lock procedure; null when that is missing.
void* HostLockHandle(const PIHandleProcs* procs, PIHandle handle);
void HostUnlockHandle(const PIHandleProcs* procs, PIHandle handle);
void HostDisposeHandle(const PIHandleProcs* procs, PIHandle handle);
int32_t HostGetHandleSize(const PIHandleProcs* procs, PIHandle handle);

// True when the parameters and both tables have version 0, the read table has at least 18 and
// the write table at least 16 entries and all of them are present; a newer version of any of
// the three sets *newer and yields false.
bool HostDescriptorAvailable(const PIDescriptorParameters* parameters, bool* newer);
// True when the host asks for the dialog.
bool HostPlayDialog(const PIDescriptorParameters* parameters);
// Closes the reader, disposes the descriptor (through the handle procedures when available),
// nulls the descriptor and the token; returns the close error.
PIErr HostCloseReader(PIDescriptorParameters* parameters, const PIHandleProcs* procs, PIReadToken* token);
// Disposes the previous descriptor, closes the writer and stores the new descriptor, sets the
// record information to "dialog optional" and nulls the token; returns 0.
PIErr HostCloseWriter(PIDescriptorParameters* parameters, const PIHandleProcs* procs, PIWriteToken* token);

// Stores the four sides; false for a null rectangle.
bool PISetRect(PIRect16* rect, int16_t left, int16_t top, int16_t right, int16_t bottom);
