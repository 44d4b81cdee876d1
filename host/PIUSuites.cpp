/*
 * Every call into the host's handle and descriptor tables is checked first. The availability tests
 * compare each table's version and entry count with the compiled-in constants and test every
 * needed procedure pointer. The wrappers call through only when that test passes; otherwise they
 * return null or 0, or do nothing. sSPBasic is shared state that the entry point overwrites on
 * each call. The close helpers end a reader or writer the caller opened after
 * HostDescriptorAvailable succeeded, and leave parameters->descriptor holding the handle the host
 * should keep.
 */
#include "PIUSuites.h"

PIBasicSuite* sSPBasic = nullptr;

bool HostHandleProcsAvailable(const PIHandleProcs* procs, bool* newer) {
  if (!procs) return false;
  // A version above ours is reported separately through *newer, so a caller can tell a host that
  // is too new from a table that is missing or incomplete; an older version simply fails the
  // equality test below.
  if (procs->version > kPIHandleProcsVersion) {
    if (newer) *newer = true;
    return false;
  }
  // The lock and unlock procedures are not part of this test; HostLockHandle and HostUnlockHandle
  // check them on their own.
  return procs->version == kPIHandleProcsVersion && procs->numProcs >= kPIHandleProcsCount && procs->newProc &&
         procs->disposeProc && procs->getSizeProc && procs->setSizeProc;
}

PIHandle HostNewHandle(const PIHandleProcs* procs, int32_t size) {
  return HostHandleProcsAvailable(procs, nullptr) ? procs->newProc(size) : nullptr;
}

void* HostLockHandle(const PIHandleProcs* procs, PIHandle handle) {
  if (!handle || !HostHandleProcsAvailable(procs, nullptr) || !procs->lockProc) return nullptr;
  return procs->lockProc(handle, 0);
}

void HostUnlockHandle(const PIHandleProcs* procs, PIHandle handle) {
  if (handle && HostHandleProcsAvailable(procs, nullptr) && procs->unlockProc) procs->unlockProc(handle);
}

void HostDisposeHandle(const PIHandleProcs* procs, PIHandle handle) {
  if (handle && HostHandleProcsAvailable(procs, nullptr)) procs->disposeProc(handle);
}

int32_t HostGetHandleSize(const PIHandleProcs* procs, PIHandle handle) {
  // 0 for a null handle or an unusable table, so a size check against sizeof treats a missing
  // block as too small.
  return handle && HostHandleProcsAvailable(procs, nullptr) ? procs->getSizeProc(handle) : 0;
}

namespace {

template <typename... Procs>
bool allPresent(Procs... procs) {
  // The fold stops at the first null pointer; an empty pack yields true.
  return ((procs != nullptr) && ...);
}

// All 18 read procedures are required, not only the open, close, key, integer and float procedures
// the filter calls.
bool readProcsPresent(const PIReadDescriptorProcs& r) {
  return allPresent(r.openReadDescriptorProc, r.closeReadDescriptorProc, r.getKeyProc, r.getIntegerProc, r.getFloatProc,
                    r.getUnitFloatProc, r.getBooleanProc, r.getTextProc, r.getAliasProc, r.getEnumeratedProc,
                    r.getClassProc, r.getSimpleReferenceProc, r.getObjectProc, r.getCountProc, r.getStringProc,
                    r.getPinnedIntegerProc, r.getPinnedFloatProc, r.getPinnedUnitFloatProc);
}

bool writeProcsPresent(const PIWriteDescriptorProcs& w) {
  return allPresent(w.openWriteDescriptorProc, w.closeWriteDescriptorProc, w.putIntegerProc, w.putFloatProc,
                    w.putUnitFloatProc, w.putBooleanProc, w.putTextProc, w.putAliasProc, w.putEnumeratedProc,
                    w.putClassProc, w.putSimpleReferenceProc, w.putObjectProc, w.putCountProc, w.putStringProc,
                    w.putScopedClassProc, w.putScopedObjectProc);
}

}  // namespace

bool HostDescriptorAvailable(const PIDescriptorParameters* parameters, bool* newer) {
  if (!parameters) return false;
  const PIReadDescriptorProcs* reader = parameters->readDescriptorProcs;
  const PIWriteDescriptorProcs* writer = parameters->writeDescriptorProcs;
  // Tested before anything else, so a newer read or write table is reported through *newer even
  // when the other table is null.
  const bool tooNew = parameters->descriptorParametersVersion > kPIDescriptorParametersVersion ||
                      (reader && reader->version > kPIReadDescriptorProcsVersion) ||
                      (writer && writer->version > kPIWriteDescriptorProcsVersion);
  if (tooNew) {
    if (newer) *newer = true;
    return false;
  }
  // Only equal versions pass: an older table fails as well, without setting *newer.
  if (parameters->descriptorParametersVersion != kPIDescriptorParametersVersion || !reader || !writer) return false;
  if (reader->version != kPIReadDescriptorProcsVersion || writer->version != kPIWriteDescriptorProcsVersion)
    return false;
  if (reader->numProcs < kPIReadDescriptorProcsCount || writer->numProcs < kPIWriteDescriptorProcsCount) return false;
  return readProcsPresent(*reader) && writeProcsPresent(*writer);
}

bool HostPlayDialog(const PIDescriptorParameters* parameters) {
  return parameters && parameters->playInfo == kPIPlayDisplay;
}

PIErr HostCloseReader(PIDescriptorParameters* parameters, const PIHandleProcs* procs, PIReadToken* token) {
  // Precondition: parameters, its read table and token are non-null, as nothing here checks them.
  const PIErr error = parameters->readDescriptorProcs->closeReadDescriptorProc(*token);
  HostDisposeHandle(procs, parameters->descriptor);
  parameters->descriptor = nullptr;
  *token = nullptr;
  return error;
}

PIErr HostCloseWriter(PIDescriptorParameters* parameters, const PIHandleProcs* procs, PIWriteToken* token) {
  // The old descriptor is disposed and cleared before closing, because the writer's close supplies
  // the new handle that is stored in its place.
  HostDisposeHandle(procs, parameters->descriptor);
  parameters->descriptor = nullptr;
  PIHandle descriptor = nullptr;
  parameters->writeDescriptorProcs->closeWriteDescriptorProc(*token, &descriptor);
  parameters->descriptor = descriptor;
  parameters->recordInfo = kPIRecordDialogOptional;
  *token = nullptr;
  return kPINoErr;
}

bool PISetRect(PIRect16* rect, int16_t left, int16_t top, int16_t right, int16_t bottom) {
  // The sides are stored as given, with no check that left ≤ right or top ≤ bottom.
  if (!rect) return false;
  rect->top = top;
  rect->left = left;
  rect->bottom = bottom;
  rect->right = right;
  return true;
}
