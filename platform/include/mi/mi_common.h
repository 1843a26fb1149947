// Basic types and results of the SoC media ("MI") interface, as the door
// station's code uses them.
#pragma once

#include <stdint.h>

typedef uint8_t MI_U8;
typedef uint16_t MI_U16;
typedef uint32_t MI_U32;
typedef uint64_t MI_U64;
typedef int8_t MI_S8;
typedef int16_t MI_S16;
typedef int32_t MI_S32;
typedef int64_t MI_S64;
typedef uint8_t MI_BOOL;
// Media-memory ("physical") address and a mapped address, both pointer-sized or wider.
typedef uint64_t MI_PHY;
typedef uintptr_t MI_VIRT;

#define MI_SUCCESS 0
#define MI_ERR_FAILED ((MI_S32)0xA0002001)
#define MI_ERR_ILLEGAL_PARAM ((MI_S32)0xA0002002)
#define MI_ERR_NULL_PTR ((MI_S32)0xA0002003)
// The object is not created, not enabled or the system is not initialised.
#define MI_ERR_NOT_READY ((MI_S32)0xA0002004)
#define MI_ERR_EXIST ((MI_S32)0xA0002005)
#define MI_ERR_UNEXIST ((MI_S32)0xA0002006)
// Nothing to take (no picture, no stream) within the time allowed.
#define MI_ERR_NOBUF ((MI_S32)0xA0002007)
#define MI_ERR_NOMEM ((MI_S32)0xA0002008)
#define MI_ERR_BUSY ((MI_S32)0xA0002009)

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
