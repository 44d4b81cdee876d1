// The work of the filter's start selector: reads the target layer into a skin-mask engine,
// optionally opens the editor, and writes the result back into the layer's colour channels
// and its layer mask (or transparency).
#pragma once

#include "filter_entry.h"

// Runs the engine over the working rectangle and writes the result; the outcome goes to the
// host's result variable. The first flag and the three numbers are not used.
void UpdateLayers(bool, Globals* const& globals, ReadChannelDesc*& channels, ReadChannelDesc*& selection, char*& buffer,
                  unsigned, unsigned, unsigned, bool showDialog);

// Reads the channel's bounds at full resolution into buffer (rows packed); a failed port query
// or read sets the result to -30900. A port that cannot be read, or no buffer, does nothing.
void ReadLayerData(Globals* globals, ReadChannelDesc* channel, char* buffer, bool scaled);
// Writes buffer to the channel's bounds at the base level, when the channel can be written.
void WriteLayerData(Globals* globals, ReadChannelDesc* channel, char* buffer);
