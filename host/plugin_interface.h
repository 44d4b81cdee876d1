/* The host image editor's filter plug-in interface, as this plug-in uses it: the records the
 * host passes to the entry point, the procedure tables inside them and the suites it hands out
 * through its basic suite. Written for this program from what the filter needs; a host program
 * (apps/testhost) implements the host side with the same declarations.
 *
 * Sections:
 *   1. Basic types, result codes, selectors, image modes, signatures
 *   2. Handle procedures
 *   3. Descriptor procedures (scripting parameters)
 *   4. Basic suite, channel ports suite, buffer suite
 *   5. Channel and document descriptions
 *   6. The about record and the filter record
 *   7. The entry point
 *
 * Everything is plain C with natural alignment, so a host written in C or C++ shares it. */
#ifndef LUMADERMIX_PLUGIN_INTERFACE_H
#define LUMADERMIX_PLUGIN_INTERFACE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------------------------
 * 1. Basic types, result codes, selectors, image modes, signatures
 * ------------------------------------------------------------------------------------------- */

typedef int16_t PIErr;   /* result of the host's procedures and of the filter */
typedef uint8_t PIBool;  /* 0 false, anything else true */
typedef void* PIHandle;  /* a relocatable block owned by the host */
typedef uint32_t PIKey;  /* four-character code, first character in the high byte */
typedef uint32_t PIType; /* four-character type code of a descriptor value */

#define PI_FOURCC(a, b, c, d) \
  ((PIKey)(((uint32_t)(a) << 24) | ((uint32_t)(b) << 16) | ((uint32_t)(c) << 8) | (uint32_t)(d)))

/* 16-bit rectangle of the classic protocol. */
typedef struct PIRect16 {
  int16_t top, left, bottom, right;
} PIRect16;

/* 32-bit rectangle of channel descriptions and port transfers. */
typedef struct PIRect32 {
  int32_t top, left, bottom, right;
} PIRect32;

enum {
  kPINoErr = 0,
  kPIErrAbort = -1, /* also the filter's generic failure */
  kPIErrMissingParameter = -1715,
  kPIErrReadFailed = -23,
  kPIErrMemFull = -108,
  kPIErrUserCanceled = -128,
  kPIErrBadParameters = -30100, /* a parameter the filter cannot work with */
  kPIErrHostInsufficient = -30900,
  kPIErrSuiteMissing = -30901 /* a basic suite that does not know the asked suite */
};

enum {
  kPISelectorAbout = 0,
  kPISelectorParameters = 1,
  kPISelectorPrepare = 2,
  kPISelectorStart = 3,
  kPISelectorContinue = 4,
  kPISelectorFinish = 5
};

enum {
  kPIModeBitmap = 0,
  kPIModeGrayScale = 1,
  kPIModeIndexedColor = 2,
  kPIModeRGBColor = 3,
  kPIModeCMYKColor = 4,
  kPIModeHSLColor = 5,
  kPIModeHSBColor = 6,
  kPIModeMultichannel = 7,
  kPIModeDuotone = 8,
  kPIModeLabColor = 9,
  kPIModeGray16 = 10,
  kPIModeRGB48 = 11,
  kPIModeLab48 = 12,
  kPIModeCMYK64 = 13
};

/* Hosts that run the filter without the channel ports suite. */
#define kPIHostSignatureAffP PI_FOURCC('A', 'f', 'f', 'P')
#define kPIHostSignaturePffA PI_FOURCC('P', 'f', 'f', 'A')

/* Descriptor value types. */
#define kPITypeInteger PI_FOURCC('l', 'o', 'n', 'g')
#define kPITypeFloat PI_FOURCC('d', 'o', 'u', 'b')

/* Play information of the descriptor parameters. */
enum { kPIPlayDontDisplay = 0, kPIPlayDisplay = 1, kPIPlaySilent = 2 };
/* Record information. */
enum { kPIRecordDialogOptional = 0, kPIRecordDialogRequired = 1, kPIRecordDialogNone = 2 };

/* ---------------------------------------------------------------------------------------------
 * 2. Handle procedures
 * ------------------------------------------------------------------------------------------- */

#define kPIHandleProcsVersion 1
#define kPIHandleProcsCount 8

typedef struct PIHandleProcs {
  int16_t version;
  int16_t numProcs;
  PIHandle (*newProc)(int32_t size);
  void (*disposeProc)(PIHandle handle);
  int32_t (*getSizeProc)(PIHandle handle);
  PIErr (*setSizeProc)(PIHandle handle, int32_t size);
  void* (*lockProc)(PIHandle handle, PIBool moveHigh);
  void (*unlockProc)(PIHandle handle);
  void (*recoverSpaceProc)(int32_t size);
  void (*disposeRegularProc)(PIHandle handle);
} PIHandleProcs;

/* ---------------------------------------------------------------------------------------------
 * 3. Descriptor procedures
 * ------------------------------------------------------------------------------------------- */

typedef void* PIReadToken;
typedef void* PIWriteToken;

#define kPIReadDescriptorProcsVersion 0
#define kPIReadDescriptorProcsCount 18
#define kPIWriteDescriptorProcsVersion 0
#define kPIWriteDescriptorProcsCount 16
#define kPIDescriptorParametersVersion 0

typedef struct PIReadDescriptorProcs {
  int16_t version;
  int16_t numProcs;
  /* A reader over the descriptor; keys, when given, ends with 0. Null when there is none. */
  PIReadToken (*openReadDescriptorProc)(PIHandle descriptor, const PIKey* keys);
  PIErr (*closeReadDescriptorProc)(PIReadToken token);
  /* Next key with its type and flags; false at the end. */
  PIBool (*getKeyProc)(PIReadToken token, PIKey* key, PIType* type, int32_t* flags);
  PIErr (*getIntegerProc)(PIReadToken token, int32_t* value);
  PIErr (*getFloatProc)(PIReadToken token, double* value);
  PIErr (*getUnitFloatProc)(PIReadToken token, uint32_t* unit, double* value);
  PIErr (*getBooleanProc)(PIReadToken token, PIBool* value);
  PIErr (*getTextProc)(PIReadToken token, PIHandle* value);
  PIErr (*getAliasProc)(PIReadToken token, PIHandle* value);
  PIErr (*getEnumeratedProc)(PIReadToken token, uint32_t* value);
  PIErr (*getClassProc)(PIReadToken token, PIType* value);
  PIErr (*getSimpleReferenceProc)(PIReadToken token, void* value);
  PIErr (*getObjectProc)(PIReadToken token, PIType* type, PIHandle* value);
  PIErr (*getCountProc)(PIReadToken token, uint32_t* value);
  PIErr (*getStringProc)(PIReadToken token, unsigned char* value);
  PIErr (*getPinnedIntegerProc)(PIReadToken token, int32_t min, int32_t max, int32_t* value);
  PIErr (*getPinnedFloatProc)(PIReadToken token, const double* min, const double* max, double* value);
  PIErr (*getPinnedUnitFloatProc)(PIReadToken token, const double* min, const double* max, uint32_t* unit,
                                  double* value);
} PIReadDescriptorProcs;

typedef struct PIWriteDescriptorProcs {
  int16_t version;
  int16_t numProcs;
  PIWriteToken (*openWriteDescriptorProc)(void);
  /* Ends the writer and hands over the new descriptor. */
  PIErr (*closeWriteDescriptorProc)(PIWriteToken token, PIHandle* descriptor);
  PIErr (*putIntegerProc)(PIWriteToken token, PIKey key, int32_t value);
  PIErr (*putFloatProc)(PIWriteToken token, PIKey key, const double* value);
  PIErr (*putUnitFloatProc)(PIWriteToken token, PIKey key, uint32_t unit, const double* value);
  PIErr (*putBooleanProc)(PIWriteToken token, PIKey key, PIBool value);
  PIErr (*putTextProc)(PIWriteToken token, PIKey key, PIHandle value);
  PIErr (*putAliasProc)(PIWriteToken token, PIKey key, PIHandle value);
  PIErr (*putEnumeratedProc)(PIWriteToken token, PIKey key, PIType type, uint32_t value);
  PIErr (*putClassProc)(PIWriteToken token, PIKey key, PIType value);
  PIErr (*putSimpleReferenceProc)(PIWriteToken token, PIKey key, const void* value);
  PIErr (*putObjectProc)(PIWriteToken token, PIKey key, PIType type, PIHandle value);
  PIErr (*putCountProc)(PIWriteToken token, PIKey key, uint32_t count);
  PIErr (*putStringProc)(PIWriteToken token, PIKey key, const unsigned char* value);
  PIErr (*putScopedClassProc)(PIWriteToken token, PIKey key, PIType value);
  PIErr (*putScopedObjectProc)(PIWriteToken token, PIKey key, PIType type, PIHandle value);
} PIWriteDescriptorProcs;

typedef struct PIDescriptorParameters {
  int16_t descriptorParametersVersion;
  int16_t playInfo;    /* kPIPlay… */
  int16_t recordInfo;  /* kPIRecord… */
  PIHandle descriptor; /* the recorded parameters; the plug-in replaces it when it records */
  PIWriteDescriptorProcs* writeDescriptorProcs;
  PIReadDescriptorProcs* readDescriptorProcs;
} PIDescriptorParameters;

/* ---------------------------------------------------------------------------------------------
 * 4. Suites
 * ------------------------------------------------------------------------------------------- */

typedef struct PIBasicSuite {
  /* 0 and the suite in *suite, or an error. */
  int32_t (*AcquireSuite)(const char* name, int32_t version, const void** suite);
  int32_t (*ReleaseSuite)(const char* name, int32_t version);
  PIBool (*IsEqual)(const char* a, const char* b);
  int32_t (*AllocateBlock)(size_t size, void** block);
  int32_t (*FreeBlock)(void* block);
  int32_t (*ReallocateBlock)(void* block, size_t newSize, void** newBlock);
  int32_t (*Undefined)(void);
} PIBasicSuite;

#define kPIChannelPortsSuiteName "Photoshop ChannelPorts Suite for Plug-ins"
#define kPIChannelPortsSuiteVersion 3
#define kPIBufferSuiteName "Photoshop Buffer Suite for Plug-ins"
#define kPIBufferSuiteVersion 2

typedef struct PIChannelPortOpaque* PIChannelPort;

/* Pixels in memory: sample (x, y) starts at bit bitOffset + y × rowBits + x × colBits. */
typedef struct PIPixelMemoryDesc {
  void* data;
  int32_t rowBits;
  int32_t colBits;
  int32_t bitOffset;
  int32_t depth;
} PIPixelMemoryDesc;

typedef struct PIChannelPortsSuite {
  PIErr (*CountLevels)(PIChannelPort port, int32_t* levels);
  PIErr (*GetDepth)(PIChannelPort port, int32_t* depth);
  PIErr (*GetDataBounds)(PIChannelPort port, PIRect32* bounds);
  PIErr (*GetWriteLimit)(PIChannelPort port, PIRect32* limit);
  PIErr (*CanRead)(PIChannelPort port, PIBool* canRead);
  PIErr (*CanWrite)(PIChannelPort port, PIBool* canWrite);
  /* Reads *rect of the given level into destination; *rect becomes what was read. */
  PIErr (*ReadPixelsFromLevel)(PIChannelPort port, int32_t level, PIRect32* rect, const PIPixelMemoryDesc* destination);
  /* Writes *rect of the base level from source; *rect becomes what was written. */
  PIErr (*WritePixelsToBaseLevel)(PIChannelPort port, PIRect32* rect, const PIPixelMemoryDesc* source);
} PIChannelPortsSuite;

typedef struct PIBufferSuite {
  /* At least minimumSize bytes (up to *requestedSize); *requestedSize becomes the size given. */
  void* (*New)(uint32_t* requestedSize, uint32_t minimumSize);
  void (*Dispose)(void** buffer);
  uint32_t (*GetSize)(void* buffer);
  uint32_t (*GetSpace)(void);
} PIBufferSuite;

/* ---------------------------------------------------------------------------------------------
 * 5. Channel and document descriptions
 * ------------------------------------------------------------------------------------------- */

enum {
  kPIChannelUnspecified = 0,
  kPIChannelRed = 1,
  kPIChannelGreen = 2,
  kPIChannelBlue = 3,
  kPIChannelGray = 4,
  kPIChannelTransparency = 5,
  kPIChannelLayerMask = 6,
  kPIChannelSelection = 7,
  kPIChannelAlpha = 8
};

typedef struct PIChannelDesc {
  struct PIChannelDesc* next;
  PIChannelPort port;      /* read port; null when the channel cannot be read */
  PIChannelPort writePort; /* null when the channel cannot be written */
  PIRect32 bounds;         /* the part a transfer reads or writes; the plug-in may set it */
  int32_t depth;           /* 1, 8, 16 or 32 bits per sample */
  int16_t channelType;
  const char* name;
} PIChannelDesc;

typedef PIChannelDesc ReadChannelDesc;

typedef struct PIDocumentDesc {
  int32_t imageMode;
  int32_t depth;
  PIRect32 bounds;
  PIChannelDesc* targetCompositeChannels; /* colour channels of the target layer */
  PIChannelDesc* targetTransparency;
  PIChannelDesc* targetLayerMask;
  PIChannelDesc* alphaChannels;
  PIChannelDesc* selection;
  const void* iccProfileData;
  uint32_t iccProfileSize;
} PIDocumentDesc;

/* ---------------------------------------------------------------------------------------------
 * 6. The about record and the filter record
 * ------------------------------------------------------------------------------------------- */

typedef struct PIAboutRecord {
  void* platformData;
  PIBasicSuite* basicSuite;
} PIAboutRecord;

typedef PIErr (*PIAdvanceStateProc)(void);
typedef void (*PIProgressProc)(int32_t done, int32_t total);
typedef PIBool (*PIAbortProc)(void);

typedef struct PIFilterRecord {
  uint32_t hostSignature;
  PIHandle parameters; /* the filter's parameter block, kept by the host */
  PIHandleProcs* handleProcs;
  PIDescriptorParameters* descriptorParameters;
  PIDocumentDesc* documentInfo; /* null for a host without channel descriptions */
  PIBasicSuite* basicSuite;
  PIAbortProc abortProc;
  PIProgressProc progressProc;

  /* The classic protocol: the host fills inData/outData/maskData for the planes and
   * rectangles asked for at each call of advanceState. */
  int16_t imageMode;
  int16_t depth;       /* bits per sample of the planes */
  int16_t planes;      /* planes of the layer: colour planes, then transparency if any */
  PIRect16 filterRect; /* the area to filter */
  PIBool haveMask;     /* the host has a selection mask */
  PIRect16 inRect;
  int16_t inLoPlane, inHiPlane;
  PIRect16 outRect;
  int16_t outLoPlane, outHiPlane;
  PIRect16 maskRect;
  const void* inData;
  int32_t inRowBytes;
  void* outData;
  int32_t outRowBytes;
  const void* maskData;
  int32_t maskRowBytes;
  PIAdvanceStateProc advanceState;
} PIFilterRecord;

/* ---------------------------------------------------------------------------------------------
 * 7. The entry point
 * ------------------------------------------------------------------------------------------- */

/* record: a PIAboutRecord for the about selector, else a PIFilterRecord. data: the host's slot
 * for the plug-in's globals, kept between calls. result: the host's result variable. */
typedef void (*PIPluginMain)(int16_t selector, void* record, intptr_t* data, int16_t* result);

#ifdef __cplusplus
}
#endif

#endif
