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

#define MI_SUCCESS 0
#define MI_ERR_FAILED ((MI_S32)0xA0002001)
#define MI_ERR_ILLEGAL_PARAM ((MI_S32)0xA0002002)
