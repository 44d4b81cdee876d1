// The filter plug-in: the entry point and its selectors, the per-invocation Globals record,
// the 20-byte parameter block and the scripting parameters 'IsHB', 'SenF' and 'SkTP'.
#pragma once

#include <cstdint>

#include "plugin_interface.h"

#define LM_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

// Kept by the host in its data slot between selectors.
struct Globals {
  int16_t* result;  // the host's result variable
  PIFilterRecord* filterRecord;
  PIRect16 maskRect;  // rectangle of the selection and mask buffers
  float alpha1;       // sensitivity, bound to the engine
  float alpha2;
  int32_t skinType;
  bool layerFlag;
  int32_t scale;  // portrait choice
  bool autoMask;
  PIDocumentDesc* document;
  const PIChannelPortsSuite* channelPorts;
  const PIBufferSuite* bufferSuite;
  void* buffers[3];  // host buffers of the selection, the mask and the image
};

// The parameter block the host stores with the document and the action.
#pragma pack(push, 1)
struct FilterParameters {
  float alpha1;
  float alpha2;
  int32_t scale;
  int32_t skinType;
  uint8_t layerFlag;
  uint8_t autoMask;
  uint8_t showDialog;
  uint8_t reserved;
};
#pragma pack(pop)
static_assert(sizeof(FilterParameters) == 20, "the host stores a 20-byte parameter block");

// Scripting keys.
constexpr PIKey keyScale = PI_FOURCC('I', 's', 'H', 'B');
constexpr PIKey keySensitivity = PI_FOURCC('S', 'e', 'n', 'F');
constexpr PIKey keySkinType = PI_FOURCC('S', 'k', 'T', 'P');

LM_PLUGIN_EXPORT void PluginMain(int16_t selector, void* record, intptr_t* data, int16_t* result);
LM_PLUGIN_EXPORT int ShowVersionAlert();
// The record in *data (refreshed), or a new one of `size` bytes from the C allocator that
// `initialise` fills; null when memory runs out.
LM_PLUGIN_EXPORT Globals* AllocateGlobals(int16_t* result, PIFilterRecord* filterRecord, size_t size, intptr_t* data,
                                          void (*initialise)(Globals*));

void InitGlobals(Globals* globals);
void ValidateParameters(Globals* globals);
int16_t ReadScriptParams(Globals* globals);
int16_t WriteScriptParams(Globals* globals);
void DoStart(Globals* globals);
void DoEffect(Globals* globals, bool showDialog);
void ReleaseProxyMemory(Globals* globals);
