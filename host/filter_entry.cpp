// The filter entry point: selector dispatch, the Globals record, the parameter block and the
// scripting parameters. The work of the start selector is in layer_exchange.cpp.
//
// Sections: 1. parameter block  2. globals  3. scripting  4. selectors and entry point
#include "filter_entry.h"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <iterator>

#include "PIUSuites.h"
#include "diagnostics.h"
#include "layer_exchange.h"
#include "photo_creator.h"

namespace {

// In declaration order: alpha1 1.0, alpha2 0, scale 0, skinType 2, and the three flags and the
// reserved byte 0.
constexpr FilterParameters kDefaultParameters{1.0f, 0.0f, 0, 2, 0, 0, 0, 0};
// Sensitivity in the descriptor is alpha1 in percent; the engine's slider ends at 200 %.
constexpr double kMaxSensitivityPercent = 200.0;

// Hosts with either signature go on without the channel ports suite; any other host must supply
// it, or InitGlobals and PluginMain report kPIErrHostInsufficient.
bool worksWithoutChannelPorts(uint32_t hostSignature) {
  return hostSignature == kPIHostSignatureAffP || hostSignature == kPIHostSignaturePffA;
}

// ---------------------------------------------------------------------------------------------
// 1. Parameter block
// ---------------------------------------------------------------------------------------------

// The locked parameter block, or null when the host has none; unlock with releaseParameters.
FilterParameters* lockParameters(const Globals* globals) {
  const PIFilterRecord* record = globals->filterRecord;
  // HostGetHandleSize gives 0 for a missing handle or an unusable table, so this test also covers
  // a null block; a block shorter than 20 bytes is never locked.
  if (HostGetHandleSize(record->handleProcs, record->parameters) < static_cast<int32_t>(sizeof(FilterParameters)))
    return nullptr;
  return static_cast<FilterParameters*>(HostLockHandle(record->handleProcs, record->parameters));
}

void releaseParameters(const Globals* globals) {
  HostUnlockHandle(globals->filterRecord->handleProcs, globals->filterRecord->parameters);
}

void setShowDialogFlag(const Globals* globals, bool show) {
  if (FilterParameters* parameters = lockParameters(globals)) {
    parameters->showDialog = show ? 1 : 0;
    releaseParameters(globals);
  }
}

bool showDialogFlag(const Globals* globals) {
  bool show = false;
  if (const FilterParameters* parameters = lockParameters(globals)) {
    show = parameters->showDialog != 0;
    releaseParameters(globals);
  }
  return show;
}

// The values the user left in the editor go back into the block for the document and action.
void storeGlobalsInParameters(const Globals* globals) {
  // showDialog is left as the caller set it.
  if (FilterParameters* parameters = lockParameters(globals)) {
    parameters->alpha1 = globals->alpha1;
    parameters->alpha2 = globals->alpha2;
    parameters->layerFlag = globals->layerFlag ? 1 : 0;
    parameters->scale = globals->scale;
    parameters->autoMask = globals->autoMask ? 1 : 0;
    parameters->skinType = globals->skinType;
    releaseParameters(globals);
  }
}

// Acquires a suite through the basic suite; null when the host does not have it.
template <typename Suite>
const Suite* acquireSuite(const char* name, int32_t version) {
  const void* suite = nullptr;
  // AcquireSuite reports failure by a nonzero result; sSPBasic is the basic suite of the current
  // call, set by PluginMain before any selector work.
  if (!sSPBasic || !sSPBasic->AcquireSuite || sSPBasic->AcquireSuite(name, version, &suite) != 0) return nullptr;
  return static_cast<const Suite*>(suite);
}

}  // namespace

void ValidateParameters(Globals* globals) {
  PIFilterRecord* record = globals->filterRecord;
  // A block of at least 20 bytes is kept with its contents, so recorded values survive from one
  // invocation to the next.
  if (record->parameters) {
    if (HostGetHandleSize(record->handleProcs, record->parameters) >= static_cast<int32_t>(sizeof(FilterParameters)))
      return;
    // A block of another size is not ours to read: it gives way to the defaults.
    HostDisposeHandle(record->handleProcs, record->parameters);
    record->parameters = nullptr;
  }
  // A null handle from the host, or a lock that fails, ends with kPIErrMemFull and no defaults
  // written.
  record->parameters = HostNewHandle(record->handleProcs, sizeof(FilterParameters));
  FilterParameters* parameters = record->parameters ? lockParameters(globals) : nullptr;
  if (!parameters) {
    *globals->result = kPIErrMemFull;
    return;
  }
  *parameters = kDefaultParameters;
  releaseParameters(globals);
}

// ---------------------------------------------------------------------------------------------
// 2. Globals
// ---------------------------------------------------------------------------------------------

Globals* AllocateGlobals(int16_t* result, PIFilterRecord* filterRecord, size_t size, intptr_t* data,
                         void (*initialise)(Globals*)) {
  // A record from an earlier selector: only the per-call pointers are refreshed, while settings,
  // suites and buffers carry over, and initialise is not run again.
  if (*data) {
    auto* globals = reinterpret_cast<Globals*>(*data);
    globals->result = result;
    *result = kPINoErr;
    globals->filterRecord = filterRecord;
    return globals;
  }
  // calloc zeroes the record, so fields that initialise leaves alone start as 0 or null.
  auto* globals = static_cast<Globals*>(std::calloc(1, size));
  if (!globals) return nullptr;
  globals->result = result;
  *result = kPINoErr;
  globals->filterRecord = filterRecord;
  // initialise runs before the record is stored in *data; errors it writes to *result do not stop
  // the record from being kept.
  if (initialise) initialise(globals);
  *data = reinterpret_cast<intptr_t>(globals);
  return globals;
}

void InitGlobals(Globals* globals) {
  PIFilterRecord* record = globals->filterRecord;
  globals->maskRect = PIRect16{0, 0, 0, 0};
  // These match kDefaultParameters, except layerFlag, which starts true here.
  globals->alpha1 = 1.0f;
  globals->alpha2 = 0.0f;
  globals->skinType = 2;
  globals->layerFlag = true;
  globals->scale = 0;
  globals->autoMask = false;
  globals->document = record->documentInfo;
  globals->buffers[0] = globals->buffers[1] = globals->buffers[2] = nullptr;
  globals->channelPorts = nullptr;
  if (!worksWithoutChannelPorts(record->hostSignature)) {
    globals->channelPorts = acquireSuite<PIChannelPortsSuite>(kPIChannelPortsSuiteName, kPIChannelPortsSuiteVersion);
    // A missing suite sets the error, but initialisation carries on; PluginMain checks the suites
    // again on each call.
    if (!globals->channelPorts) *globals->result = kPIErrHostInsufficient;
  }
  globals->bufferSuite = acquireSuite<PIBufferSuite>(kPIBufferSuiteName, kPIBufferSuiteVersion);
  if (!globals->bufferSuite) *globals->result = kPIErrHostInsufficient;
  ValidateParameters(globals);
}

void ReleaseProxyMemory(Globals* globals) {
  // Runs through image, mask, then selection; each slot is nulled even without a buffer suite, so
  // a later call does not dispose it again.
  for (int i = 2; i >= 0; --i) {
    if (!globals->buffers[i]) continue;
    if (globals->bufferSuite) globals->bufferSuite->Dispose(&globals->buffers[i]);
    globals->buffers[i] = nullptr;
  }
}

// ---------------------------------------------------------------------------------------------
// 3. Scripting
// ---------------------------------------------------------------------------------------------

int16_t ReadScriptParams(Globals* globals) {
  PIFilterRecord* record = globals->filterRecord;
  PIDescriptorParameters* descriptor = record->descriptorParameters;
  // Without usable descriptor support, the globals keep their values and nothing counts as an
  // error.
  if (!HostDescriptorAvailable(descriptor, nullptr)) return kPINoErr;
  const PIReadDescriptorProcs& reader = *descriptor->readDescriptorProcs;
  PIReadToken token = reader.openReadDescriptorProc(descriptor->descriptor, nullptr);
  if (!token) return kPINoErr;

  PIErr error = kPINoErr;
  PIKey key = 0;
  PIType type = 0;
  int32_t flags = 0;
  // Stops at the first read error or when the host has no more keys; keys other than the three
  // known ones are passed over without reading their values.
  while (error == kPINoErr && reader.getKeyProc(token, &key, &type, &flags)) {
    if (key == keyScale || key == keySkinType) {
      int32_t value = 0;
      error = reader.getIntegerProc(token, &value);
      // A skin type the engine has no mask for would give an empty mask reported as done.
      if (error == kPINoErr && key == keySkinType && !(value >= 0 && value < int32_t(std::size(skinItems))))
        error = kPIErrBadParameters;
      // The conditional yields a reference, so the value lands in the field the key names; scale
      // takes any integer.
      if (error == kPINoErr) (key == keyScale ? globals->scale : globals->skinType) = value;
    } else if (key == keySensitivity) {
      double percent = 0.0;
      error = reader.getFloatProc(token, &percent);
      // A recorded value the slider cannot show is brought into its range; NaN is ignored.
      if (error == kPINoErr && !std::isnan(percent)) {
        // Worked numbers: 250 clamps to 200, giving alpha1 2.0; 50 gives 0.5; -5 clamps to 0,
        // which becomes 0.01, so alpha1 is not set to zero from a recording.
        percent = std::fmin(std::fmax(percent, 0.0), kMaxSensitivityPercent);
        globals->alpha1 = percent == 0.0 ? 0.01f : static_cast<float>(percent / 100.0);
      }
    }
  }

  const PIErr closeError = HostCloseReader(descriptor, record->handleProcs, &token);
  // A close failure other than a missing parameter goes into the host's result, while the function
  // still returns the error of the reads.
  if (closeError != kPINoErr && closeError != kPIErrMissingParameter) *globals->result = closeError;
  // The flag follows the host's play information on each run with a usable descriptor, so a run
  // that does not ask for display clears it.
  setShowDialogFlag(globals, HostPlayDialog(descriptor));
  return error;
}

int16_t WriteScriptParams(Globals* globals) {
  PIFilterRecord* record = globals->filterRecord;
  PIDescriptorParameters* descriptor = record->descriptorParameters;
  if (!HostDescriptorAvailable(descriptor, nullptr)) return kPINoErr;
  const PIWriteDescriptorProcs& writer = *descriptor->writeDescriptorProcs;
  PIWriteToken token = writer.openWriteDescriptorProc();
  if (!token) return kPINoErr;

  // Defaults are recorded when the block cannot be read; the results of the put procedures are not
  // checked.
  FilterParameters values = kDefaultParameters;
  if (const FilterParameters* parameters = lockParameters(globals)) {
    values = *parameters;
    releaseParameters(globals);
  }
  writer.putIntegerProc(token, keyScale, values.scale);
  // An alpha1 of 0 would read back as 0.01; it is recorded as 0.5 % instead.
  const double percent = values.alpha1 == 0.0f ? 0.5 : static_cast<double>(values.alpha1 * 100.0f);
  // Example: alpha1 1.2 goes out as 120 percent, multiplied in float before widening to double.
  writer.putFloatProc(token, keySensitivity, &percent);
  writer.putIntegerProc(token, keySkinType, values.skinType);
  return HostCloseWriter(descriptor, record->handleProcs, &token);
}

// ---------------------------------------------------------------------------------------------
// 4. Selectors and entry point
// ---------------------------------------------------------------------------------------------

void DoEffect(Globals* globals, bool showDialog) {
  PIDocumentDesc* document = globals->document;
  ReadChannelDesc* channels = nullptr;
  ReadChannelDesc* selection = nullptr;
  // Channel descriptions are of use only with the suites that transfer their pixels; without
  // them the filter works plane by plane through advance state.
  if (document && globals->channelPorts && globals->bufferSuite) {
    // The target composite channels are preferred; the alpha channels are used only when the
    // document has none.
    channels = document->targetCompositeChannels ? document->targetCompositeChannels : document->alphaChannels;
    selection = document->selection;
  }
  char* buffer = nullptr;
  UpdateLayers(false, globals, channels, selection, buffer, 0, 0, 0, showDialog);
}

void DoStart(Globals* globals) {
  // The block must exist before script values are read and the show flag set; the effect then runs
  // with those values, and only afterwards are the editor's values stored back and the host
  // buffers freed.
  ValidateParameters(globals);
  // Only a bad skin type stops the run; other read errors go on with the values read so far.
  if (ReadScriptParams(globals) == kPIErrBadParameters) {
    reportDiagnostic("Lumadermix filter: the recorded skin type (SkTP) is not 0, 1, 2 or 3");
    *globals->result = kPIErrBadParameters;
    return;
  }
  globals->document = globals->filterRecord->documentInfo;
  const bool showDialog = showDialogFlag(globals);
  DoEffect(globals, showDialog);
  // Cleared after the run, so the next start shows the editor only if the parameters selector or
  // the descriptor's play information sets the flag again.
  if (showDialog) setShowDialogFlag(globals, false);
  storeGlobalsInParameters(globals);
  ReleaseProxyMemory(globals);
}

int ShowVersionAlert() { return 0; }

void PluginMain(int16_t selector, void* record, intptr_t* data, int16_t* result) {
  if (!record || !data || !result) return;
  // The about selector's record is of another type: only its basic suite is taken, and no globals
  // are made.
  if (selector == kPISelectorAbout) {
    sSPBasic = static_cast<PIAboutRecord*>(record)->basicSuite;
    return;
  }
  auto* filterRecord = static_cast<PIFilterRecord*>(record);
  try {
    sSPBasic = filterRecord->basicSuite;
    Globals* globals = AllocateGlobals(result, filterRecord, sizeof(Globals), data, InitGlobals);
    if (!globals) {
      *result = kPIErrMemFull;
      return;
    }
    // Checked on every selector, since InitGlobals runs only when the record is first made.
    if (!worksWithoutChannelPorts(filterRecord->hostSignature) && (!globals->channelPorts || !globals->bufferSuite)) {
      *result = kPIErrHostInsufficient;
      return;
    }
    switch (selector) {
      case kPISelectorParameters:
        ValidateParameters(globals);
        // The parameters selector asks for the editor on the following start.
        setShowDialogFlag(globals, true);
        break;
      case kPISelectorPrepare: ValidateParameters(globals); break;
      case kPISelectorStart: DoStart(globals); break;
      // The finish selector records the scripting parameters from the block; its return value is
      // not passed to the host.
      case kPISelectorFinish: WriteScriptParams(globals); break;
      default: break;
    }
  } catch (...) {
    // Any exception becomes kPIErrAbort with a diagnostic instead of reaching the host.
    reportDiagnostic("Lumadermix filter: " + currentExceptionText());
    *result = kPIErrAbort;
  }
}
